#include "scoring/top_docs_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "printers.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A hit as these tests compare it: a NaN score equals a NaN score, which the
// float == inside ScoredDoc's own == does not give.
struct Seen {
  ScoredDoc hit;
  bool operator==(const Seen& o) const {
    return hit.segment == o.hit.segment && hit.doc == o.hit.doc &&
           (hit.score == o.hit.score || (std::isnan(hit.score) && std::isnan(o.hit.score)));
  }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.hit; }

std::vector<Seen> seen(const std::vector<ScoredDoc>& hits) {
  std::vector<Seen> out;
  for (const ScoredDoc& h : hits) out.push_back({h});
  return out;
}

// Answers compared bit for bit, so that a NaN answer never passes for another.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(TopDocsCollector, OffersAnswerTheMinimumCompetitiveScore) {
  struct Offer {
    DocId doc;
    float score;
    float answer;
    uint64_t segment = 0;
  };
  struct Case {
    const char* name;
    uint64_t k;
    std::vector<Offer> offers;
    std::vector<ScoredDoc> kept;  // best first
  };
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
      // A NaN ranks below every number: offered to a full heap of numbers it
      // is turned away like a lower score.
      {"nan_offered_to_full_heap_is_ignored",
       2,
       {{1, 1.0f, -kInf}, {2, 2.0f, 1.0f}, {3, kNaN, 1.0f}},
       {{SegmentId(0), 2, 2.0f}, {SegmentId(0), 1, 1.0f}}},
      {"nan_offered_to_full_heap_of_one_is_ignored",
       1,
       {{1, -5.0f, -5.0f}, {0, kNaN, -5.0f}},
       {{SegmentId(0), 1, -5.0f}}},
      // A NaN may enter while there is room; it is then the top, and any
      // number, even a lower or an equal one, takes its place. While a NaN is
      // the top every number competes.
      {"nan_taken_while_room_then_displaced_by_any_number",
       2,
       {{1, kNaN, -kInf}, {2, 3.0f, -kInf}, {3, -1.0f, -1.0f}},
       {{SegmentId(0), 2, 3.0f}, {SegmentId(0), 3, -1.0f}}},
      // Among equal numbers the NaN is still the top: the equal score offered
      // replaces the NaN, not a number.
      {"nan_among_equal_scores_leaves_first",
       3,
       {{2, 1.0f, -kInf}, {1, kNaN, -kInf}, {0, 1.0f, -kInf}, {5, 1.0f, 1.0f}},
       {{SegmentId(0), 0, 1.0f}, {SegmentId(0), 2, 1.0f}, {SegmentId(0), 5, 1.0f}}},
      // A NaN at a larger key than a number must not hide below it: the
      // greater score replaces the NaN and the number stays.
      {"nan_never_kept_over_a_number",
       3,
       {{0, kNaN, -kInf}, {5, 1.0f, -kInf}, {9, 2.0f, -kInf}, {7, 1.5f, 1.0f}},
       {{SegmentId(0), 9, 2.0f}, {SegmentId(0), 7, 1.5f}, {SegmentId(0), 5, 1.0f}}},
      // Two NaNs tie like equal scores: the larger (segment, document) leaves.
      {"nan_ties_by_segment_then_document",
       2,
       {{3, kNaN, -kInf, 1}, {8, kNaN, -kInf, 0}, {1, 4.0f, -kInf, 2}},
       {{SegmentId(2), 1, 4.0f}, {SegmentId(0), 8, kNaN}}},
      {"nan_offered_to_full_heap_of_nans_is_ignored",
       2,
       {{3, kNaN, -kInf}, {4, kNaN, -kInf}, {0, kNaN, -kInf}},
       {{SegmentId(0), 3, kNaN}, {SegmentId(0), 4, kNaN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopDocsCollector top(c.k, 100);
    for (const Offer& o : c.offers) {
      EXPECT_EQ(bits(top.offer(o.doc, SegmentId(o.segment), o.score)), bits(o.answer))
          << "offer of doc " << o.doc;
    }
    EXPECT_EQ(seen(top.into_sorted()), seen(c.kept));
  }
}

TEST(TopDocsCollector, AmongEqualScoresTheLargestSegmentAndDocumentLeavesFirst) {
  TopDocsCollector top(3);
  top.offer(4, SegmentId(2), 1.0f);
  top.offer(9, SegmentId(1), 1.0f);
  top.offer(2, SegmentId(2), 1.0f);
  EXPECT_EQ(top.top(), (ScoredDoc{SegmentId(2), 4, 1.0f}));
  EXPECT_EQ(top.min_competitive_score(), 1.0f);
}

TEST(TopDocsCollector, NaNTopPublishesNoMinimum) {
  TopDocsCollector top(2);
  top.offer(1, SegmentId(0), 4.0f);
  top.offer(2, SegmentId(0), kNaN);
  ASSERT_TRUE(std::isnan(top.top().score));
  EXPECT_EQ(top.min_competitive_score(), -kInf);
  top.offer(3, SegmentId(0), 0.5f);
  EXPECT_EQ(top.min_competitive_score(), 0.5f);
}

TEST(TopDocsCollector, MergeReplacesAnEqualTopOnlyWithASmallerKey) {
  struct Case {
    const char* name;
    ScoredDoc incoming;
    DocId kept;
  };
  const Case cases[] = {
      {"smaller_doc_replaces", {SegmentId(1), 3, 1.0f}, 3},
      {"larger_doc_stays", {SegmentId(1), 9, 1.0f}, 5},
      {"smaller_segment_replaces", {SegmentId(0), 9, 1.0f}, 9},
      {"greater_score_replaces", {SegmentId(7), 9, 1.5f}, 9},
      {"nan_never_replaces", {SegmentId(0), 0, kNaN}, 5},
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
  TopDocsCollector none(0);
  TopDocsCollector some(2);
  some.offer(1, SegmentId(0), 3.0f);
  none.merge(std::move(some));
  EXPECT_EQ(none.size(), 0u);
}

TEST(TopDocsCollector, MergeRanksNaNAfterEveryNumber) {
  struct Case {
    const char* name;
    uint64_t k;
    std::vector<ScoredDoc> into;
    std::vector<ScoredDoc> other;
    std::vector<ScoredDoc> kept;  // best first
  };
  const Case cases[] = {
      {"number_displaces_nan_top",
       1,
       {{SegmentId(0), 1, kNaN}},
       {{SegmentId(3), 5, -2.0f}},
       {{SegmentId(3), 5, -2.0f}}},
      {"nan_stays_out_of_full_heap_of_numbers",
       2,
       {{SegmentId(1), 4, 0.5f}, {SegmentId(1), 6, 0.25f}},
       {{SegmentId(0), 0, kNaN}, {SegmentId(0), 1, kNaN}},
       {{SegmentId(1), 4, 0.5f}, {SegmentId(1), 6, 0.25f}}},
      {"nan_ties_keep_the_smaller_key",
       1,
       {{SegmentId(1), 5, kNaN}},
       {{SegmentId(1), 3, kNaN}},
       {{SegmentId(1), 3, kNaN}}},
      {"nan_ties_reject_the_larger_key",
       1,
       {{SegmentId(1), 5, kNaN}},
       {{SegmentId(1), 9, kNaN}},
       {{SegmentId(1), 5, kNaN}}},
      {"numbers_of_both_sides_displace_nans",
       3,
       {{SegmentId(0), 1, 3.0f}, {SegmentId(0), 2, kNaN}},
       {{SegmentId(1), 4, 1.0f}, {SegmentId(1), 0, kNaN}, {SegmentId(1), 7, 1.0f}},
       {{SegmentId(0), 1, 3.0f}, {SegmentId(1), 4, 1.0f}, {SegmentId(1), 7, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(swapped ? "merged the other way" : "merged as listed");
      TopDocsCollector into(c.k);
      TopDocsCollector other(c.k);
      for (const ScoredDoc& e : swapped ? c.other : c.into) into.offer(e.doc, e.segment, e.score);
      for (const ScoredDoc& e : swapped ? c.into : c.other) other.offer(e.doc, e.segment, e.score);
      into.merge(std::move(other));
      EXPECT_EQ(seen(into.into_sorted()), seen(c.kept));
    }
  }
}

// Each segment offers its documents in ascending order; every collector then
// holds its segment's k best (score descending with NaN last, document
// ascending), and the merge of all of them, in any order, holds the k best
// overall.
TEST(TopDocsCollector, MergedResultIsTheKBestWhateverTheMergeOrder) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (uint64_t k : {1u, 3u, 10u, 50u}) {
      SCOPED_TRACE(std::to_string(seed) + " k " + std::to_string(k));
      std::vector<ScoredDoc> all;
      std::vector<std::vector<ScoredDoc>> segments(1 + rng() % 5);
      for (size_t s = 0; s < segments.size(); ++s) {
        const size_t n = rng() % 80;
        for (DocId d = 0; d < n; ++d) {
          // Few distinct scores, so ties across segments are common; one
          // value in seven is NaN.
          const uint64_t r = rng() % 7;
          const float score = r == 6 ? kNaN : static_cast<float>(r) / 2.0f;
          const ScoredDoc e{SegmentId(s * 3 % 7), d, score};
          segments[s].push_back(e);
          all.push_back(e);
        }
      }
      std::sort(all.begin(), all.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
        if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(b.score);
        if (a.score != b.score && !std::isnan(a.score)) return a.score > b.score;
        return std::pair(a.segment, a.doc) < std::pair(b.segment, b.doc);
      });
      if (all.size() > k) all.resize(k);
      for (int order = 0; order < 4; ++order) {
        std::vector<size_t> visit(segments.size());
        for (size_t i = 0; i < visit.size(); ++i) visit[i] = i;
        std::shuffle(visit.begin(), visit.end(), rng);
        TopDocsCollector merged(k);
        for (size_t s : visit) {
          TopDocsCollector one(k, segments[s].size());
          for (const ScoredDoc& e : segments[s]) one.offer(e.doc, e.segment, e.score);
          merged.merge(std::move(one));
        }
        EXPECT_EQ(seen(merged.into_sorted()), seen(all));
      }
    }
  }
}

TEST(TopDocsCollector, HugeKReservesOnlyWhatTheSegmentCanFill) {
  // k + 1 would wrap; a reservation of k entries could never be honoured.
  TopDocsCollector top(std::numeric_limits<uint64_t>::max(), 4);
  for (DocId d = 0; d < 4; ++d) EXPECT_EQ(top.offer(d, SegmentId(0), 1.0f), -kInf);
  EXPECT_EQ(top.size(), 4u);
  EXPECT_FALSE(top.full());
  EXPECT_EQ(top.min_competitive_score(), 0.0f);
  TopDocsCollector unbounded(std::numeric_limits<uint64_t>::max());
  unbounded.offer(0, SegmentId(0), 2.0f);
  EXPECT_EQ(unbounded.size(), 1u);
}

}  // namespace
}  // namespace kest::scoring
