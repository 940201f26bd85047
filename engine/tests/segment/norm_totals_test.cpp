// The totals a norms run stores after its bytes, as a segment hands them
// out: reading only the block they lie in, none for runs written before
// them, and damage an error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"
#include "support/norm_totals_parts.h"

namespace kest::segment {
namespace {

using field_value::FieldTokens;
using inverted::norms::NormSums;
using mapping::FieldKind;
using mapping::FieldMapping;
using testing::make_mapping;
using testing::tokens;

NormSums running_totals(std::span<const uint8_t> norms) {
  NormSums out;
  for (uint8_t b : norms) {
    out.present += b != 0 ? 1 : 0;
    out.length += inverted::norms::decode_norm(b);
  }
  return out;
}

constexpr uint32_t kBlock = 64;
constexpr uint32_t kDocs = 2000;
const FieldId kBody(0);
const FieldId kTitle(1);
const FieldId kKey(2);

// Bodies of many lengths (some beyond the exact norms), titles on every
// third document, and a keyword without norms.
SegmentParts make_parts() {
  const mapping::Mapping m =
      make_mapping({FieldMapping::with_defaults("body", FieldKind::Text),
                    FieldMapping::with_defaults("title", FieldKind::Text),
                    FieldMapping::with_defaults("key", FieldKind::Keyword)});
  SegmentBuilder b = SegmentBuilder::create(SegmentId(3), m).value();
  for (uint32_t d = 0; d < kDocs; ++d) {
    std::vector<std::pair<std::string, uint32_t>> body;
    for (uint32_t i = 0; i < 1 + d * 37 % 90; ++i) body.emplace_back(i % 2 ? "a" : "b", i);
    std::vector<FieldTokens> toks{{kBody, testing::tokens_at(body)},
                                  {kKey, tokens({"k"})}};
    if (d % 3 == 0) toks.push_back({kTitle, tokens({"t", "u"})});
    b.add_document(toks, "{}");
    b.mark_root();
  }
  return std::move(b).into_parts().value();
}

SegmentReader open(const SegmentParts& parts) {
  return SegmentReader::open(builder::assemble_segment(parts, kBlock).value()).value();
}

TEST(NormSums, SegmentHandsOutTheRunsTotalsReadingOnlyTheirBlocks) {
  const SegmentParts parts = make_parts();
  const SegmentReader r = open(parts);
  for (const FieldId field : {kBody, kTitle}) {
    const SegmentReader fresh = open(parts);
    const ComponentBytes* c = fresh.component_bytes(ComponentKind::Inverted).value();
    // The field's entry is opened first, so that only the totals' own
    // reads are counted.
    ASSERT_TRUE(fresh.term_state(field, "t").has_value());
    const uint64_t before = c->verified_blocks();
    const std::optional<NormSums> totals = fresh.field_norm_totals(field).value();
    ASSERT_TRUE(totals.has_value());
    // The one or two blocks the 12 bytes lie in, not the norms' 31.
    EXPECT_LE(c->verified_blocks(), before + 2);
    EXPECT_EQ(*totals, running_totals(r.field_norms(field).value()->bytes()));
  }
  EXPECT_EQ(r.field_norm_totals(kTitle).value()->present, (kDocs + 2) / 3);
  EXPECT_FALSE(r.field_norm_totals(kKey).value().has_value());     // no norms
  EXPECT_FALSE(r.field_norm_totals(FieldId(9)).value().has_value());  // no entry
}

TEST(NormSums, RunsWrittenBeforeTotalsHaveNone) {
  const SegmentParts parts = make_parts();
  const SegmentReader old = open(kest::testing::without_norm_totals(parts));
  const SegmentReader now = open(parts);
  for (const FieldId field : {kBody, kTitle}) {
    EXPECT_FALSE(old.field_norm_totals(field).value().has_value());
    const auto a = old.field_norms(field).value()->bytes();
    const auto b = now.field_norms(field).value()->bytes();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  }
}

TEST(NormSums, DamagedTotalsAreCorrupted) {
  // Totals a faulty writer left wrong (their checksums hold), and totals
  // damaged on disk (their block's checksum fails).
  SegmentParts parts = make_parts();
  const size_t at = kest::testing::norm_totals_at(parts, kBody);
  parts.inverted[at] = 0xff;  // more present documents than the segment has
  const auto wrong = open(parts).field_norm_totals(kBody);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::IndexCorrupted);

  const SegmentParts intact = make_parts();
  std::vector<uint8_t> bytes = builder::assemble_segment(intact, kBlock).value();
  const SegmentReader reader = SegmentReader::open(bytes).value();
  const uint64_t inverted_at = reader.header().find_component(ComponentKind::Inverted)->offset;
  bytes[inverted_at + at + 5] ^= 0x01;
  const SegmentReader damaged = SegmentReader::open(std::move(bytes)).value();
  const auto flipped = damaged.field_norm_totals(kBody);
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(flipped.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::segment
