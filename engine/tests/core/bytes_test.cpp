/*
 * Tests the byte reader and writer, starting with varints. A varint stores 7 bits per byte, low
 * groups first, with the high bit marking that more bytes follow. The tests check the varint
 * golden bytes and the refusal of truncated, overlong and overflowing varints. They also check
 * little-endian fixed-width fields and the reader's truncation message.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

struct VarintCase {
  const char* name;
  uint64_t value;
  std::vector<uint8_t> bytes;
};
// 128 needs a second byte: its low 7 bits are 0 plus the continuation bit (0x80), and the next
// group is 1. For UINT64_MAX the tenth byte carries only the single top bit, 0x01.
const VarintCase kVarintCases[] = {
    {"zero", 0, {0x00}},
    {"one_byte_max", 127, {0x7f}},
    {"two_byte_min", 128, {0x80, 0x01}},
    {"u32_max", UINT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    {"u64_max", UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
};
class VarintTest : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintTest, EncodesToGoldenBytesAndDecodesBack) {
  const VarintCase& c = GetParam();
  ByteWriter out;
  out.varint64(c.value);
  EXPECT_EQ(out.data(), c.bytes);
  ByteReader in(c.bytes);
  EXPECT_EQ(in.varint64().value(), c.value);
  EXPECT_EQ(in.remaining(), 0u);
  // varint32 reads the same bytes only when the value fits in 32 bits, so the UINT64_MAX case is
  // left out.
  if (c.value <= UINT32_MAX) {
    ByteReader in32(c.bytes);
    EXPECT_EQ(in32.varint32().value(), c.value);
  }
}

TEST_P(VarintTest, RejectsEveryTruncatedPrefix) {
  const VarintCase& c = GetParam();
  // Every prefix, the empty one included, ends while a continuation bit still asks for more, and
  // must be refused as corrupted.
  for (size_t n = 0; n < c.bytes.size(); ++n) {
    SCOPED_TRACE(n);
    ByteReader in(std::span(c.bytes).first(n));
    EXPECT_EQ(in.varint64().error().kind(), ErrorKind::IndexCorrupted);
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, VarintTest, ::testing::ValuesIn(kVarintCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Varint, RejectsOverlongAndOverflow) {
  // Six bytes are more than the five a 32-bit varint can use.
  std::vector<uint8_t> six = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_FALSE(ByteReader(six).varint32().has_value());
  // A fifth byte above 0x0f sets bits past the 32nd.
  std::vector<uint8_t> big32 = {0xff, 0xff, 0xff, 0xff, 0x1f};
  EXPECT_FALSE(ByteReader(big32).varint32().has_value());
  // A tenth byte above 0x01 sets bits past the 64th.
  std::vector<uint8_t> big64 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  EXPECT_FALSE(ByteReader(big64).varint64().has_value());
}

TEST(ByteReader, FixedWidthLittleEndianAndTruncationMessage) {
  ByteWriter w;
  w.u16_le(0x0102);
  w.u32_le(0x03040506);
  w.u64_le(0x0708090a0b0c0d0eull);
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c,
                                             0x0b, 0x0a, 0x09, 0x08, 0x07}));
  ByteReader r(w.data(), "header");
  EXPECT_EQ(r.u16_le().value(), 0x0102);
  EXPECT_EQ(r.u32_le().value(), 0x03040506u);
  // Asking for 9 bytes when 8 remain fails, and the message names "header", the label given to the
  // reader.
  auto bad = r.take(9);
  EXPECT_EQ(bad.error().display(), "index corrupted: header truncated: need 9 bytes, got 8");
  EXPECT_EQ(r.remaining(), 8u);  // a failed read does not advance
  EXPECT_EQ(r.u64_le().value(), 0x0708090a0b0c0d0eull);
}

}  // namespace
}  // namespace kest
