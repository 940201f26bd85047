/*
 * Tests TopDocsCollector, a bounded collector of the k best-scoring documents across segments.
 * offer reports the minimum competitive score after each document, merge folds another collector
 * in, and into_sorted yields the kept entries best first. Ties on score are broken by the
 * (segment, doc) key, with the larger key evicted first, so results stay the same whatever order
 * segments are offered or merged in. Edge cases cover a k of zero, NaN scores and a k so large
 * that k + 1 overflows.
 */
#include "search/top_docs_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "printers.h"
#include "support/test_support.h"

namespace kest::search {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TopDocsCollector, OffersAnswerTheMinimumCompetitiveScore) {
  struct Offer {
    DocId doc;
    float score;
    // The value offer must return: -inf until the collector holds k entries, then the lowest kept
    // score, and +inf when k is 0.
    float answer;
  };
  struct Case {
    const char* name;
    uint64_t k;
    std::vector<Offer> offers;
    std::vector<ScoredDoc> kept;  // best first
  };
  // In greater_score_replaces, docs 1, 2 and 3 fill k = 3 and the answer becomes 1.0. Doc 4 at 1.0
  // ties and is refused. Doc 5 at 1.5 evicts doc 1 and lifts the answer to 1.5.
  const Case cases[] = {
      {"k0_keeps_nothing", 0, {{1, 5.0f, kInf}, {2, 1.0f, kInf}}, {}},
      {"k3_fills_then_reports_top",
       3,
       {{1, 1.0f, -kInf}, {2, 2.0f, -kInf}, {3, 3.0f, 1.0f}},
       {{SegmentId(0), 3, 3.0f}, {SegmentId(0), 2, 2.0f}, {SegmentId(0), 1, 1.0f}}},
      {"equal_score_never_replaces",
       3,
       {{1, 1.0f, -kInf}, {2, 2.0f, -kInf}, {3, 3.0f, 1.0f}, {0, 1.0f, 1.0f}},
       {{SegmentId(0), 3, 3.0f}, {SegmentId(0), 2, 2.0f}, {SegmentId(0), 1, 1.0f}}},
      {"greater_score_replaces",
       3,
       {{1, 1.0f, -kInf}, {2, 2.0f, -kInf}, {3, 3.0f, 1.0f}, {4, 1.0f, 1.0f}, {5, 1.5f, 1.5f}},
       {{SegmentId(0), 3, 3.0f}, {SegmentId(0), 2, 2.0f}, {SegmentId(0), 5, 1.5f}}},
      {"lower_score_ignored",
       1,
       {{7, 2.0f, 2.0f}, {8, 1.0f, 2.0f}},
       {{SegmentId(0), 7, 2.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument bounds how many entries the segment can supply. At 100 it exceeds every
    // case here, so it limits nothing.
    TopDocsCollector top(c.k, 100);
    for (const Offer& o : c.offers) EXPECT_EQ(top.offer(o.doc, SegmentId(0), o.score), o.answer);
    EXPECT_EQ(top.into_sorted(), c.kept);
  }
}

TEST(TopDocsCollector, AmongEqualScoresTheLargestSegmentAndDocumentLeavesFirst) {
  TopDocsCollector top(3);
  top.offer(4, SegmentId(2), 1.0f);
  top.offer(9, SegmentId(1), 1.0f);
  top.offer(2, SegmentId(2), 1.0f);
  // All three tie at 1.0, so the top (the next to be evicted) is the largest (segment, doc) key.
  // That is (2, 4), ahead of (2, 2) and (1, 9).
  EXPECT_EQ(top.top(), (ScoredDoc{SegmentId(2), 4, 1.0f}));
  EXPECT_EQ(top.min_competitive_score(), 1.0f);
}

TEST(TopDocsCollector, NaNScores) {
  TopDocsCollector top(2);
  top.offer(1, SegmentId(0), 1.0f);
  top.offer(2, SegmentId(0), 2.0f);
  // A NaN offered to a full collector replaces the top.
  EXPECT_TRUE(std::isnan(top.offer(3, SegmentId(0), kNaN)));
  bool kept_nan = false;
  // entries() is not ordered, so the NaN entry is searched for rather than read at a fixed
  // position.
  for (const auto& e : top.entries()) kept_nan = kept_nan || (e.doc == 3 && std::isnan(e.score));
  EXPECT_TRUE(kept_nan);
  // A NaN at the top is replaced by the next entry offered or merged.
  TopDocsCollector single(1);
  single.offer(1, SegmentId(0), kNaN);
  single.offer(2, SegmentId(0), 0.5f);
  EXPECT_EQ(single.top().doc, 2u);
  TopDocsCollector nan_top(1);
  nan_top.offer(1, SegmentId(0), kNaN);
  TopDocsCollector other(1);
  other.offer(5, SegmentId(3), -2.0f);
  nan_top.merge(std::move(other));
  EXPECT_EQ(nan_top.top().doc, 5u);
}

TEST(TopDocsCollector, MergeReplacesAnEqualTopOnlyWithASmallerKey) {
  struct Case {
    const char* name;
    ScoredDoc incoming;
    DocId kept;
  };
  // into holds (segment 1, doc 5, 1.0). At equal score the incoming entry wins only when its
  // (segment, doc) key is smaller, matching the tie-break used by offer.
  const Case cases[] = {
      {"smaller_doc_replaces", {SegmentId(1), 3, 1.0f}, 3},
      {"larger_doc_stays", {SegmentId(1), 9, 1.0f}, 5},
      {"smaller_segment_replaces", {SegmentId(0), 9, 1.0f}, 9},
      {"greater_score_replaces", {SegmentId(7), 9, 1.5f}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopDocsCollector into(1);
    into.offer(5, SegmentId(1), 1.0f);
    TopDocsCollector other(1);
    other.offer(c.incoming.doc, c.incoming.segment, c.incoming.score);
    into.merge(std::move(other));
    EXPECT_EQ(into.top().doc, c.kept);
  }
  // A k of 0 keeps nothing, even when the merged collector holds entries.
  TopDocsCollector none(0);
  TopDocsCollector some(2);
  some.offer(1, SegmentId(0), 3.0f);
  none.merge(std::move(some));
  EXPECT_EQ(none.size(), 0u);
}

// Each segment offers its documents in ascending order; every collector then
// holds its segment's k best (score descending, document ascending), and the
// merge of all of them, in any order, holds the k best overall.
TEST(TopDocsCollector, MergedResultIsTheKBestWhateverTheMergeOrder) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (uint64_t k : {1, 3, 10, 50}) {
      SCOPED_TRACE(std::to_string(seed) + " k " + std::to_string(k));
      std::vector<ScoredDoc> all;
      // One to five segments of up to 79 documents each. s * 3 % 7 gives segment ids 0, 3, 6, 2,
      // 5, which are distinct and not in visiting order.
      std::vector<std::vector<ScoredDoc>> segments(1 + rng() % 5);
      for (size_t s = 0; s < segments.size(); ++s) {
        const size_t n = rng() % 80;
        for (DocId d = 0; d < n; ++d) {
          // Few distinct scores, so ties across segments are common.
          const ScoredDoc e{SegmentId(s * 3 % 7), d, static_cast<float>(rng() % 6) / 2.0f};
          segments[s].push_back(e);
          all.push_back(e);
        }
      }
      // The reference ranking is score descending, then (segment, doc) ascending, cut to k.
      // into_sorted must reproduce exactly this order.
      std::sort(all.begin(), all.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::pair(a.segment, a.doc) < std::pair(b.segment, b.doc);
      });
      if (all.size() > k) all.resize(k);
      for (int order = 0; order < 4; ++order) {
        std::vector<size_t> visit(segments.size());
        for (size_t i = 0; i < visit.size(); ++i) visit[i] = i;
        // Four shuffled merge orders per setup show that ties across segments resolve the same
        // whatever the merge order.
        std::shuffle(visit.begin(), visit.end(), rng);
        TopDocsCollector merged(k);
        for (size_t s : visit) {
          TopDocsCollector one(k, segments[s].size());
          for (const ScoredDoc& e : segments[s]) one.offer(e.doc, e.segment, e.score);
          merged.merge(std::move(one));
        }
        EXPECT_EQ(merged.into_sorted(), all);
      }
    }
  }
}

TEST(TopDocsCollector, HugeKReservesOnlyWhatTheSegmentCanFill) {
  // k + 1 would wrap; a reservation of k entries could never be honoured.
  TopDocsCollector top(std::numeric_limits<uint64_t>::max(), 4);
  // With k near 2^64 the collector never fills, so every offer answers -inf.
  // min_competitive_score, by contrast, reports 0 for a collector that is not full.
  for (DocId d = 0; d < 4; ++d) EXPECT_EQ(top.offer(d, SegmentId(0), 1.0f), -kInf);
  EXPECT_EQ(top.size(), 4u);
  EXPECT_FALSE(top.full());
  EXPECT_EQ(top.min_competitive_score(), 0.0f);
  // Without a size bound, a huge k still constructs and collects normally.
  TopDocsCollector unbounded(std::numeric_limits<uint64_t>::max());
  unbounded.offer(0, SegmentId(0), 2.0f);
  EXPECT_EQ(unbounded.size(), 1u);
}

}  // namespace
}  // namespace kest::search
