#pragma once

// The index's deleted documents: one bitmap of deleted document numbers per
// segment. Segments are immutable, so a deletion is recorded here rather
// than in the segment; the map travels inside every commit's user metadata.
//
// Serialized form (to_bytes / from_bytes), little-endian, packed:
//   u32 N                      number of entries
//   N times:
//     u64 segment id
//     u32 L                    byte length of the bitmap
//     L bytes                  the bitmap, Roaring portable serialization
// Entries follow the map's iteration order, which is not defined: readers
// accept any order. An empty map is four zero bytes.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "deletion/doc_bitmap.h"

namespace kest::deletion {

class DeletionMap {
 public:
  DeletionMap() = default;

  // False when the segment has no entry.
  bool is_deleted(SegmentId segment, uint32_t doc) const;
  // Adds [first, end) to the segment's bitmap, creating it; when first >= end
  // nothing changes and no entry is created. Numbers are not checked against
  // the segment's document count.
  void mark_range(SegmentId segment, uint32_t first, uint32_t end);
  // Drops the entries of these segments; ids without an entry are ignored.
  void remove_segments(std::span<const SegmentId> segments);
  // The segment's bitmap, or nullptr when it has none. Valid until the map
  // next changes.
  const DocBitmap* deleted(SegmentId segment) const;

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::unordered_map<SegmentId, DocBitmap>& entries() const noexcept { return entries_; }

  std::vector<uint8_t> to_bytes() const;
  // No bytes is an empty map. Damage is IndexCorrupted: 1 to 3 bytes, or an
  // entry the bytes cannot hold ("deletion map truncated: ..."), or a bitmap
  // that does not parse ("failed to deserialize deletion bitmap: <reason>"), or
  // a segment id listed twice, or bytes after the N-th entry. The count N is
  // never used to reserve memory.
  static Result<DeletionMap> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const DeletionMap& other) const = default;

 private:
  std::unordered_map<SegmentId, DocBitmap> entries_;
};

}  // namespace kest::deletion
