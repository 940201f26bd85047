/*
 * A storage::FileIo whose every override passes its arguments unchanged to
 * storage::posix_file_io() and returns that call's result, so a test derives from it and overrides
 * only the one call it watches or alters while every other call keeps the system's behaviour.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "storage/file_io.h"

namespace kest::testing {

// Passes every call to the system's file I/O; a test overrides the one call
// it looks at or changes.
class PassThroughFileIo : public storage::FileIo {
 public:
  Result<void> read_at(int fd, uint64_t offset, std::span<uint8_t> out) override {
    return storage::posix_file_io().read_at(fd, offset, out);
  }
  Result<void> write_at(int fd, uint64_t offset, std::span<const uint8_t> data) override {
    return storage::posix_file_io().write_at(fd, offset, data);
  }
  Result<void> sync(int fd) override { return storage::posix_file_io().sync(fd); }
  Result<void> sync_directory(const std::string& dir) override {
    return storage::posix_file_io().sync_directory(dir);
  }
  Result<void> lock(int fd, storage::LockKind kind, storage::LockWait wait, uint64_t start,
                    uint64_t length) override {
    return storage::posix_file_io().lock(fd, kind, wait, start, length);
  }
  Result<std::optional<int64_t>> lock_holder(int fd, storage::LockKind kind, uint64_t start,
                                             uint64_t length) override {
    return storage::posix_file_io().lock_holder(fd, kind, start, length);
  }
  Result<uint64_t> file_size(int fd) override { return storage::posix_file_io().file_size(fd); }
  // discard returns nothing, so whatever the forwarded call does on failure is not reported to the
  // caller here.
  void discard(int fd, uint64_t offset, uint64_t length) override {
    storage::posix_file_io().discard(fd, offset, length);
  }
};

}  // namespace kest::testing
