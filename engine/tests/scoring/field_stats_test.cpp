// The norms sums behind the collection statistics, against a running sum of
// every decoded length: the vector path and the portable one, at lengths
// around its strides and with the largest lengths a byte can hold. Then a
// segment's shares from the totals its runs store, against the same
// segment's shares summed from the bytes.

#include "scoring/field_stats.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inverted/inverted_component.h"
#include "inverted/norms.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "support/norm_totals_parts.h"

namespace kest::scoring {
namespace {

using inverted::norms::NormSums;
using inverted::norms::sum_norms;

NormSums model(const std::vector<uint8_t>& norms) {
  NormSums out;
  for (uint8_t b : norms) {
    out.present += b != 0 ? 1 : 0;
    out.length += inverted::norms::decode_norm(b);
  }
  return out;
}

TEST(NormSums, AgreeWithARunningSum) {
  std::mt19937_64 rng(17);
  struct Fill {
    const char* name;
    uint8_t (*byte)(std::mt19937_64&);
  };
  const Fill fills[] = {
      {"any", [](std::mt19937_64& r) { return static_cast<uint8_t>(r()); }},
      {"largest", [](std::mt19937_64&) { return uint8_t{255}; }},
      {"none", [](std::mt19937_64&) { return uint8_t{0}; }},
      {"exact limit", [](std::mt19937_64& r) { return static_cast<uint8_t>(23 + r() % 3); }},
      {"sparse", [](std::mt19937_64& r) { return static_cast<uint8_t>(r() % 9 == 0 ? r() : 0); }},
  };
  for (const Fill& fill : fills) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33},
                              size_t{8191}, size_t{32 * 256}, size_t{32 * 256 + 7},
                              size_t{200003}}) {
      SCOPED_TRACE(std::string(fill.name) + " " + std::to_string(size));
      std::vector<uint8_t> norms(size);
      for (uint8_t& b : norms) b = fill.byte(rng);
      const NormSums want = model(norms);
      EXPECT_EQ(sum_norms(norms), want);
      EXPECT_EQ(inverted::norms::detail::sum_norms_scalar(norms), want);
    }
  }
}

const FieldId kBody(0);
const FieldId kTitle(1);
constexpr uint32_t kDocs = 1500;
constexpr uint32_t kBlock = 64;

// Bodies of many lengths, some past the exact norms; titles on every third
// document.
segment::SegmentParts make_parts() {
  mapping::MappingBuilder m;
  m.fields = {mapping::FieldMapping::with_defaults("body", mapping::FieldKind::Text),
              mapping::FieldMapping::with_defaults("title", mapping::FieldKind::Text)};
  const mapping::Mapping mapping = std::move(m).build();
  segment::SegmentBuilder b = segment::SegmentBuilder::create(SegmentId(2), mapping).value();
  for (uint32_t d = 0; d < kDocs; ++d) {
    std::vector<analysis::Token> body;
    for (uint32_t i = 0; i < 1 + d * 53 % 120; ++i) body.push_back({i % 3 ? "a" : "b", 0, 0, i});
    std::vector<field_value::FieldTokens> toks{{kBody, body}};
    if (d % 3 == 0) toks.push_back({kTitle, {{"t", 0, 0, 0}}});
    b.add_document(toks, "{}");
    b.mark_root();
  }
  return std::move(b).into_parts().value();
}

segment::SegmentReader open(const segment::SegmentParts& parts) {
  return segment::SegmentReader::open(segment::builder::assemble_segment(parts, kBlock).value())
      .value();
}

TEST(SegmentFieldStats, StoredTotalsGiveTheSharesTheBytesSumTo) {
  const segment::SegmentParts parts = make_parts();
  const segment::SegmentReader stored = open(parts);
  const SegmentFieldStats want = segment_field_stats(stored, nullptr).value();
  // From the bytes themselves: by hand, and as a segment written before
  // totals has them.
  for (const auto& [name, id] : {std::pair{"body", kBody}, std::pair{"title", kTitle}}) {
    const NormSums sums = sum_norms(stored.field_norms(id).value()->bytes());
    const SegmentFieldStat& share = want.at(name);
    EXPECT_TRUE(share.has_norms);
    EXPECT_EQ(share.doc_count, sums.present);
    EXPECT_EQ(share.length_sum, static_cast<double>(sums.length));
  }
  EXPECT_EQ(want.at("title").doc_count, kDocs / 3);
  EXPECT_EQ(segment_field_stats(open(kest::testing::without_norm_totals(parts)), nullptr).value(),
            want);

  // Totals that cannot be the run's (more present documents than the
  // segment has; their checksums hold) are not trusted: the bytes are summed.
  segment::SegmentParts wrong = parts;
  wrong.inverted[kest::testing::norm_totals_at(parts, kBody)] = 0xff;
  const segment::SegmentReader unsound = open(wrong);
  ASSERT_FALSE(unsound.field_norm_totals(kBody).has_value());
  EXPECT_EQ(segment_field_stats(unsound, nullptr).value(), want);
}

TEST(SegmentFieldStats, DamageUnderTheTotalsFailsTheStatistics) {
  const segment::SegmentParts parts = make_parts();
  std::vector<uint8_t> bytes = segment::builder::assemble_segment(parts, kBlock).value();
  const uint64_t inverted_at = segment::SegmentReader::open(bytes)
                                   .value()
                                   .header()
                                   .find_component(segment::ComponentKind::Inverted)
                                   ->offset;
  bytes[inverted_at + kest::testing::norm_totals_at(parts, kBody) + 6] ^= 0x10;
  const segment::SegmentReader damaged = segment::SegmentReader::open(std::move(bytes)).value();
  // The totals are set aside for the norm bytes, whose block holds the
  // damage too: the statistics fail rather than count the segment as 0 for
  // a search that never reads its norms.
  const auto shares = segment_field_stats(damaged, nullptr);
  ASSERT_FALSE(shares.has_value());
  EXPECT_EQ(shares.error().kind(), ErrorKind::IndexCorrupted);
  const auto norms = damaged.field_norms(kBody);
  ASSERT_FALSE(norms.has_value());
  EXPECT_EQ(norms.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::scoring
