/*
 * Checked little-endian readers over a byte span and the header parser built on them. Each reader
 * checks the bytes left before it loads anything, and it advances the caller's position only on
 * success. read_header accepts either the magic followed by a version byte or, without the magic,
 * a legacy layout that begins straight at the dimension field. It then reads dims, M, a one-byte
 * metric, the count, the entry point and the max level.
 */
#include "vector/format/hnsw_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "vector/kernels/distance.h"

namespace kest::vector {

namespace hnsw {

KestError truncated(uint64_t need, uint64_t at, uint64_t total) {
  return KestError::corrupted("vector index blob truncated: need " + std::to_string(need) +
                              " bytes at offset " + std::to_string(at) + ", have " +
                              std::to_string(total) + " total");
}

KestError too_many(uint64_t count, uint64_t each, uint64_t remaining) {
  return KestError::corrupted("vector index blob declares " + std::to_string(count) +
                              " elements (≥" + std::to_string(each) + " B each) but only " +
                              std::to_string(remaining) + " bytes remain");
}

KestError unknown_metric(uint8_t code) {
  return KestError::corrupted("unknown distance metric byte " + std::to_string(code) +
                              ": segment is corrupted or was written by a newer version of Kest");
}

Result<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& pos) {
  // The first test stops a pos past the end from making size minus pos wrap around: with size 10
  // and pos 12, the unsigned difference would otherwise be huge.
  if (bytes.size() < pos || bytes.size() - pos < 4) return truncated(4, pos, bytes.size());
  const uint32_t v = load_le32(bytes.data() + pos);
  pos += 4;
  return v;
}

Result<uint64_t> read_u64(std::span<const uint8_t> bytes, size_t& pos) {
  if (bytes.size() < pos || bytes.size() - pos < 8) return truncated(8, pos, bytes.size());
  const uint64_t v = load_le64(bytes.data() + pos);
  pos += 8;
  return v;
}

Result<std::span<const uint8_t>> take_bytes(std::span<const uint8_t> bytes, size_t& pos,
                                            uint64_t n) {
  if (bytes.size() < pos || bytes.size() - pos < n) return truncated(n, pos, bytes.size());
  const std::span<const uint8_t> out = bytes.subspan(pos, n);
  pos += n;
  return out;
}

Result<void> checked_len(std::span<const uint8_t> bytes, size_t pos, uint64_t count,
                         uint64_t each) {
  // A pos at or past the end leaves 0 bytes remaining instead of a wrapped value.
  const uint64_t remaining = bytes.size() > pos ? bytes.size() - pos : 0;
  // Dividing instead of multiplying keeps count times each from overflowing. With 100 bytes left
  // and each 8, a count of 12 passes and 13 fails. An each of 0 lets any count pass.
  if (each != 0 && count > remaining / each) return too_many(count, each, remaining);
  return ok();
}

Result<Header> read_header(std::span<const uint8_t> bytes, size_t& pos) {
  Header h;
  pos = 0;
  // At least 5 bytes are needed so that the version byte at index 4 exists. A 4-byte blob that
  // matches the magic is parsed as legacy.
  if (bytes.size() > 4 && std::equal(kMagic, kMagic + 4, bytes.begin())) {
    if (bytes[4] != kVersion && bytes[4] != kWideVersion) {
      return KestError::segment_format_unknown("unknown HNSW format version: " +
                                               std::to_string(bytes[4]));
    }
    h.wide = bytes[4] == kWideVersion;
    pos = 5;
  } else {
    h.legacy = true;
  }
  KEST_ASSIGN_OR_RETURN(h.dims, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(h.m, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(auto metric, take_bytes(bytes, pos, 1));
  h.metric = metric[0];
  if (h.metric > kMaxMetricCode) return unknown_metric(h.metric);
  // Legacy cosine graphs get a migration error rather than a corruption error, because distance
  // treats cosine as 1 minus the dot product.
  if (h.legacy && h.metric == kMetricCosine) {
    return KestError::segment_format_migration_required(
        "this cosine vector graph was written by an earlier format that stored raw vectors; "
        "unit-length vectors are now required on disk, so the collection must be re-indexed");
  }
  KEST_ASSIGN_OR_RETURN(h.count, read_u32(bytes, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t entry, read_u32(bytes, pos));
  // The stored u32 is reinterpreted, so all-ones bits become -1, the no-entry value that Header
  // starts with.
  h.entry = std::bit_cast<int32_t>(entry);
  // With magic and version, pos ends at 26 (5 + 4 + 4 + 1 + 4 + 4 + 4). A legacy header ends at
  // 21.
  KEST_ASSIGN_OR_RETURN(h.max_level, read_u32(bytes, pos));
  return h;
}

}  // namespace hnsw

}  // namespace kest::vector
