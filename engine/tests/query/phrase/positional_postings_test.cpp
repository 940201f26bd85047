// The walk of a long positional list: advancing across blocks gives what a
// linear read gives.

#include "query/phrase/positional_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "positional_index.h"
#include "segment/segment_reader.h"

namespace kest::query::positional {
namespace {

using testing::PositionalDoc;
using testing::PositionalIndex;

std::span<const uint8_t> list_of(const PositionalIndex& index, std::string_view term) {
  const segment::SegmentReader& r = index.reader(0);
  const auto state = r.term_state(testing::kBody, as_bytes(term)).value();
  return *r.postings_bytes(*state).value();
}

TEST(PositionalPostings, AdvanceAcrossBlocksMatchesALinearRead) {
  // "a" in every document (many blocks), its position moving with the
  // document, so each document's positions tell it apart.
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < 3000; ++d) {
    std::string body;
    for (int k = 0; k < d % 5; ++k) body += "x ";
    docs.push_back({body + "a a", std::nullopt});
  }
  PositionalIndex index({docs});
  const auto list = list_of(index, "a");

  std::vector<std::pair<DocId, std::vector<uint32_t>>> all;
  auto linear = PositionalPostings::open(list).value();
  EXPECT_EQ(linear.doc_freq(), 3000u);
  for (DocId d = linear.doc(); d != kNoMoreDocs; d = linear.next()) {
    std::vector<uint32_t> p;
    ASSERT_TRUE(linear.read_positions(p));
    all.push_back({d, p});
  }
  ASSERT_EQ(all.size(), 3000u);
  EXPECT_EQ(all[7].second, (std::vector<uint32_t>{2, 3}));

  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    auto walk = PositionalPostings::open(list).value();
    DocId target = 0;
    std::uniform_int_distribution<DocId> step(1, round % 2 == 0 ? 20 : 700);
    while (true) {
      target += step(rng);
      // A mix of next and advance, as the leapfrog does.
      const DocId got = (target % 3 == 0) ? walk.next() : walk.advance(target);
      if (got == kNoMoreDocs) break;
      if (target % 3 == 0) target = got;
      ASSERT_LT(got, all.size());
      std::vector<uint32_t> p;
      ASSERT_TRUE(walk.read_positions(p));
      EXPECT_EQ(p, all[got].second);
      EXPECT_EQ(walk.tf(), 2u);
      EXPECT_GE(got, target);
    }
    EXPECT_EQ(walk.advance(target + 1), kNoMoreDocs);
    EXPECT_EQ(walk.next(), kNoMoreDocs);
  }
  // Advancing to a target at or below the current document stays.
  auto walk = PositionalPostings::open(list).value();
  EXPECT_EQ(walk.advance(2000), DocId{2000});
  EXPECT_EQ(walk.advance(1000), DocId{2000});
  EXPECT_EQ(walk.advance(2999), DocId{2999});
  EXPECT_EQ(walk.advance(3000), kNoMoreDocs);
}

TEST(PositionalPostings, DamagedBytesEndTheWalkWithoutReadingOutside) {
  std::vector<PositionalDoc> docs;
  for (int d = 0; d < 700; ++d) docs.push_back({d % 3 == 0 ? "a b a" : "a", std::nullopt});
  PositionalIndex index({docs});
  const auto list = list_of(index, "a");
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // An exact-size copy, so that ASan sees any read past the list.
    std::vector<uint8_t> bytes(list.begin(), list.end());
    std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
    for (int k = round % 4; k >= 0; --k) bytes[at(rng)] = static_cast<uint8_t>(rng());
    auto walk = PositionalPostings::open(std::span<const uint8_t>(bytes));
    if (!walk) continue;
    DocId last = 0;
    bool first = true;
    std::vector<uint32_t> positions;
    for (DocId d = walk->doc(); d != kNoMoreDocs; d = (d % 2) ? walk->next() : walk->advance(d + 3)) {
      EXPECT_TRUE(first || d > last);
      first = false;
      last = d;
      if (walk->read_positions(positions)) {
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
      }
    }
  }
}

TEST(PositionalPostings, RefusesListsWithoutPositionsOrWithABrokenHeader) {
  PositionalIndex index(std::vector<std::vector<PositionalDoc>>{{PositionalDoc{"a b", "tag"}}});
  const segment::SegmentReader& r = index.reader(0);
  const auto tag = r.term_state(testing::kTag, as_bytes("tag")).value();
  EXPECT_FALSE(PositionalPostings::open(r.postings_bytes(*tag).value()).has_value());
  EXPECT_FALSE(PositionalPostings::open(std::nullopt).has_value());
  const auto a = list_of(index, "a");
  EXPECT_TRUE(PositionalPostings::open(a).has_value());
  // A list of more than 128 documents whose block table is cut off.
  std::vector<uint8_t> cut{200, 0, 0, 0, 3, 2, 0, 0, 0};
  EXPECT_FALSE(PositionalPostings::open(std::span<const uint8_t>(cut)).has_value());
}

}  // namespace
}  // namespace kest::query::positional
