/*
 * Runs each available varint kernel against the LEB128 encoder. Random value lists must decode
 * exactly and report the bytes consumed. Every truncation and every overlong number must give
 * kVarintDecodeFailed. skip_varints32 must stop at each value's end.
 */
#include "inverted/varint_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "inverted/leb128.h"
#include "support/test_support.h"

namespace kest::inverted::postings {
namespace {

using kest::testing::from_hex;

// Values with every encoded length, in runs so that the SIMD windows meet
// all mixes of one- and two-byte values as well as long ones.
std::vector<uint32_t> random_values(std::mt19937_64& rng, size_t n) {
  std::vector<uint32_t> out;
  // The mode is drawn once per call, so a whole list shares one length profile. Modes 2 and 3 both
  // fall to the default case.
  const uint32_t mode = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    switch (mode) {
      // With 7 bits, every value is 0..127 and encodes in one byte.
      case 0: bits = 7; break;
      // 6 to 14 bits mixes one- and two-byte encodings.
      case 1: bits = std::uniform_int_distribution<uint32_t>(6, 14)(rng); break;
      default: bits = std::uniform_int_distribution<uint32_t>(1, 32)(rng); break;
    }
    // The shift is done in 64 bits so that bits = 32 gives (1 << 32) - 1 = UINT32_MAX instead of
    // overflowing a 32-bit shift.
    const uint64_t v = std::uniform_int_distribution<uint64_t>(0, (uint64_t{1} << bits) - 1)(rng);
    out.push_back(static_cast<uint32_t>(v));
  }
  return out;
}

class VarintKernelTest : public ::testing::TestWithParam<VarintKernel> {};

TEST_P(VarintKernelTest, DecodesWhatLeb128Encodes) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
      // n may be 0, so an empty request is covered.
      const size_t n = std::uniform_int_distribution<size_t>(0, 300)(rng);
      const auto values = random_values(rng, n);
      std::vector<uint8_t> bytes;
      for (uint32_t v : values) put_varint32(bytes, v);
      // The size is recorded before junk is appended. The kernel must return exactly the bytes of
      // the n values and leave the trailing bytes unread.
      const size_t encoded = bytes.size();
      const size_t trailing = std::uniform_int_distribution<size_t>(0, 80)(rng);
      for (size_t i = 0; i < trailing; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
      std::vector<uint32_t> out(n);
      ASSERT_EQ(GetParam().decode(bytes.data(), bytes.size(), out.data(), n), encoded);
      ASSERT_EQ(out, values);
    }
  }
}

TEST_P(VarintKernelTest, FailsOnEveryTruncation) {
  std::mt19937_64 rng(5);
  const auto values = random_values(rng, 150);
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) put_varint32(bytes, v);
  // Every proper prefix is tried, including the empty one. Even a cut that falls on a value
  // boundary holds fewer than the requested count, so decoding must fail.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    // An exact-size copy, so that ASan sees any read past the end.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    std::vector<uint32_t> out(values.size());
    ASSERT_EQ(GetParam().decode(prefix.data(), prefix.size(), out.data(), values.size()),
              kVarintDecodeFailed)
        << cut;
  }
}

TEST_P(VarintKernelTest, RejectsOverlongNumbers) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"fifth byte above 32 bits", "ff ff ff ff 1f"},
      {"sixth byte", "80 80 80 80 80 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed after many one-byte values, so the SIMD path meets it too.
    std::vector<uint8_t> bytes(100, 0x01);
    const auto bad = from_hex(c.hex);
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.resize(bytes.size() + 64, 0x01);
    // 120 outputs reach past the 100 leading ones, so decoding must meet the bad number.
    std::vector<uint32_t> out(120);
    EXPECT_EQ(GetParam().decode(bytes.data(), bytes.size(), out.data(), out.size()),
              kVarintDecodeFailed);
  }
  // The five-byte encoding of UINT32_MAX is accepted and consumes all five bytes. This bounds the
  // rejections above.
  const auto max = from_hex("ff ff ff ff 0f");
  uint32_t v = 0;
  EXPECT_EQ(GetParam().decode(max.data(), max.size(), &v, 1), 5u);
  EXPECT_EQ(v, UINT32_MAX);
}

INSTANTIATE_TEST_SUITE_P(Kernels, VarintKernelTest,
                         ::testing::ValuesIn(available_varint_kernels().begin(),
                                             available_varint_kernels().end()),
                         [](const auto& info) {
                           std::string n(info.param.name);
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(Leb128, SkipFindsTheEndOfEachValue) {
  std::mt19937_64 rng(9);
  const auto values = random_values(rng, 500);
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  for (uint32_t v : values) {
    put_varint32(bytes, v);
    ends.push_back(bytes.size());
  }
  // k steps 0, 7, …, 497. ends[k - 1] is the offset just past the k-th value, and k = 0 must leave
  // p at the start.
  for (size_t k = 0; k <= values.size(); k += 7) {
    const uint8_t* p = bytes.data();
    ASSERT_TRUE(skip_varints32(p, bytes.data() + bytes.size(), k));
    EXPECT_EQ(static_cast<size_t>(p - bytes.data()), k == 0 ? 0 : ends[k - 1]);
  }
  const uint8_t* p = bytes.data();
  // Asking to skip one more value than is present fails.
  EXPECT_FALSE(skip_varints32(p, bytes.data() + bytes.size(), values.size() + 1));
}

}  // namespace
}  // namespace kest::inverted::postings
