#include "inverted/norms.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kest::inverted::norms {
namespace {

using kest::testing::from_hex;

TEST(Norms, EncodesAndDecodesTheWorkedExamples) {
  struct Case {
    uint32_t length;
    uint8_t byte;
    uint32_t decoded;
  };
  const Case cases[] = {{0, 0, 0},         {1, 1, 1},         {24, 24, 24},  {25, 33, 25},
                        {33, 40, 32},      {64, 56, 64},      {100, 65, 100}, {1000, 119, 992},
                        {376831, 254, 360448}, {376832, 255, 376832}, {UINT32_MAX, 255, 376832}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(encode_norm(c.length), c.byte);
    EXPECT_EQ(decode_norm(c.byte), c.decoded);
  }
  // Bytes encoding never produces still decode by the rule.
  EXPECT_EQ(decode_norm(25), 17u);
  EXPECT_EQ(decode_norm(32), 24u);
  EXPECT_EQ(decode_norm(41), 34u);
}

TEST(Norms, EncodingNeverDecreasesAndDecodesAtOrBelowTheLength) {
  uint8_t previous = 0;
  for (uint64_t length = 0; length < 500000; length += 1 + length / 64) {
    const uint8_t b = encode_norm(static_cast<uint32_t>(length));
    ASSERT_GE(b, previous) << length;
    ASSERT_FALSE(b >= 25 && b <= 32) << length;
    ASSERT_LE(decode_norm(b), length) << length;
    previous = b;
  }
}

TEST(Norms, RunGoldenBytes) {
  FieldNormsWriter writer(FieldId(4));
  for (uint32_t length : {3u, 0u, 25u}) writer.push_length(length);
  const auto run = writer.finish();
  EXPECT_EQ(run, from_hex("0400 03000000 03 00 21"));
  auto reader = FieldNormsReader::open(run).value();
  EXPECT_EQ(reader.field(), FieldId(4));
  EXPECT_EQ(reader.count(), 3u);
  EXPECT_EQ(reader.norm(2), 33);
  EXPECT_EQ(reader.norm_or_zero(3), 0);
}

TEST(Norms, ReaderRejectsEveryTruncation) {
  const auto run = from_hex("0400 03000000 03 00 21");
  for (size_t n = 0; n < run.size(); ++n) {
    auto reader = FieldNormsReader::open(std::span(run).first(n));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(reader.error().message(), "field norms truncated");
  }
  // A huge count is refused without reading past the bytes.
  EXPECT_FALSE(FieldNormsReader::open(from_hex("0400 ffffffff 01 02")));
}

}  // namespace
}  // namespace kest::inverted::norms
