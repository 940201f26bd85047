#pragma once

// The operating-system file services the container uses, one call each:
// positioned reads and writes, full flush, byte-range locks and the file's
// size. It is the seam through which tests fail a chosen call; file I/O here
// moves whole segments and blocks, so one virtual call per operation costs
// nothing measurable.
//
// Every call blocks the calling thread and touches no Python object, so a
// binding may release its interpreter lock around any engine call that waits
// here.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kest::storage {

enum class LockKind : uint8_t { Read, Write, Unlock };
enum class LockWait : uint8_t { NoWait, Wait };

// What lock_holder reports for a lock that names no process.
inline constexpr int64_t kUnknownProcess = -1;

// The Io error of a lock call on a kernel without open-file-description
// locks (Linux before 3.15). Process locks would do in their place only
// until any other descriptor of the file closed, so there is no fallback.
inline constexpr std::string_view kNoDescriptionLocks =
    "this kernel has no open-file-description locks (F_OFD_SETLK, Linux 3.15 or later), "
    "which locking the index file needs";

class FileIo {
 public:
  FileIo() = default;
  virtual ~FileIo() = default;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  // Reads exactly out.size() bytes at offset. Reaching the end of the file
  // first is Io "failed to fill whole buffer"; other failures are Io with the
  // operating system's error.
  virtual Result<void> read_at(int fd, uint64_t offset, std::span<uint8_t> out) = 0;
  // Writes all of data at offset; a write that writes nothing is Io "failed to
  // write whole buffer".
  virtual Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) = 0;
  // Flushes the file fully to stable storage.
  virtual Result<void> sync(int fd) = 0;
  // Flushes the directory `dir` itself to stable storage, so that a file just
  // made in it is not forgotten by a power loss with the commits it took.
  // Io with the operating system's error when the directory cannot be
  // opened or flushed; success where the file system has no flush for
  // directories (EINVAL, ENOTSUP), as there is nothing to wait for there.
  virtual Result<void> sync_directory(const std::string& dir) = 0;
  // One byte-range lock call over [start, start + length) from the start of
  // the file (length 0: to the end and beyond), as an open-file-description
  // lock: it belongs to the open file description behind fd, so closing
  // another descriptor of the file, which any library copying or reading the
  // file does, leaves it alone, and it ends when the last descriptor of that
  // description is closed. NoWait maps to F_OFD_SETLK, whose refusal because
  // another description holds the range is an Io error with os_error()
  // EACCES or EAGAIN; Wait maps to F_OFD_SETLKW. A kernel without these locks
  // gives Io kNoDescriptionLocks.
  virtual Result<void> lock(int fd, LockKind kind, LockWait wait, uint64_t start,
                            uint64_t length) = 0;
  // Whether a lock of another open file description keeps a `kind` lock
  // (Read or Write) over [start, start + length) from being taken (fcntl
  // F_OFD_GETLK): none when nothing does; else the holder's process id when
  // the lock names one (a process lock, taken by another program), or
  // kUnknownProcess for an open-file-description lock, which names none.
  // Locks taken through fd's own description never count.
  virtual Result<std::optional<int64_t>> lock_holder(int fd, LockKind kind, uint64_t start,
                                                     uint64_t length) = 0;
  virtual Result<uint64_t> file_size(int fd) = 0;
  // Tells the system that bytes [offset, offset + length) are garbage: it
  // may drop them unwritten, and they read as zeros until written again.
  // Only an optimisation (scratch bytes then cost no write-back at the next
  // flush), so an implementation may do nothing.
  virtual void discard(int fd, uint64_t offset, uint64_t length) {
    (void)fd;
    (void)offset;
    (void)length;
  }
};

// The process's POSIX implementation.
FileIo& posix_file_io();

// Test hook: passes every call to an inner FileIo, but fails the n-th counted
// call from arming on (and, when persistent, every counted call after it)
// with Io EIO, without passing it on. Used by countdown fault-injection
// tests: run an operation with n = 1, 2, 3, ... until it succeeds.
class FaultInjectingFileIo final : public FileIo {
 public:
  // Which calls count; combine with |.
  enum Op : uint8_t { kRead = 1, kWrite = 2, kSync = 4, kLock = 8, kAll = 15 };

  explicit FaultInjectingFileIo(FileIo& inner = posix_file_io()) : inner_(inner) {}

  // The n-th counted call from now fails (n >= 1); n = 0 disarms.
  void test_fail_nth(uint64_t n, uint8_t ops = kAll, bool persistent = false);
  void test_disarm() { test_fail_nth(0); }
  // Whether an armed failure has fired since the last arming.
  bool test_fired() const { return fired_.load(); }
  // Counted calls since the last arming.
  uint64_t test_calls() const { return calls_.load(); }

  Result<void> read_at(int fd, uint64_t offset, std::span<uint8_t> out) override;
  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override;
  Result<void> sync(int fd) override;
  // Counted as a sync.
  Result<void> sync_directory(const std::string& dir) override;
  Result<void> lock(int fd, LockKind kind, LockWait wait, uint64_t start,
                    uint64_t length) override;
  Result<std::optional<int64_t>> lock_holder(int fd, LockKind kind, uint64_t start,
                                             uint64_t length) override;
  Result<uint64_t> file_size(int fd) override { return inner_.file_size(fd); }
  void discard(int fd, uint64_t offset, uint64_t length) override {
    inner_.discard(fd, offset, length);
  }

 private:
  // True when this call must fail.
  bool should_fail(Op op);

  FileIo& inner_;
  std::atomic<uint64_t> countdown_{0};
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint8_t> ops_{kAll};
  std::atomic<bool> persistent_{false};
  std::atomic<bool> fired_{false};
};

}  // namespace kest::storage
