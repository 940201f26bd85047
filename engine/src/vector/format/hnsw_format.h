#pragma once

// Checked reading helpers of the vector blobs (graph blob "LHNS", int8 block
// and the per-field vector-index blob), with their fixed error texts. Every
// failure is IndexCorrupted unless said otherwise.

#include <cstdint>
#include <span>

#include "core/result.h"

namespace kest::vector::hnsw {

inline constexpr uint8_t kMagic[4] = {'L', 'H', 'N', 'S'};
inline constexpr uint8_t kVersion = 2;
// Version 2 with the int8 block's length in 64 bits, written only for a
// block longer than a 32-bit length tells (a reader of version 2 alone
// refuses it rather than reading it cut).
inline constexpr uint8_t kWideVersion = 3;
// The longest length a 32-bit length field of the vector formats holds.
inline constexpr uint64_t kNarrowLengthLimit = 0xFFFFFFFFu;
inline constexpr size_t kHeaderSize = 26;

// "vector index blob truncated: need {need} bytes at offset {at}, have {total} total"
KestError truncated(uint64_t need, uint64_t at, uint64_t total);
// "vector index blob declares {count} elements (≥{each} B each) but only {remaining} bytes remain"
KestError too_many(uint64_t count, uint64_t each, uint64_t remaining);
KestError unknown_metric(uint8_t code);

// One little-endian u32 (u64) at pos, advancing pos.
Result<uint32_t> read_u32(std::span<const uint8_t> bytes, size_t& pos);
Result<uint64_t> read_u64(std::span<const uint8_t> bytes, size_t& pos);
// n bytes at pos, advancing pos.
Result<std::span<const uint8_t>> take_bytes(std::span<const uint8_t> bytes, size_t& pos, uint64_t n);
// Refuses a declared count of elements of at least each bytes that cannot
// fit in the bytes remaining after pos.
Result<void> checked_len(std::span<const uint8_t> bytes, size_t pos, uint64_t count, uint64_t each);

struct Header {
  bool legacy = false;
  bool wide = false;  // kWideVersion
  uint32_t dims = 0;
  uint32_t m = 0;
  uint8_t metric = 0;
  uint32_t count = 0;
  int32_t entry = -1;
  uint32_t max_level = 0;
};
// Magic, version and header fields; pos ends at the first vector.
Result<Header> read_header(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace kest::vector::hnsw
