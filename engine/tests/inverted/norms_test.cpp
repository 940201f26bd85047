/*
 * Tests the one-byte length norms and the per-field norms runs. encode_norm maps a document length
 * to a byte that never decreases with the length and decodes at or below it. FieldNormsWriter
 * writes a run of one byte per document with totals after them. FieldNormsReader and decode_totals
 * read the run back and refuse truncated or impossible bytes.
 */
#include "inverted/norms.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/bytes.h"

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
  // Lengths up to 24 are stored exactly, and above that the decoded value can drop below the
  // length: 1000 becomes byte 119, which decodes to 992. Byte 255 decodes to 376832, and every
  // larger length, up to UINT32_MAX, saturates there.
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
  // The step is 1 + length/64, so every length below 64 is tried and larger lengths more sparsely.
  // Bytes 25 to 32 must never appear, since encoding jumps from 24 to 33.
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
  // Length 0 stores byte 0 and counts as no document present. Length 25 stores 33, which decodes
  // back to 25, so the total is 3 + 25 = 28.
  for (uint32_t length : {3u, 0u, 25u}) writer.push_length(length);
  const auto run = writer.finish();
  // Two documents present, lengths summing to 28.
  EXPECT_EQ(run, from_hex("0400 03000000 03 00 21 02000000 1c00000000000000"));
  auto reader = FieldNormsReader::open(run).value();
  EXPECT_EQ(reader.field(), FieldId(4));
  EXPECT_EQ(reader.count(), 3u);
  EXPECT_EQ(reader.bytes().size(), 3u);
  EXPECT_EQ(reader.norm(2), 33);
  // Past the count, norm_or_zero gives 0 instead of failing.
  EXPECT_EQ(reader.norm_or_zero(3), 0);
}

TEST(Norms, TotalsAreTheSumsOfTheDecodedBytes) {
  // The largest byte's length too, which no 32-bit sum of a few holds.
  const std::vector<uint8_t> bytes{3, 0, 33, 255, 255, 0, 24};
  // Zero bytes are not counted, which leaves five present. The sum uses decoded lengths: 33 gives
  // 25 and 255 gives 376832.
  const NormSums totals = sum_norms(bytes);
  EXPECT_EQ(totals, (NormSums{5, 3 + 25 + 2 * 376832 + 24}));
  const auto run = FieldNormsWriter(FieldId(1), bytes).finish();
  // The totals follow the header and the one byte per document.
  const auto after = std::span(run).subspan(kNormsHeaderSize + bytes.size());
  EXPECT_EQ(decode_totals(after, static_cast<uint32_t>(bytes.size())).value(), totals);
}

TEST(Norms, DecodeTotalsChecksTheyCouldBeTheRuns) {
  // Totals are a little-endian 32-bit present count followed by a 64-bit length sum.
  auto totals = [](uint32_t present, uint64_t length) {
    std::vector<uint8_t> out(kNormTotalsSize);
    store_le32(out.data(), present);
    store_le64(out.data() + 4, length);
    return out;
  };
  const uint64_t largest = decode_norm(255);
  struct Case {
    const char* name;
    std::vector<uint8_t> after;
    std::optional<NormSums> want;  // none: written before totals
    bool ok;
  };
  // Runs of five norm bytes.
  const Case cases[] = {
      {"written before totals", {}, std::nullopt, true},
      {"sound", totals(3, 40), NormSums{3, 40}, true},
      {"no document present", totals(0, 0), NormSums{0, 0}, true},
      {"every document at the largest length", totals(5, 5 * largest),
       NormSums{5, 5 * largest}, true},
      {"short", std::vector<uint8_t>(11), std::nullopt, false},
      {"long", std::vector<uint8_t>(13), std::nullopt, false},
      {"more present than documents", totals(6, 60), std::nullopt, false},
      {"length below one per document", totals(3, 2), std::nullopt, false},
      {"length with no document", totals(0, 1), std::nullopt, false},
      {"length above the largest per document", totals(2, 2 * largest + 1), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is read as totals for five documents. The present count may not exceed 5, and the
    // sum must lie between the present count and the present count times the largest decoded
    // length. The tail must be exactly the totals' size, or empty for a run written before totals
    // existed.
    const auto got = decode_totals(c.after, 5);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
}

TEST(Norms, ReaderRejectsEveryTruncation) {
  const auto run = from_hex("0400 03000000 03 00 21");
  // Every proper prefix of the nine-byte run, the empty one included, is refused with the same
  // message.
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
