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
//
// Pins keep this process's commits off the blocks; other processes are kept
// off them only while this process holds its shared lock on the file. Once
// its last handle of the file goes (results outlive it), another process may
// commit and write other data there. Bytes read then are still right when
// they pass their checksums, as long as the checksums themselves were not
// read from the file since; failed_check tells such a change from damage.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/file_io.h"
#include "storage/header.h"
#include "storage/index_file.h"

namespace kest::storage {

class StoredBlob {
 public:
  // `what` names the blob in errors ("segment 7"). `holds` is the file's
  // IndexFile::holds() and `header` the header::fingerprint of its header
  // as they were when the commit that lists the blob was loaded. REQUIRES:
  // `pin` pins the blob's blocks of `file`.
  StoredBlob(std::shared_ptr<IndexFile> file, FileIo& io, std::shared_ptr<const void> pin,
             uint64_t file_offset, uint64_t length, std::string what, uint64_t holds,
             uint64_t header);

  uint64_t size() const noexcept { return length_; }
  const std::string& what() const noexcept { return what_; }

  // Fills `out` with the blob's bytes from offset on. IndexCorrupted when
  // the range lies outside the blob or the file no longer holds it
  // (shortened since the commit was loaded); Io when the read fails.
  Result<void> read(uint64_t offset, std::span<uint8_t> out) const;

  // Whether this process has held its shared lock on the file without a
  // break since the blob's commit was loaded: no other process can have
  // committed meanwhile, so the blob's blocks hold what was written there.
  // Asked after a read, it covers the read.
  bool held() const noexcept { return holds_ % 2 == 1 && file_->holds() == holds_; }
  // The error for bytes of the blob that failed a check, given as `damage`:
  // damage itself while held(), or while the file's header is still the one
  // that named the commit (no commit since, so the blocks are the commit's
  // own); otherwise Io kChangedSinceRead, as another process may have
  // committed and written other data over the blocks.
  KestError failed_check(KestError damage) const;

 private:
  std::shared_ptr<IndexFile> file_;
  FileIo& io_;
  std::shared_ptr<const void> pin_;
  uint64_t file_offset_;
  uint64_t length_;
  std::string what_;
  uint64_t holds_;
  uint64_t header_;
};

}  // namespace kest::storage
