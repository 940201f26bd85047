#include "storage/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <utility>

#include "core/fork_generation.h"

namespace kest::storage {

// Every IndexFile of this process by (device, inode). Reference counts are
// kept under the registry mutex, and the descriptor is closed under it too,
// so an open of the same file that races with the last close waits until the
// old descriptor (and with it the process's locks) is gone.
struct FileRegistry {
  std::mutex mu;
  std::map<std::pair<uint64_t, uint64_t>, IndexFile*> files;

  static FileRegistry& instance();

  // A forked child starts empty: every entry is the parent's, and a thread
  // that is gone may have held mu half-way through changing the map.
  static void reset_in_child() noexcept { make_afresh(instance()); }

  // REQUIRES: mu held.
  std::shared_ptr<IndexFile> share(IndexFile* file) {
    ++file->refs_;
    return std::shared_ptr<IndexFile>(file, [](IndexFile* f) { instance().release(f); });
  }

  void release(IndexFile* file) {
    // Inherited through fork(): closing its descriptor would drop the
    // child's own locks on the file, so it stays open.
    if (!file->made_here()) return;
    std::lock_guard guard(mu);
    if (--file->refs_ != 0) return;
    auto it = files.find({file->device_, file->inode_});
    if (it != files.end() && it->second == file) files.erase(it);
    delete file;
  }

  // The live entry of this process for the key, or nullptr. REQUIRES: mu held.
  IndexFile* find(uint64_t device, uint64_t inode) {
    auto it = files.find({device, inode});
    if (it == files.end() || !it->second->made_here()) return nullptr;
    return it->second;
  }

  // Registers a freshly opened descriptor, or hands it to the entry that got
  // there first. REQUIRES: mu held.
  Result<std::shared_ptr<IndexFile>> adopt(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return KestError::io(err);
    }
    const auto device = static_cast<uint64_t>(st.st_dev);
    const auto inode = static_cast<uint64_t>(st.st_ino);
    if (IndexFile* existing = find(device, inode)) {
      existing->extra_fds_.push_back(fd);
      return share(existing);
    }
    auto* file = new IndexFile(fd, device, inode);
    files[{device, inode}] = file;
    return share(file);
  }
};

namespace {

// Made at load and never destroyed: it outlives static destructors, and the
// child's handler never has to make it.
FileRegistry* const g_registry = new FileRegistry();
const ForkHandler kRegistryAcrossFork({.in_child = &FileRegistry::reset_in_child});

}  // namespace

FileRegistry& FileRegistry::instance() { return *g_registry; }

IndexFile::~IndexFile() {
  for (int fd : extra_fds_) ::close(fd);
  ::close(fd_);
}

Result<std::string> IndexFile::path_for_child() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_dev) != device_ ||
      static_cast<uint64_t>(st.st_ino) != inode_) {
    return KestError::io_text("the descriptor of the index file inherited through fork() no "
                              "longer names the file");
  }
  return "/proc/self/fd/" + std::to_string(fd_);
}

Result<std::shared_ptr<IndexFile>> IndexFile::create(const std::string& path) {
  FileRegistry& registry = FileRegistry::instance();
  std::lock_guard guard(registry.mu);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return KestError::io(errno);
  return registry.adopt(fd);
}

Result<std::shared_ptr<IndexFile>> IndexFile::open(const std::string& path) {
  FileRegistry& registry = FileRegistry::instance();
  std::lock_guard guard(registry.mu);
  // Look the file up before opening it: opening a second descriptor and
  // closing it again would drop this process's locks.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (IndexFile* existing = registry.find(static_cast<uint64_t>(st.st_dev),
                                            static_cast<uint64_t>(st.st_ino))) {
      return registry.share(existing);
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return KestError::io(errno);
  return registry.adopt(fd);
}

}  // namespace kest::storage
