#include "deletion/deletion_map.h"

#include <string>

namespace kest::deletion {

namespace {
// u64 segment id and u32 bitmap length.
constexpr size_t kEntryHeaderSize = 12;
}  // namespace

bool DeletionMap::is_deleted(SegmentId segment, uint32_t doc) const {
  auto it = entries_.find(segment);
  return it != entries_.end() && it->second.contains(doc);
}

void DeletionMap::mark_range(SegmentId segment, uint32_t first, uint32_t end) {
  if (first >= end) return;
  entries_[segment].add_range(first, end);
}

void DeletionMap::remove_segments(std::span<const SegmentId> segments) {
  for (SegmentId id : segments) entries_.erase(id);
}

const DocBitmap* DeletionMap::deleted(SegmentId segment) const {
  auto it = entries_.find(segment);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<uint8_t> DeletionMap::to_bytes() const {
  ByteWriter out;
  out.u32_le(static_cast<uint32_t>(entries_.size()));
  for (const auto& [id, bitmap] : entries_) {
    out.u64_le(id.value);
    const size_t length_at = out.size();
    out.u32_le(0);
    bitmap.serialize_portable(out);
    // A portable bitmap of 32-bit numbers is at most a few hundred KiB per
    // container set, far below 4 GiB.
    const size_t length = out.size() - length_at - 4;
    KEST_CHECK(length <= UINT32_MAX);
    out.patch_u32_le(length_at, static_cast<uint32_t>(length));
  }
  return out.take();
}

Result<DeletionMap> DeletionMap::from_bytes(std::span<const uint8_t> bytes) {
  DeletionMap map;
  // No bytes are no deletions (a commit that stored none). One to three
  // bytes cannot hold the count every written map starts with: reading them
  // as empty would bring every deleted document back.
  if (bytes.empty()) return map;
  ByteReader in(bytes, "deletion map");
  KEST_ASSIGN_OR_RETURN(uint32_t count, in.u32_le());
  for (uint32_t i = 0; i < count; ++i) {
    if (in.remaining() < kEntryHeaderSize) return in.truncated(kEntryHeaderSize);
    KEST_ASSIGN_OR_RETURN(uint64_t id, in.u64_le());
    KEST_ASSIGN_OR_RETURN(uint32_t length, in.u32_le());
    KEST_ASSIGN_OR_RETURN(auto bitmap_bytes, in.take(length));
    auto bitmap = DocBitmap::deserialize_portable(bitmap_bytes);
    if (!bitmap) {
      return KestError::corrupted("failed to deserialize deletion bitmap: " +
                                  bitmap.error().message());
    }
    // Two entries for one segment: whichever were kept, the other's
    // deletions would come back.
    if (!map.entries_.try_emplace(SegmentId(id), std::move(bitmap).value()).second) {
      return KestError::corrupted("deletion map lists segment " + SegmentId(id).display() +
                                  " twice");
    }
  }
  // No writer leaves bytes after the last entry: they are entries a lowered
  // count no longer reaches, whose deleted documents would come back.
  if (in.remaining() != 0) {
    return KestError::corrupted("deletion map holds " + std::to_string(in.remaining()) +
                                " bytes after its last entry");
  }
  return map;
}

}  // namespace kest::deletion
