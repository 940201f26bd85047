#include "storage/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <string_view>
#include <utility>

#include "core/fork_generation.h"
#include "storage/scratch_file.h"

namespace kest::storage {

// Every IndexFile of this process by (device, inode). Reference counts are
// kept under the registry mutex, and the descriptor is closed under it too,
// so an open of the same file that races with the last close waits until the
// old descriptor (and with it its locks) is gone.
//
// The mutex is also held across every fork() of the process, so that the
// child finds every descriptor of the map and the map whole. Nothing is freed
// under it: a free may wait for a lock that another fork handler holds
// across the fork (the module's allocator has one), and the forking thread,
// holding that lock, would then wait for this mutex for ever.
struct FileRegistry {
  using Files = std::map<std::pair<uint64_t, uint64_t>, IndexFile*>;

  std::mutex mu;
  Files files;

  static FileRegistry& instance();

  static void hold_across_fork() noexcept { instance().mu.lock(); }
  static void let_go_in_parent() noexcept { instance().mu.unlock(); }

  // In the child: every entry is the parent's, and so is the description
  // behind each descriptor, with the parent's locks. A fresh description of
  // the same file, with no lock, takes the inherited one's number, so that
  // path_for_child() still names the file; when the file cannot be opened
  // afresh, the descriptor is closed all the same. Then the registry starts
  // empty (its mutex, held since hold_across_fork, made afresh with it).
  static void reset_in_child() noexcept {
    FileRegistry& registry = instance();
    for (const auto& [key, file] : registry.files) {
      const int fd = file->fd_;
      char path[32];
      format_fd_path(fd, path);
      const int fresh = ::open(path, O_RDWR | O_CLOEXEC);
      if (fresh >= 0) {
        // dup3 closes the inherited descriptor as it takes the number.
        if (::dup3(fresh, fd, O_CLOEXEC) < 0) ::close(fd);
        ::close(fresh);
      } else {
        ::close(fd);
      }
    }
    make_afresh(registry);
  }

  // REQUIRES: mu held.
  std::shared_ptr<IndexFile> share(IndexFile* file) {
    ++file->refs_;
    return std::shared_ptr<IndexFile>(file, [](IndexFile* f) { instance().release(f); });
  }

  void release(IndexFile* file) {
    // Inherited through fork(): its descriptor is the one the child was left
    // at the fork, which path_for_child() names for as long as the child
    // lives.
    if (!file->made_here()) return;
    Files::node_type entry;  // freed after the mutex is let go
    {
      std::lock_guard guard(mu);
      if (--file->refs_ != 0) return;
      auto it = files.find({file->device_, file->inode_});
      if (it != files.end() && it->second == file) entry = files.extract(it);
      ::close(file->fd_);
    }
    delete file;
  }

  // The live entry of this process for the key, or nullptr. REQUIRES: mu held.
  IndexFile* find(uint64_t device, uint64_t inode) {
    auto it = files.find({device, inode});
    if (it == files.end() || !it->second->made_here()) return nullptr;
    return it->second;
  }

  // Registers a freshly opened descriptor, or hands it to the entry that got
  // there first (it holds no lock, so closing it costs the entry nothing).
  // `directory` is moved from only when the descriptor is registered, so
  // that an unused one is freed by its owner once the mutex is let go.
  // REQUIRES: mu held.
  Result<std::shared_ptr<IndexFile>> adopt(int fd, std::string& directory) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return KestError::io(err);
    }
    const auto device = static_cast<uint64_t>(st.st_dev);
    const auto inode = static_cast<uint64_t>(st.st_ino);
    if (IndexFile* existing = find(device, inode)) {
      ::close(fd);
      return share(existing);
    }
    auto* file = new IndexFile(fd, device, inode, std::move(directory));
    files[{device, inode}] = file;
    return share(file);
  }

  // "/proc/self/fd/<fd>" into out, without allocating (a child's fork
  // handler calls it).
  static void format_fd_path(int fd, char (&out)[32]) noexcept {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    auto value = static_cast<unsigned>(fd);
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    size_t at = 0;
    for (char c : std::string_view(kPrefix)) out[at++] = c;
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
  }
};

namespace {

// Made at load and never destroyed: it outlives static destructors, and the
// child's handler never has to make it.
FileRegistry* const g_registry = new FileRegistry();
const ForkHandler kRegistryAcrossFork({.before = &FileRegistry::hold_across_fork,
                                       .in_parent = &FileRegistry::let_go_in_parent,
                                       .in_child = &FileRegistry::reset_in_child});

}  // namespace

FileRegistry& FileRegistry::instance() { return *g_registry; }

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
  std::string directory = directory_of(path);
  FileRegistry& registry = FileRegistry::instance();
  std::lock_guard guard(registry.mu);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return KestError::io(errno, "cannot create index file '" + path + "'");
  return registry.adopt(fd, directory);
}

Result<std::shared_ptr<IndexFile>> IndexFile::open(const std::string& path) {
  return open_at(path, directory_of(path));
}

Result<std::shared_ptr<IndexFile>> IndexFile::open_in_child(const IndexFile& inherited) {
  KEST_ASSIGN_OR_RETURN(std::string path, inherited.path_for_child());
  // Read without any lock: the member is constant since the handle was made.
  return open_at(path, inherited.directory_);
}

Result<std::shared_ptr<IndexFile>> IndexFile::open_at(const std::string& path,
                                                      std::string directory) {
  FileRegistry& registry = FileRegistry::instance();
  std::lock_guard guard(registry.mu);
  // Look the file up before opening it: a second description of the file
  // in this process would conflict with the first one's locks.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (IndexFile* existing = registry.find(static_cast<uint64_t>(st.st_dev),
                                            static_cast<uint64_t>(st.st_ino))) {
      return registry.share(existing);
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return KestError::io(errno, "cannot open index file '" + path + "'");
  return registry.adopt(fd, directory);
}

}  // namespace kest::storage
