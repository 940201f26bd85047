/*
 * Round-trips bit-packed i64 runs: pack stores values as offsets from a base in a fixed bit width.
 * Each test reads them back with read_packed, which takes a value index, and unpack_i64_bytewise,
 * which takes a bit offset, and both must give the original value. Edge cases are values too close
 * to the run's end for an 8-byte read, width zero, and reads past the run, which must throw
 * InternalError.
 */
#include "columnar/bitpack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/test_support.h"

namespace kest::columnar {
namespace {

using writer::unpack_i64_bytewise;

std::vector<uint8_t> pack(const std::vector<int64_t>& values, int64_t base, uint8_t width) {
  ByteWriter out;
  pack_i64s(values, base, width, out);
  return out.take();
}

TEST(Bitpack, TenValuesOfWidthTwentyEndWithByteWiseReads) {
  std::vector<int64_t> values;
  // Offsets from -1000 reach 9 * 99991 = 899919, below 2^20, so width 20 fits; ten values take 200
  // bits, 25 bytes.
  for (int64_t i = 0; i < 10; ++i) values.push_back(-1000 + i * 99991);
  const std::vector<uint8_t> run = pack(values, -1000, 20);
  ASSERT_EQ(run.size(), 25u);
  // Values 0 to 7 start in bytes 0 to 17 and have 8 bytes ahead of them; 8
  // and 9 start in bytes 20 and 22 and do not.
  for (uint64_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Value i starts at byte floor(20i / 8): 17 for i = 7, and 17 + 8 = 25 fits; 20 for i = 8,
    // which does not.
    EXPECT_EQ(i * 20 / 8 + 8 <= run.size(), i < 8);
    EXPECT_EQ(read_packed(run.data(), run.size(), i, -1000, 20), values[i]);
    EXPECT_EQ(unpack_i64_bytewise(run, i * 20, -1000, 20), values[i]);
  }
}

TEST(Bitpack, EveryWidthRoundTripsThroughBothReads) {
  for (const uint64_t seed : kest::testing::test_seeds(3)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (uint8_t width = 1; width <= kMaxPackedWidth; ++width) {
      SCOPED_TRACE(static_cast<int>(width));
      const int64_t base = static_cast<int64_t>(rng());
      // Width 3 gives mask 7, the largest field that width holds.
      const uint64_t mask = (uint64_t{1} << width) - 1;
      std::vector<int64_t> values;
      // Between 1 and 70 values; the first takes the all-ones field so each run uses its whole
      // width.
      const size_t n = 1 + rng() % 70;
      for (size_t i = 0; i < n; ++i) {
        // Wrapping: base + field may overflow i64, as the format allows.
        const uint64_t field = i == 0 ? mask : rng() & mask;
        values.push_back(static_cast<int64_t>(static_cast<uint64_t>(base) + field));
      }
      const std::vector<uint8_t> run = pack(values, base, width);
      // For ten values of width 20 this would be 25 bytes.
      ASSERT_EQ(run.size(), packed_byte_count(n, width));
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(read_packed(run.data(), run.size(), i, base, width), values[i]) << i;
        ASSERT_EQ(unpack_i64_bytewise(run, i * width, base, width), values[i]) << i;
      }
    }
  }
}

TEST(Bitpack, WidthZeroIsTheBaseAndReadsNothing) {
  // Bit offset 12345 lies far past the empty run, yet width 0 must give the base without reading.
  EXPECT_EQ(unpack_i64_bytewise({}, 12345, 77, 0), 77);
}

TEST(Bitpack, ReadingPastTheRunIsABrokenInvariant) {
  const std::vector<uint8_t> run = pack({1, 2, 3}, 0, 7);  // 21 bits in 3 bytes
  // Bit 14 starts the third value; bit 21, like index 3, would start a fourth value beyond the
  // three bytes.
  EXPECT_EQ(unpack_i64_bytewise(run, 14, 0, 7), 3);
  EXPECT_THROW(unpack_i64_bytewise(run, 21, 0, 7), InternalError);
  EXPECT_THROW(read_packed(run.data(), run.size(), 3, 0, 7), InternalError);
}

}  // namespace
}  // namespace kest::columnar
