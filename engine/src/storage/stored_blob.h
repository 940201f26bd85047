#pragma once

// A committed blob of the index file, read by range when a reader first
// needs a part of it, instead of whole at open. It keeps the file open and
// its blocks pinned (block_pins.h) for as long as it lives, so a later
// commit of this process never rewrites what it may still read.
//
// Reads use positioned reads into owned buffers, never a mapping: a file
// shortened underneath by another process gives an error here, where a
// mapping would turn the read into a signal. Thread-safe: every read is
// independent.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/file_io.h"
#include "storage/index_file.h"

namespace kest::storage {

class StoredBlob {
 public:
  // `what` names the blob in errors ("segment 7"). REQUIRES: `pin` pins the
  // blob's blocks of `file`.
  StoredBlob(std::shared_ptr<IndexFile> file, FileIo& io, std::shared_ptr<const void> pin,
             uint64_t file_offset, uint64_t length, std::string what);

  uint64_t size() const noexcept { return length_; }
  const std::string& what() const noexcept { return what_; }

  // Fills `out` with the blob's bytes from offset on. IndexCorrupted when
  // the range lies outside the blob or the file no longer holds it
  // (shortened since the commit was loaded); Io when the read fails.
  Result<void> read(uint64_t offset, std::span<uint8_t> out) const;

 private:
  std::shared_ptr<IndexFile> file_;
  FileIo& io_;
  std::shared_ptr<const void> pin_;
  uint64_t file_offset_;
  uint64_t length_;
  std::string what_;
};

}  // namespace kest::storage
