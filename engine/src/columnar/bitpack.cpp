/*
 * Writes and reads bit-packed runs: pack_i64s ORs each value's offset from the base into zeroed
 * bytes appended to the writer, and unpack_i64_bytewise gathers one field back from those bytes
 * and adds the base.
 */
#include "columnar/bitpack.h"

#include <algorithm>
#include <vector>

namespace kest::columnar {

void pack_i64s(std::span<const int64_t> values, int64_t base, uint8_t width, ByteWriter& out) {
  KEST_CHECK(width >= 1 && width <= kMaxPackedWidth);
  std::vector<uint8_t>& buf = out.data();
  const size_t start = buf.size();
  // The zero fill matters because fields are ORed in, and a byte may already hold the previous
  // field's upper bits.
  buf.resize(start + packed_byte_count(values.size(), width), 0);
  uint8_t* packed = buf.data() + start;
  uint64_t bit = 0;
  for (const int64_t v : values) {
    // Wrapping subtraction, so value 5 with base 3 packs as 2.
    uint64_t field = static_cast<uint64_t>(v) - static_cast<uint64_t>(base);
    uint32_t left = width;
    while (left > 0) {
      const uint32_t shift = static_cast<uint32_t>(bit % 8);
      // A field splits across bytes: width 5 at bit 6 puts 2 bits in byte 0's bits 6–7, then 3 in
      // byte 1's bits 0–2.
      const uint32_t take = std::min<uint32_t>(8 - shift, left);
      packed[bit / 8] =
          static_cast<uint8_t>(packed[bit / 8] | ((field & ((1u << take) - 1)) << shift));
      field >>= take;
      bit += take;
      left -= take;
    }
  }
}

namespace writer {

int64_t unpack_i64_bytewise(std::span<const uint8_t> run, uint64_t bit_pos, int64_t base,
                            uint8_t width) {
  if (width == 0) return base;
  KEST_CHECK(width <= 64 && bit_pos + width <= uint64_t{run.size()} * 8);
  uint64_t field = 0;
  uint32_t got = 0;
  while (got < width) {
    const uint32_t shift = static_cast<uint32_t>(bit_pos % 8);
    const uint32_t take = std::min<uint32_t>(8 - shift, width - got);
    const uint64_t bits = (uint64_t{run[bit_pos / 8]} >> shift) & ((1u << take) - 1);
    field |= bits << got;
    got += take;
    bit_pos += take;
  }
  // The add wraps like the packing subtraction, so base 3 plus field 2 gives 5 back.
  return static_cast<int64_t>(static_cast<uint64_t>(base) + field);
}

}  // namespace writer
}  // namespace kest::columnar
