#pragma once

// Bit-packed integer runs: each value minus the run's base as a w-bit unsigned
// number, value i at bit positions i·w to i·w + w - 1, the lowest bit first
// (bit position p is bit p % 8 of byte p / 8), with no padding after the last
// value.

#include <bit>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::columnar {

// Widths a run may have. The writer packs only when the width fits 63 bits
// (64 would save nothing over plain values); 0 means every value is the base.
inline constexpr uint8_t kMaxPackedWidth = 63;
// An 8-byte load holds a w-bit field at any bit offset 0..7 when w + 7 <= 64.
inline constexpr uint8_t kMaxSingleLoadWidth = 57;
// Base (u64) and width (u8) in front of the packed bits.
inline constexpr size_t kPackedRunHeaderBytes = 9;

inline constexpr uint64_t packed_byte_count(uint64_t values, uint32_t width) {
  return (values * width + 7) / 8;
}

// Significant bits of x: 0 for 0, 64 when the top bit is set.
inline constexpr uint8_t bit_width_of(uint64_t x) {
  return static_cast<uint8_t>(64 - std::countl_zero(x));
}

// Appends the packed bits of values - base at `width` bits each.
// REQUIRES: 1 <= width <= 63 and every value - base (wrapping) fits it.
void pack_i64s(std::span<const int64_t> values, int64_t base, uint8_t width, ByteWriter& out);

namespace writer {

// The value at bit position `bit_pos` of the packed bits `run`, gathered a
// byte at a time: the base plus the w-bit number, wrapping. Width 0 gives the
// base without reading. REQUIRES: the field lies inside `run` (a broken
// invariant otherwise; readers check run lengths when a column is opened).
int64_t unpack_i64_bytewise(std::span<const uint8_t> run, uint64_t bit_pos, int64_t base,
                            uint8_t width);

}  // namespace writer

// The value of slot `slot` of a run whose packed bits start at `packed`, with
// `avail` readable bytes from there (the run and whatever follows it in the
// same buffer). One unaligned load when the field and its byte window fit,
// otherwise the byte-wise path. REQUIRES: the field lies inside the run.
KEST_ALWAYS_INLINE int64_t read_packed(const uint8_t* packed, size_t avail, uint64_t slot,
                                       int64_t base, uint8_t width) {
  const uint64_t bit = slot * width;
  const uint64_t byte = bit / 8;
  if (width <= kMaxSingleLoadWidth && byte + 8 <= avail) [[likely]] {
    const uint64_t field = (load_le64(packed + byte) >> (bit % 8)) & ((uint64_t{1} << width) - 1);
    return static_cast<int64_t>(static_cast<uint64_t>(base) + field);
  }
  return writer::unpack_i64_bytewise({packed, avail}, bit, base, width);
}

}  // namespace kest::columnar
