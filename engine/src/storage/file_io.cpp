/*
 * Provides the POSIX FileIo and a test wrapper that fails chosen calls. PosixFileIo loops
 * positioned reads and writes until the whole span has moved, retrying calls interrupted by
 * signals, and maps failures to Io errors. Its locks use the open-file-description fcntl commands.
 * posix_file_io returns one shared instance. FaultInjectingFileIo counts calls of the kinds armed
 * by test_fail_nth and answers the armed one with EIO instead of passing it on; file_size and
 * discard always pass through.
 */
#include "storage/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace kest::storage {

namespace {

#ifndef F_OFD_SETLK
#error "the index file's locks need open-file-description locks (F_OFD_SETLK, Linux 3.15 or later)"
#endif

// The lock arguments are always valid, so EINVAL means that the kernel does
// not know the open-file-description commands.
KestError lock_error(int err) {
  if (err == EINVAL) return KestError::io_text(std::string(kNoDescriptionLocks));
  return KestError::io(err);
}

class PosixFileIo final : public FileIo {
 public:
  Result<void> read_at(int fd, uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // Checked on every pass, because offset + done grows. A position past off_t's maximum would
      // turn negative when cast, so it is refused before pread is called.
      if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return KestError::io(EINVAL);
      }
      // pread may return fewer bytes than asked for, so the loop resumes from `done`.
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return KestError::io(errno);
      }
      // Zero bytes means the file ended before `out` was filled.
      if (n == 0) return KestError::io_text("failed to fill whole buffer");
      done += static_cast<size_t>(n);
    }
    return ok();
  }

  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        // EFBIG, the error for writing past the largest file offset, as opposed to EINVAL on the
        // read side.
        return KestError::io(EFBIG);
      }
      const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return KestError::io(errno);
      }
      if (n == 0) return KestError::io_text("failed to write whole buffer");
      done += static_cast<size_t>(n);
    }
    return ok();
  }

  Result<void> sync(int fd) override {
    // An fsync interrupted by a signal is retried; any other error ends the call.
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return KestError::io(errno);
    }
    return ok();
  }

  Result<void> sync_directory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return KestError::io(errno);
    // The descriptor is closed whatever the flush returned; only then is the result judged.
    Result<void> synced = sync(fd);
    ::close(fd);
    // Refused as an operation the file system does not offer (some network
    // and FUSE file systems): there is nothing more to flush there.
    if (!synced) {
      const int err = synced.error().os_error();
      if (err == EINVAL || err == ENOTSUP) return ok();
    }
    return synced;
  }

  Result<void> lock(int fd, LockKind kind, LockWait wait, uint64_t start,
                    uint64_t length) override {
    struct flock fl {};
    // Unlock maps to F_UNLCK, so the same call both takes and releases ranges.
    fl.l_type = kind == LockKind::Read ? F_RDLCK : kind == LockKind::Write ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // open-file-description locks refuse any other value
    const int cmd = wait == LockWait::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
    while (::fcntl(fd, cmd, &fl) != 0) {
      // Only the waiting command is retried after EINTR; a non-waiting call returns every error,
      // which lock_error maps.
      if (errno == EINTR && cmd == F_OFD_SETLKW) continue;
      return lock_error(errno);
    }
    return ok();
  }

  Result<std::optional<int64_t>> lock_holder(int fd, LockKind kind, uint64_t start,
                                             uint64_t length) override {
    struct flock fl {};
    // Any kind other than Write, Unlock included, is asked about as a read lock.
    fl.l_type = kind == LockKind::Write ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return lock_error(errno);
    // F_OFD_GETLK sets l_type to F_UNLCK when no other lock would block the request.
    if (fl.l_type == F_UNLCK) return std::optional<int64_t>();
    // A non-positive l_pid names no process and becomes kUnknownProcess.
    return std::optional<int64_t>(fl.l_pid > 0 ? int64_t{fl.l_pid} : kUnknownProcess);
  }

  Result<uint64_t> file_size(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return KestError::io(errno);
    return static_cast<uint64_t>(st.st_size);
  }

  // A file system without hole punching keeps the bytes; nothing is lost
  // but their write-back.
  void discard(int fd, uint64_t offset, uint64_t length) override {
    // Comparing length with max - offset detects an end past off_t's range without overflowing.
    // For example, offset = max - 10 with length 20 is skipped. A zero length is skipped as well.
    if (length == 0 || offset > uint64_t{std::numeric_limits<off_t>::max()} ||
        length > uint64_t{std::numeric_limits<off_t>::max()} - offset) {
      return;
    }
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
  }
};

}  // namespace

FileIo& posix_file_io() {
  static PosixFileIo io;
  return io;
}

void FaultInjectingFileIo::test_fail_nth(uint64_t n, uint8_t ops, bool persistent) {
  ops_ = ops;
  persistent_ = persistent;
  fired_ = false;
  calls_ = 0;
  countdown_ = n;
}

bool FaultInjectingFileIo::should_fail(Op op) {
  // Calls of kinds not armed are neither counted nor failed.
  if ((ops_.load() & op) == 0) return false;
  ++calls_;
  // Once fired, a persistent arming fails every later counted call; otherwise the countdown is now
  // 0, so the loop below is skipped and the call passes.
  if (fired_.load() && persistent_.load()) return true;
  uint64_t left = countdown_.load();
  // Each caller claims one value by compare-exchange, which reloads `left` on failure, so only the
  // call taking the count from 1 to 0 fires. For example, with n = 3 the values go 3→2 and 2→1
  // (both calls pass), then 1→0 fails the third call.
  while (left != 0) {
    if (countdown_.compare_exchange_weak(left, left - 1)) {
      if (left == 1) {
        fired_ = true;
        return true;
      }
      return false;
    }
  }
  return false;
}

Result<void> FaultInjectingFileIo::read_at(int fd, uint64_t offset, std::span<uint8_t> out) {
  // A failed call never reaches the inner FileIo.
  if (should_fail(kRead)) return KestError::io(EIO);
  return inner_.read_at(fd, offset, out);
}
Result<void> FaultInjectingFileIo::write_at(int fd, uint64_t offset,
                                            std::span<const uint8_t> data) {
  if (should_fail(kWrite)) return KestError::io(EIO);
  return inner_.write_at(fd, offset, data);
}
Result<void> FaultInjectingFileIo::sync(int fd) {
  if (should_fail(kSync)) return KestError::io(EIO);
  return inner_.sync(fd);
}
Result<void> FaultInjectingFileIo::sync_directory(const std::string& dir) {
  // Shares the kSync bit with sync, so it uses the same countdown.
  if (should_fail(kSync)) return KestError::io(EIO);
  return inner_.sync_directory(dir);
}
Result<void> FaultInjectingFileIo::lock(int fd, LockKind kind, LockWait wait, uint64_t start,
                                        uint64_t length) {
  if (should_fail(kLock)) return KestError::io(EIO);
  return inner_.lock(fd, kind, wait, start, length);
}
Result<std::optional<int64_t>> FaultInjectingFileIo::lock_holder(int fd, LockKind kind,
                                                                 uint64_t start,
                                                                 uint64_t length) {
  // Counted as a lock call, like lock.
  if (should_fail(kLock)) return KestError::io(EIO);
  return inner_.lock_holder(fd, kind, start, length);
}

}  // namespace kest::storage
