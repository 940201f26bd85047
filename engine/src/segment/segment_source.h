#pragma once

// Where a segment reader gets its bytes: a buffer already in memory (a
// segment just built, or read whole for a merge), or the segment's blocks in
// the index file, read by range on first use. Component bytes handed out
// share ownership of what holds them, so a view stays valid for as long as
// any reader of the segment keeps it.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/stored_blob.h"

namespace kest::segment {

// A byte range of a segment and what keeps it alive.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
};

class SegmentSource {
 public:
  explicit SegmentSource(std::vector<uint8_t> bytes);
  explicit SegmentSource(std::shared_ptr<const storage::StoredBlob> blob);

  uint64_t size() const noexcept;
  // Bytes [offset, offset + length): a view of the buffer in memory, or a
  // new read of the file. The file's errors (a short or failed read) pass
  // up. REQUIRES: the range lies inside size().
  Result<SharedBytes> read(uint64_t offset, uint64_t length) const;
  // The segment's bytes when they are held in memory, else null.
  const uint8_t* memory() const noexcept { return memory_ != nullptr ? memory_->data() : nullptr; }
  // Fills `out` with the bytes from offset on, read from the file. The
  // file's errors pass up. REQUIRES: memory() is null and the range lies
  // inside size().
  Result<void> read_into(uint64_t offset, std::span<uint8_t> out) const;

  // Whether bytes read from the file now may have been written by another
  // process's commit since the segment's (StoredBlob::held); never for
  // bytes in memory. Asked after a read, it covers the read.
  bool outlived() const noexcept { return blob_ != nullptr && !blob_->held(); }
  // The error for bytes that failed a check (StoredBlob::failed_check);
  // `damage` itself for bytes in memory.
  KestError failed_check(KestError damage) const {
    return blob_ != nullptr ? blob_->failed_check(std::move(damage)) : std::move(damage);
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> memory_;
  std::shared_ptr<const storage::StoredBlob> blob_;
};

}  // namespace kest::segment
