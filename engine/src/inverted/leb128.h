#pragma once

// LEB128 for the 32-bit numbers inside postings lists: 7 bits per byte, least
// significant group first, bit 7 set on every byte but the last. A value takes
// at most five bytes; a fifth byte with the continuation bit or with bits
// above bit 31 is damage, never a longer number.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::inverted {

inline constexpr size_t kMaxVarint32Bytes = 5;

inline void put_varint32(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

namespace detail {

inline bool get_varint32_slow(const uint8_t*& p, const uint8_t* end, uint32_t& v) {
  uint32_t result = 0;
  const uint8_t* q = p;
  for (unsigned i = 0; i < kMaxVarint32Bytes; ++i) {
    if (q == end) return false;
    const uint8_t b = *q++;
    if (i == kMaxVarint32Bytes - 1 && b > 0x0f) return false;
    result |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      p = q;
      v = result;
      return true;
    }
  }
  return false;
}

}  // namespace detail

// Decodes one value from [p, end). On success stores it in v, moves p past it
// and answers true; answers false (p unchanged) when the bytes end first or
// the value is overlong.
KEST_ALWAYS_INLINE bool get_varint32(const uint8_t*& p, const uint8_t* end, uint32_t& v) {
  if (p != end && *p < 0x80) [[likely]] {
    v = *p++;
    return true;
  }
  return detail::get_varint32_slow(p, end, v);
}

// Moves p past k values without decoding them. Answers false when the bytes
// end before k values are complete. Word at a time: each value ends at a byte
// whose top bit is clear, so skipping k values is finding the k-th such byte.
inline bool skip_varints32(const uint8_t*& p, const uint8_t* end, uint64_t k) {
  constexpr uint64_t kTopBits = 0x8080808080808080ull;
  // Most documents hold a term a few times at small position gaps: when the
  // next k (1 to 8) bytes all end a value, they are the k values.
  if (k - 1 < 8 && end - p >= 8) {
    const uint64_t wanted = kTopBits >> (8 * (8 - k));
    if ((load_le64(p) & wanted) == 0) {
      p += k;
      return true;
    }
  }
  while (k != 0 && end - p >= 8) {
    const uint64_t word = load_le64(p);
    uint64_t ends = ~word & kTopBits;
    // The count of ends: each sits alone in its byte, so one multiplication
    // adds them up in the top byte. std::popcount is a library call unless
    // the build targets a CPU with popcnt; it took about a tenth of the time
    // of scoring a list with positions.
    const uint64_t found = ((ends >> 7) * 0x0101010101010101ull) >> 56;
    if (found < k) {
      p += 8;
      k -= found;
      continue;
    }
    for (uint64_t i = 1; i < k; ++i) ends &= ends - 1;
    p += static_cast<unsigned>(std::countr_zero(ends)) / 8 + 1;
    return true;
  }
  while (k != 0) {
    if (p == end) return false;
    if ((*p++ & 0x80) == 0) --k;
  }
  return true;
}

}  // namespace kest::inverted
