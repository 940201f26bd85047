#include "scoring/buffered_union_scorer.h"

#include <gtest/gtest.h>

#include <set>
#include <random>
#include <string>

#include "list_scorer.h"
#include "support/test_support.h"
#include "window_check.h"

namespace kest::scoring {
namespace {

using testing::ListScorer;
using testing::PostingList;

std::vector<DocId> union_of(const std::vector<PostingList>& lists) {
  std::set<DocId> docs;
  for (const auto& l : lists) {
    for (const auto& p : l) docs.insert(p.doc);
  }
  return {docs.begin(), docs.end()};
}

// Up to four lists, dense ones and ones whose documents lie thousands apart.
std::vector<PostingList> random_lists(std::mt19937_64& rng) {
  std::vector<PostingList> lists;
  const size_t n = rng() % 5;
  for (size_t i = 0; i < n; ++i) {
    PostingList l;
    DocId d = static_cast<DocId>(rng() % 100);
    const DocId gap = rng() % 2 == 0 ? 8 : 6000;
    for (int j = 0; j < 300 && d < 2000000; ++j) {
      l.push_back({d, 3.0f});
      d += 1 + static_cast<DocId>(rng() % gap);
    }
    lists.push_back(std::move(l));
  }
  return lists;
}

TEST(BufferedUnionScorer, NextAndAdvanceMatchTheUnion) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const std::vector<PostingList> lists = random_lists(rng);
      const auto expected = union_of(lists);
      BufferedUnionScorer u(testing::make_scorers(lists, 4));
      size_t pos = 0;
      while (true) {
        const DocId want = pos < expected.size() ? expected[pos] : kNoMoreDocs;
        ASSERT_EQ(u.doc_id(), want);
        if (want == kNoMoreDocs) break;
        ASSERT_EQ(u.score(), 1.0f);
        const uint64_t op = rng() % 3;
        if (op == 0) {
          ++pos;
          u.next();
        } else {
          // Inside the current window, or well beyond it.
          const DocId target = want + static_cast<DocId>(op == 1 ? rng() % 1500 : rng() % 20000);
          while (pos < expected.size() && expected[pos] < target) ++pos;
          u.advance(target);
        }
      }
      EXPECT_EQ(u.next(), kNoMoreDocs);
    }
  }
}

TEST(BufferedUnionScorer, FillWindowMatchesTheUnion) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const std::vector<PostingList> lists = random_lists(rng);
      BufferedUnionScorer u(testing::make_scorers(lists, 4));
      testing::expect_fills_match(u, union_of(lists), rng);
    }
  }
}

TEST(BufferedUnionScorer, EdgeCases) {
  using Lists = std::vector<PostingList>;
  {
    SCOPED_TRACE("no sub-scorer, or only exhausted ones: exhausted at once");
    BufferedUnionScorer none(testing::make_scorers(Lists{}, 1));
    EXPECT_EQ(none.doc_id(), kNoMoreDocs);
    BufferedUnionScorer empty(testing::make_scorers(Lists{{}, {}}, 1));
    EXPECT_EQ(empty.doc_id(), kNoMoreDocs);
  }
  {
    SCOPED_TRACE("documents at the top of the number space");
    const Lists lists = {{{5, 2.0f}, {0xFFFFFFF0u, 2.0f}}, {{0xFFFFFFFEu, 7.0f}}};
    BufferedUnionScorer u(testing::make_scorers(lists, 1));
    std::vector<DocId> got;
    for (DocId d = u.doc_id(); d != kNoMoreDocs; d = u.next()) got.push_back(d);
    EXPECT_EQ(got, (std::vector<DocId>{5, 0xFFFFFFF0u, 0xFFFFFFFEu}));
    BufferedUnionScorer v(testing::make_scorers(lists, 1));
    EXPECT_EQ(v.advance(0xFFFFFFF1u), 0xFFFFFFFEu);
    EXPECT_EQ(v.advance(3), 0xFFFFFFFEu);
  }
  {
    SCOPED_TRACE("every document scores 1.0; bounds tell nothing");
    const Lists lists = {{{1, 5.0f}}, {{1, 6.0f}}};
    BufferedUnionScorer u(testing::make_scorers(lists, 1));
    EXPECT_EQ(u.score(), 1.0f);
    EXPECT_EQ(u.max_score(), kNoBound);
    EXPECT_EQ(u.block_end_at(0), kNoMoreDocs);
  }
}

}  // namespace
}  // namespace kest::scoring
