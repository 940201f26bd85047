#pragma once

// One open index file per process.
//
// The file's locks are open-file-description locks (file_io.h), which
// belong to the description the file was opened with, and two descriptions
// of one process block each other as two processes do. So every handle of
// one file in this process shares one descriptor, found by (device, inode)
// in a process-wide registry; the descriptor is closed only when the last
// holder lets go. The shared object also keeps the process's lock
// bookkeeping (how many handles hold the shared lock, which writer holds the
// in-process writer token) so that FileLock can keep two writers of one
// process from writing at once and never drops locks another handle still
// needs.
//
// A forked child inherits the descriptors, and with them the description
// and the parent's locks: an unlock in the child would drop the parent's
// locks, and a child that kept them would keep the parent's locks alive
// after the parent let go of the file. So at the fork the child puts a fresh
// description of the same file, which holds no lock, in place of each
// inherited one (the descriptor's number keeps naming the file, so that the
// child can open it again even when it was renamed or removed since). The
// child must not otherwise use or destroy handles made before the fork
// (fork_generation.h): the locks they stand for are the parent's, and their
// mutexes may be held by threads the child does not have. It starts with an
// empty registry and opens its own handles; those it inherited are left
// alone for the rest of its life.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/fork_generation.h"
#include "core/result.h"
#include "storage/block_pins.h"

namespace kest::storage {

// What reading through a handle inherited through fork() fails with (Io).
inline constexpr std::string_view kOpenedBeforeFork =
    "index opened before fork: open it again in this process";
// What a read of a commit's blocks fails with (Io) when they no longer hold
// what the commit wrote because this process let go of the file (its last
// handle went) and another process committed since: results that outlived
// their handle, not damage.
inline constexpr std::string_view kChangedSinceRead =
    "the index changed after these results were read and their handle was dropped: "
    "search again";
// Whether the error is that one.
inline bool is_changed_since_read(const KestError& error) {
  return error.kind() == ErrorKind::Io && error.message() == kChangedSinceRead;
}

class IndexFile {
 public:
  // Creates the file (read-write, exclusive create, mode 0666 before umask).
  // Io with the operating system's error when it exists or cannot be made.
  static Result<std::shared_ptr<IndexFile>> create(const std::string& path);
  // Opens the existing file read-write, never creating it, or shares the
  // descriptor this process already has for it. Io on failure.
  static Result<std::shared_ptr<IndexFile>> open(const std::string& path);
  // For a child forked after `inherited` was made: opens its file again
  // through path_for_child(), keeping the directory `inherited` was first
  // opened in (that of /proc/self/fd holds no file). Errors as
  // path_for_child() and open().
  static Result<std::shared_ptr<IndexFile>> open_in_child(const IndexFile& inherited);

  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  int fd() const noexcept { return fd_; }
  // The directory that held the file when this process (or the parent it
  // was forked from) first opened it, made absolute then; empty when the
  // working directory could not be read. Scratch files go there.
  const std::string& directory() const noexcept { return directory_; }

  // Whether this process made the handle, rather than inherited it through
  // fork().
  bool made_here() const noexcept { return generation_ == fork_generation(); }
  // For a child forked after the handle was made: a path that opens the
  // handle's file again, even when it was renamed or removed since (the
  // descriptor the child was left at the fork, named through /proc/self/fd).
  // Io when that descriptor no longer names the file (the child could not
  // open the file afresh at the fork, or closed the descriptor, or reused its
  // number).
  Result<std::string> path_for_child() const;

  // Held shared while a header and the commit it names are read, and
  // exclusively while the header is rewritten, so that handles of this
  // process never read a header another handle is half-way through writing.
  std::shared_mutex& header_mutex() noexcept { return header_mu_; }

  // Blocks that this process's segment readers may still read; allocation
  // skips them.
  BlockPins& pins() noexcept { return pins_; }

  // The file's identity: a handle opened later names the same file by it.
  uint64_t device() const noexcept { return device_; }
  uint64_t inode() const noexcept { return inode_; }

  // Counts the times this process took and gave up its shared lock on the
  // file: odd while it holds the lock. Another process commits only while
  // this process does not hold it, so a reader that finds the count as it
  // was when its commit was loaded knows that the commit's blocks still hold
  // what that commit wrote. It goes up before the lock is given up.
  uint64_t holds() const noexcept { return holds_.load(); }

 private:
  friend class FileLock;
  friend struct FileRegistry;

  // Opens the file at `path` or shares this process's descriptor of it; a
  // descriptor opened here is registered with `directory`.
  static Result<std::shared_ptr<IndexFile>> open_at(const std::string& path,
                                                    std::string directory);

  IndexFile(int fd, uint64_t device, uint64_t inode, std::string directory)
      : fd_(fd),
        device_(device),
        inode_(inode),
        generation_(fork_generation()),
        directory_(std::move(directory)) {}
  // The registry closes the descriptor.
  ~IndexFile() = default;

  const int fd_;
  const uint64_t device_;
  const uint64_t inode_;
  const uint64_t generation_;
  const std::string directory_;
  size_t refs_ = 0;  // guarded by the registry mutex

  std::shared_mutex header_mu_;
  BlockPins pins_;

  // Process lock bookkeeping, used by FileLock.
  std::mutex lock_mu_;
  std::condition_variable writer_cv_;
  uint32_t shared_holders_ = 0;    // guarded by lock_mu_
  std::atomic<uint64_t> holds_{0};  // changed under lock_mu_, read anywhere
  const void* writer_ = nullptr;   // the FileLock holding the writer token; lock_mu_
};

}  // namespace kest::storage
