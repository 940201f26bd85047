#include "storage/scratch_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fork_generation.h"

namespace kest::storage {

// One scratch descriptor on the process's list.
struct ScratchFile::Listing {
  int fd = -1;
  uint64_t generation = 0;
  Listing* prev = nullptr;
  Listing* next = nullptr;
};

namespace {

// Every scratch descriptor of the process, on an intrusive list so that
// nothing is allocated or freed under its mutex (a fork handler of the
// allocator may hold the allocator's lock while it waits for this mutex).
// The mutex is held from a descriptor's creation until it is listed, and
// across every fork(), so that a child finds each descriptor it inherited on
// the list.
struct ScratchListings {
  std::mutex mu;
  ScratchFile::Listing* head = nullptr;

  static ScratchListings& instance();

  static void hold_across_fork() noexcept { instance().mu.lock(); }
  static void let_go_in_parent() noexcept { instance().mu.unlock(); }
  // On the child's only thread: the descriptors are closed, the listings
  // left to their owners, which no longer run here.
  static void close_in_child() noexcept {
    ScratchListings& listings = instance();
    for (ScratchFile::Listing* l = listings.head; l != nullptr; l = l->next) ::close(l->fd);
    make_afresh(listings);
  }

  // REQUIRES: mu held.
  void add(ScratchFile::Listing* l) noexcept {
    l->next = head;
    if (head != nullptr) head->prev = l;
    head = l;
  }
  // REQUIRES: mu held.
  void remove(ScratchFile::Listing* l) noexcept {
    if (l->prev != nullptr) l->prev->next = l->next;
    if (l->next != nullptr) l->next->prev = l->prev;
    if (head == l) head = l->next;
  }
};

// Made at load and never destroyed, like the file registry.
ScratchListings* const g_listings = new ScratchListings();
const ForkHandler kScratchAcrossFork({.before = &ScratchListings::hold_across_fork,
                                      .in_parent = &ScratchListings::let_go_in_parent,
                                      .in_child = &ScratchListings::close_in_child});

ScratchListings& ScratchListings::instance() { return *g_listings; }

// The name a named scratch file is made under and unlinked from at once: it
// exists only between the two calls, and says what left it should a crash
// fall between them.
std::vector<char> name_template(const std::string& dir) {
  const std::string name = dir + "/.kest-merge-scratch-XXXXXX";
  std::vector<char> out(name.begin(), name.end());
  out.push_back('\0');
  return out;
}

int create_unlinked(std::vector<char>& name) {
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::unlink(name.data()) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<ScratchFile> ScratchFile::create(const std::string& dir, FileIo& io) {
  // Allocated before the mutex is taken; see ScratchListings.
  auto listing = std::make_unique<Listing>();
  std::vector<char> name = name_template(dir);
  ScratchListings& listings = ScratchListings::instance();
  int err = 0;
  {
    std::lock_guard guard(listings.mu);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Refused by file systems without unnamed files (EOPNOTSUPP, or EISDIR
    // from kernels that do not know the flag): a named file, unlinked at once.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      fd = create_unlinked(name);
    }
    if (fd >= 0) {
      listing->fd = fd;
      listing->generation = fork_generation();
      listings.add(listing.get());
    } else {
      err = errno;
    }
  }
  if (err != 0) return KestError::io(err);
  const int fd = listing->fd;
  return ScratchFile(fd, io, listing.release());
}

void ScratchFile::release() noexcept {
  if (listing_ == nullptr) return;
  if (listing_->generation != fork_generation()) {
    // Inherited through fork(): the child's handler closed the descriptor
    // and started an empty list; the number may name another file by now.
    listing_ = nullptr;
    return;
  }
  ScratchListings& listings = ScratchListings::instance();
  {
    std::lock_guard guard(listings.mu);
    listings.remove(listing_);
    ::close(fd_);
  }
  delete std::exchange(listing_, nullptr);
}

ScratchFile::~ScratchFile() { release(); }

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      io_(other.io_),
      listing_(std::exchange(other.listing_, nullptr)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  fd_ = std::exchange(other.fd_, -1);
  io_ = other.io_;
  listing_ = std::exchange(other.listing_, nullptr);
  return *this;
}

Result<void> ScratchFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  return io_->write_at(fd_, offset, bytes);
}

Result<void> ScratchFile::read_at(uint64_t offset, std::span<uint8_t> out) {
  return io_->read_at(fd_, offset, out);
}

std::string directory_of(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // Without a working directory to resolve against, none: the caller then
  // keeps its scratch in the index file.
  if (error) return {};
  return absolute.parent_path().string();
}

}  // namespace kest::storage
