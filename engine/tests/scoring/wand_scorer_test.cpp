#include "scoring/wand_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "list_scorer.h"
#include "posting_lists.h"
#include "scoring/choices.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"
#include "printers.h"
#include "support/test_support.h"

namespace kest::scoring {
namespace {

using testing::Hit;
using testing::ListScorer;
using testing::PostingList;

struct Combine {
  const char* name;
  WandMode mode;
  float tie;
};
const Combine kCombines[] = {
    {"sum", WandMode::Sum, 0.0f},
    {"dis_max_0.3", WandMode::DisMax, 0.3f},
    {"dis_max_0.5", WandMode::DisMax, 0.5f},
};

// Every document matched by at least msm lists, its scores taken in ascending
// order of the lists' max_score (stable). dis_max: the first score is the
// best so far, and each later one either replaces it (the old best joins the
// rest) or joins the rest.
std::vector<Hit> brute_force(const std::vector<PostingList>& lists, size_t block_size,
                             const Combine& c, uint64_t msm) {
  std::vector<std::pair<float, size_t>> order;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].empty()) continue;
    order.emplace_back(ListScorer(lists[i], block_size).max_score(), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<DocId, std::vector<float>> per_doc;
  for (const auto& [bound, i] : order) {
    for (const auto& p : lists[i]) per_doc[p.doc].push_back(p.score);
  }
  std::vector<Hit> out;
  for (const auto& [doc, scores] : per_doc) {
    if (scores.size() < msm) continue;
    float sum = 0.0f, best = scores[0], rest = 0.0f;
    sum += scores[0];
    for (size_t i = 1; i < scores.size(); ++i) {
      const float s = scores[i];
      sum += s;
      if (s > best) {
        rest += best;
        best = s;
      } else {
        rest += s;
      }
    }
    out.push_back({doc, c.mode == WandMode::Sum ? sum : best + c.tie * rest});
  }
  return out;
}

std::vector<PostingList> random_lists(std::mt19937_64& rng, bool arbitrary_floats) {
  const size_t count = 2 + rng() % 4;
  const DocId universe = 50 + static_cast<DocId>(rng() % 3000);
  std::vector<PostingList> lists;
  for (size_t i = 0; i < count; ++i) {
    const double density = std::uniform_real_distribution<double>(0.005, 0.5)(rng);
    // Scores from -2 to 8, zero included; now and then a list of one value.
    const int lo = rng() % 3 == 0 ? -16 : 0;
    const int hi = rng() % 5 == 0 ? lo : 64;
    PostingList l = testing::random_list(rng, universe, density, lo, hi);
    if (arbitrary_floats) {
      std::uniform_real_distribution<float> any(-1.0f, 6.0f);
      for (auto& p : l) p.score = any(rng);
    }
    lists.push_back(std::move(l));
  }
  if (rng() % 8 == 0) lists.push_back({});
  return lists;
}

const size_t kBlockSizes[] = {0, 1, 4};

// A hit whose score compares bit for bit: == would take -0.0 for 0.0, and a
// last-bit difference is what these tests look for.
struct ExactHit {
  DocId doc;
  uint32_t bits;
  bool operator==(const ExactHit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ExactHit& h) {
  return os << "{doc " << h.doc << ", " << std::setprecision(9) << std::bit_cast<float>(h.bits)
            << " (0x" << std::hex << h.bits << std::dec << ")}";
}

std::vector<ExactHit> exact(const std::vector<Hit>& hits) {
  std::vector<ExactHit> out;
  for (const Hit& h : hits) out.push_back({h.doc, std::bit_cast<uint32_t>(h.score)});
  return out;
}

// Lists of arbitrary (not dyadic) scores, so that any change in the order or
// grouping of the additions shows in the last bit. Each list has its own
// scale, so their max_scores differ and a minimum makes some non-essential;
// dense enough that many documents are matched by three lists or more.
std::vector<PostingList> arbitrary_score_lists(std::mt19937_64& rng) {
  const size_t count = 2 + rng() % 5;
  const DocId universe = 100 + static_cast<DocId>(rng() % 1000);
  std::vector<PostingList> lists;
  for (size_t i = 0; i < count; ++i) {
    const double density = std::uniform_real_distribution<double>(0.05, 0.7)(rng);
    const float scale = std::uniform_real_distribution<float>(0.25f, 8.0f)(rng);
    const float low = rng() % 4 == 0 ? -0.5f * scale : 0.01f;
    std::uniform_real_distribution<float> any(low, scale);
    PostingList l = testing::random_list(rng, universe, density, 0, 0);
    for (auto& p : l) p.score = any(rng);
    lists.push_back(std::move(l));
  }
  return lists;
}

TEST(WANDScorer, WithoutMinimumYieldsEveryMatchWithItsExactScore) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
      const auto lists = random_lists(rng, round % 2 == 1);
      for (const Combine& c : kCombines) {
        for (uint64_t msm = 1; msm <= 3; ++msm) {
          for (size_t block : kBlockSizes) {
            SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " + c.name +
                         " msm " + std::to_string(msm) + " block " + std::to_string(block));
            auto wand = WANDScorer::with_params(testing::make_scorers(lists, block), c.mode, msm, c.tie);
            EXPECT_EQ(testing::drain(*wand), brute_force(lists, block, c, msm));
          }
        }
      }
    }
  }
}

TEST(WANDScorer, AdvanceLandsOnTheFirstHitAtOrAfterTheTarget) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    const auto lists = random_lists(rng, false);
    for (const Combine& c : kCombines) {
      SCOPED_TRACE(std::to_string(seed) + " " + c.name);
      const auto expected = brute_force(lists, 4, c, 1);
      auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), c.mode, 1, c.tie);
      size_t pos = 0;
      while (pos < expected.size()) {
        const DocId target = expected[pos].doc + static_cast<DocId>(rng() % 60);
        while (pos < expected.size() && expected[pos].doc < target) ++pos;
        const DocId want = pos < expected.size() ? expected[pos].doc : kNoMoreDocs;
        ASSERT_EQ(wand->advance(target), want);
        if (want != kNoMoreDocs) {
          ASSERT_EQ(wand->score(), expected[pos].score);
        }
        // A target at or below the current document does not move it.
        ASSERT_EQ(wand->advance(target > 5 ? target - 5 : 0), want);
      }
      EXPECT_EQ(wand->next(), kNoMoreDocs);
    }
  }
}

// A minimum set once: every yielded document is a real hit with its exact
// score, and no hit that reaches the minimum is skipped. Odd rounds use
// arbitrary scores, where any change in the order of the additions, or a
// bound that rounds below a score, shows.
TEST(WANDScorer, FixedMinimumSkipsOnlyDocumentsThatCannotReachIt) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
      const auto lists = random_lists(rng, round % 2 == 1);
      for (const Combine& c : kCombines) {
        for (uint64_t msm = 1; msm <= 3; ++msm) {
          for (size_t block : kBlockSizes) {
            SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " + c.name +
                         " msm " + std::to_string(msm) + " block " + std::to_string(block));
            const auto expected = brute_force(lists, block, c, msm);
            std::vector<float> scores;
            for (const Hit& h : expected) scores.push_back(h.score);
            std::sort(scores.begin(), scores.end());
            const float min = scores.empty() ? 1.0f : std::max(0.125f, scores[scores.size() * 3 / 4]);
            auto wand = WANDScorer::with_params(testing::make_scorers(lists, block), c.mode, msm, c.tie);
            const DocId first = wand->doc_id();
            wand->set_min_competitive_score(min);
            std::map<DocId, float> got;
            for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) got[d] = wand->score();
            std::map<DocId, float> truth;
            for (const Hit& h : expected) truth[h.doc] = h.score;
            for (const auto& [doc, score] : got) {
              ASSERT_TRUE(truth.count(doc)) << doc;
              EXPECT_EQ(score, truth[doc]) << doc;
            }
            for (const Hit& h : expected) {
              if (h.score >= min && h.doc > first && first != kNoMoreDocs) {
                EXPECT_TRUE(got.count(h.doc)) << "competitive hit skipped: " << h;
              }
            }
          }
        }
      }
    }
  }
}

// The scorer loop of a search: offer every hit and raise the scorer's minimum
// with the collector's. The top k must be those of exhaustive scoring, scores
// and tie order included (odd rounds use arbitrary scores).
TEST(WANDScorer, TopKWithRisingMinimumEqualsExhaustiveTopK) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
      const auto lists = random_lists(rng, round % 2 == 1);
      for (const Combine& c : kCombines) {
        for (uint64_t msm = 1; msm <= 3; ++msm) {
          for (uint64_t k : {1u, 4u, 25u}) {
            SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " + c.name +
                         " msm " + std::to_string(msm) + " k " + std::to_string(k));
            auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), c.mode, msm, c.tie);
            TopDocsCollector top(k);
            float published = 0.0f;
            for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
              top.offer(d, SegmentId(1), wand->score());
              const float min = top.min_competitive_score();
              if (min > published) {
                published = min;
                wand->set_min_competitive_score(min);
              }
            }
            TopDocsCollector truth(k);
            for (const Hit& h : brute_force(lists, 4, c, msm)) truth.offer(h.doc, SegmentId(1), h.score);
            EXPECT_EQ(top.into_sorted(), truth.into_sorted());
          }
        }
      }
    }
  }
}

TEST(WANDScorer, PruningLeavesLowScoringClausesMostlyUnscored) {
  // A dense clause of low scores and a sparse one of high scores: once the
  // collector holds a high score, the dense clause is only consulted on the
  // sparse clause's documents.
  PostingList dense, sparse;
  for (DocId d = 0; d < 20000; ++d) dense.push_back({d, 0.125f});
  for (DocId d = 0; d < 20000; d += 500) sparse.push_back({d, 10.0f});
  uint64_t dense_calls = 0;
  std::vector<std::unique_ptr<Scorer>> scorers;
  scorers.push_back(std::make_unique<ListScorer>(dense, 8, &dense_calls));
  scorers.push_back(std::make_unique<ListScorer>(sparse, 8));
  auto wand = WANDScorer::with_params(std::move(scorers), WandMode::Sum, 1, 0.0f);
  TopDocsCollector top(1);
  for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
    top.offer(d, SegmentId(0), wand->score());
    if (top.full()) wand->set_min_competitive_score(top.min_competitive_score());
  }
  EXPECT_EQ(top.top().doc, 0u);
  EXPECT_EQ(top.top().score, 10.125f);
  EXPECT_LT(dense_calls, 100u);
}

TEST(WANDScorer, EdgeCases) {
  using Lists = std::vector<PostingList>;
  {
    SCOPED_TRACE("exhausted sub-scorers are dropped; all exhausted: exhausted at once");
    auto wand = WANDScorer::with_params(testing::make_scorers(Lists{{}, {}}, 4), WandMode::Sum, 1, 0);
    EXPECT_EQ(wand->doc_id(), kNoMoreDocs);
    EXPECT_EQ(wand->next(), kNoMoreDocs);
    EXPECT_EQ(wand->max_score(), 0.0f);
  }
  {
    SCOPED_TRACE("minimum_should_match 2 of 3: single matches never yielded");
    const Lists lists = {{{1, 9.0f}, {2, 1.0f}}, {{2, 1.0f}, {3, 1.0f}}, {{3, 1.0f}, {4, 50.0f}}};
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), WandMode::Sum, 2, 0);
    EXPECT_EQ(testing::drain(*wand), (std::vector<Hit>{{2, 2.0f}, {3, 2.0f}}));
  }
  {
    SCOPED_TRACE("matches scoring zero or less are still yielded");
    const Lists lists = {{{1, 0.0f}, {5, -1.0f}}, {{1, 0.0f}, {6, 0.0f}}};
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), WandMode::Sum, 1, 0);
    EXPECT_EQ(testing::drain(*wand), (std::vector<Hit>{{1, 0.0f}, {5, -1.0f}, {6, 0.0f}}));
  }
  {
    SCOPED_TRACE("a minimum above every prefix bound ends the scorer; a lower one changes nothing");
    const Lists lists = {{{1, 1.0f}, {7, 2.0f}}, {{1, 3.0f}, {9, 1.0f}}};
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), WandMode::Sum, 1, 0);
    EXPECT_EQ(wand->doc_id(), 1u);
    EXPECT_EQ(wand->score(), 4.0f);
    wand->set_min_competitive_score(5.5f);
    EXPECT_EQ(wand->next(), kNoMoreDocs);
    wand->set_min_competitive_score(0.5f);
    EXPECT_EQ(wand->next(), kNoMoreDocs);
  }
  {
    SCOPED_TRACE("dis_max: best plus tie_breaker times the rest");
    const Lists lists = {{{4, 2.0f}}, {{4, 1.0f}}};
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 4), WandMode::DisMax, 1, 0.3f);
    EXPECT_EQ(wand->score(), 2.0f + 0.3f * 1.0f);
  }
  {
    SCOPED_TRACE("a clause with negative scores does not hide a competitive document");
    // Counting the negative clause's bound into the prefix sum would make both
    // clauses non-essential under a minimum of 1.5 and lose document 4.
    const Lists lists = {{{1, -1.0f}, {2, -3.0f}}, {{2, 2.0f}, {4, 2.0f}}};
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 1), WandMode::Sum, 1, 0);
    EXPECT_EQ(wand->doc_id(), 1u);
    wand->set_min_competitive_score(1.5f);
    std::vector<Hit> rest;
    for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) rest.push_back({d, wand->score()});
    EXPECT_EQ(rest, (std::vector<Hit>{{1, -1.0f}, {2, -1.0f}, {4, 2.0f}}));
  }
  {
    SCOPED_TRACE("a sum bound does not round below the score of a document at the minimum");
    // Under a minimum of document 1's score only the first list is
    // non-essential. Its block bound added after the essential scores,
    // (1.692 + 2.139) + 0.602, rounds below the score (0.602 + 1.692) + 2.139.
    const Lists lists = {{{1, 0.602f}},
                         {{1, 1.692f}, {5, 9.0f}},
                         {{0, 1.0f}, {1, 2.139f}, {6, 10.0f}}};
    const float doc1 = (0.602f + 1.692f) + 2.139f;
    ASSERT_LT((1.692f + 2.139f) + 0.602f, doc1);
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 1), WandMode::Sum, 1, 0);
    EXPECT_EQ(wand->doc_id(), 0u);
    wand->set_min_competitive_score(doc1);
    std::vector<Hit> rest;
    while (wand->next() != kNoMoreDocs) rest.push_back({wand->doc_id(), wand->score()});
    EXPECT_EQ(exact(rest), exact({{1, doc1}, {5, 9.0f}, {6, 10.0f}}));
  }
  {
    SCOPED_TRACE("bounds combine the sub-scorers'");
    const Lists lists = {{{1, 1.0f}, {2, 3.0f}}, {{1, 2.0f}}};
    auto sum = WANDScorer::with_params(testing::make_scorers(lists, 1), WandMode::Sum, 1, 0);
    EXPECT_EQ(sum->max_score(), 5.0f);
    EXPECT_EQ(sum->max_score_within(0, 2), 3.0f);
    EXPECT_EQ(sum->block_end_at(0), 1u);
    EXPECT_EQ(sum->block_end_at(2), 2u);
    // dis_max: the combination of the bounds, and a few last bits more for
    // the rounding of the score's own additions.
    auto dis = WANDScorer::with_params(testing::make_scorers(lists, 1), WandMode::DisMax, 1, 0.5f);
    EXPECT_GE(dis->max_score(), 3.0f + 0.5f * 2.0f);
    EXPECT_LE(dis->max_score(), 4.0f * (1.0f + 0x1p-19f));
    EXPECT_GE(dis->max_score_within(0, 2), 2.0f + 0.5f * 1.0f);
    EXPECT_LE(dis->max_score_within(0, 2), 2.5f * (1.0f + 0x1p-19f));
  }
}

// A bound is never below a score the scorer yields, and never NaN (which
// reads as below every minimum, so that a conjunction above skipped every
// block): over sub-scorers that tell nothing (their bounds add up to
// infinity) and over WANDs within WANDs, for tie_breakers of 0, 1 and more.
TEST(WANDScorer, BoundsAreNeverBelowAScore) {
  struct Shape {
    const char* name;
    WandMode inner;
    float inner_tie;
    WandMode outer;
    float outer_tie;
    size_t block;
  };
  const Shape shapes[] = {
      {"dis_max 0 over sum, no bounds", WandMode::Sum, 0.0f, WandMode::DisMax, 0.0f, 0},
      {"dis_max 1 over dis_max 1, no bounds", WandMode::DisMax, 1.0f, WandMode::DisMax, 1.0f, 0},
      {"dis_max 0.3 over dis_max 0, no bounds", WandMode::DisMax, 0.0f, WandMode::DisMax, 0.3f, 0},
      {"sum over dis_max 0, no bounds", WandMode::DisMax, 0.0f, WandMode::Sum, 0.0f, 0},
      {"dis_max 1.5 over sum, blocks", WandMode::Sum, 0.0f, WandMode::DisMax, 1.5f, 4},
      {"dis_max 0 over dis_max 0.3, blocks", WandMode::DisMax, 0.3f, WandMode::DisMax, 0.0f, 1},
  };
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 4; ++round) {
      const auto lists = random_lists(rng, round % 2 == 1);
      for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " + shape.name);
        // The inner WAND over every list but the last, the outer over it and
        // the last list.
        const auto make = [&] {
          const std::vector<PostingList> inner_lists(lists.begin(), lists.end() - 1);
          std::vector<std::unique_ptr<Scorer>> outer;
          outer.push_back(WANDScorer::with_params(testing::make_scorers(inner_lists, shape.block),
                                                  shape.inner, 1, shape.inner_tie));
          outer.push_back(std::make_unique<ListScorer>(lists.back(), shape.block));
          return WANDScorer::with_params(std::move(outer), shape.outer, 1, shape.outer_tie);
        };
        auto all = make();
        const std::vector<Hit> hits = testing::drain(*all);
        auto probe = make();
        const float overall = probe->max_score();
        for (const Hit& h : hits) {
          ASSERT_TRUE(overall >= h.score) << overall << " below " << h;
          ASSERT_EQ(probe->advance(h.doc), h.doc);
          const DocId end = probe->block_end_at(h.doc);
          const float within =
              probe->max_score_within(h.doc, end == kNoMoreDocs ? kNoMoreDocs : end + 1);
          ASSERT_TRUE(within >= h.score) << within << " below " << h;
        }
      }
    }
  }
}

// A document's dis_max score is its best sub-score plus tie_breaker times the
// others, even when every sub-score is negative (a negative boost): the best
// is the largest sub-score, not 0.
TEST(WANDScorer, DisMaxOverNegativeScoresEqualsBruteForce) {
  using Lists = std::vector<PostingList>;
  struct Case {
    const char* name;
    Lists lists;
    float tie;
    std::vector<Hit> want;
  };
  const Case cases[] = {
      {"one clause", {{{1, -2.0f}, {3, 0.5f}}}, 0.3f, {{1, -2.0f}, {3, 0.5f}}},
      {"two negative scores", {{{4, -1.0f}}, {{4, -3.0f}}}, 0.5f, {{4, -1.0f + 0.5f * -3.0f}}},
      {"tie_breaker 0", {{{4, -3.0f}}, {{4, -1.0f}}}, 0.0f, {{4, -1.0f}}},
      {"negative tie_breaker", {{{4, -1.0f}}, {{4, -3.0f}}}, -0.5f, {{4, -1.0f + -0.5f * -3.0f}}},
      {"mixed signs",
       {{{2, -1.0f}, {3, -0.5f}}, {{2, 1.0f}, {3, -2.0f}}},
       0.3f,
       {{2, 1.0f + 0.3f * -1.0f}, {3, -0.5f + 0.3f * -2.0f}}},
      {"best found last",
       {{{5, -4.0f}}, {{5, -3.0f}}, {{5, -0.25f}}},
       0.7f,
       {{5, -0.25f + 0.7f * (-4.0f + -3.0f)}}},
  };
  for (const Case& c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      auto wand =
          WANDScorer::with_params(testing::make_scorers(c.lists, block), WandMode::DisMax, 1, c.tie);
      EXPECT_EQ(exact(testing::drain(*wand)), exact(c.want));
    }
  }
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
      // Scores from -4 to 1 (eighths) or arbitrary ones from -3 to 0.5.
      Lists lists;
      const size_t count = 1 + rng() % 5;
      for (size_t i = 0; i < count; ++i) {
        const double density = std::uniform_real_distribution<double>(0.02, 0.6)(rng);
        PostingList l = testing::random_list(rng, 400, density, -32, rng() % 2 == 0 ? -1 : 8);
        if (round % 2 == 1) {
          std::uniform_real_distribution<float> any(-3.0f, 0.5f);
          for (auto& p : l) p.score = any(rng);
        }
        lists.push_back(std::move(l));
      }
      for (float tie : {0.0f, 0.1f, 0.3f, 0.7f, 1.0f, -0.5f}) {
        const Combine c{"dis_max", WandMode::DisMax, tie};
        for (uint64_t msm = 1; msm <= 2; ++msm) {
          for (size_t block : kBlockSizes) {
            SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " tie " +
                         std::to_string(tie) + " msm " + std::to_string(msm) + " block " +
                         std::to_string(block));
            auto wand = WANDScorer::with_params(testing::make_scorers(lists, block),
                                                WandMode::DisMax, msm, tie);
            EXPECT_EQ(exact(testing::drain(*wand)), exact(brute_force(lists, block, c, msm)));
          }
        }
      }
    }
  }
}

// Whether a minimum competitive score is set, and when, must not change the
// score of any document the scorer yields, down to the last bit: the top k of
// a pruned search and of exhaustive scoring are then the same documents with
// the same scores and the same tie order.
TEST(WANDScorer, ScoresAreBitIdenticalWithAndWithoutMinimum) {
  const Combine combines[] = {
      {"sum", WandMode::Sum, 0.0f},
      {"dis_max_0.1", WandMode::DisMax, 0.1f},
      {"dis_max_0.3", WandMode::DisMax, 0.3f},
      {"dis_max_0.7", WandMode::DisMax, 0.7f},
  };
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 4; ++round) {
      const auto lists = arbitrary_score_lists(rng);
      for (const Combine& c : combines) {
        for (uint64_t msm = 1; msm <= 3; ++msm) {
          for (size_t block : {1u, 4u, 16u}) {
            SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " + c.name +
                         " msm " + std::to_string(msm) + " block " + std::to_string(block));
            auto unpruned = WANDScorer::with_params(testing::make_scorers(lists, block), c.mode,
                                                    msm, c.tie);
            const std::vector<Hit> all = testing::drain(*unpruned);
            ASSERT_EQ(exact(all), exact(brute_force(lists, block, c, msm)));
            std::map<DocId, uint32_t> truth;
            for (const ExactHit& h : exact(all)) truth[h.doc] = h.bits;
            // The hits a pruned run yielded, with their unpruned scores.
            auto unpruned_scores = [&](const std::vector<ExactHit>& got) {
              std::vector<ExactHit> out;
              for (const ExactHit& h : got) {
                const auto it = truth.find(h.doc);
                out.push_back({h.doc, it == truth.end() ? ~h.bits : it->second});
              }
              return out;
            };
            std::vector<float> sorted;
            for (const Hit& h : all) sorted.push_back(h.score);
            std::sort(sorted.begin(), sorted.end());

            // A minimum set after the first hit, at several heights.
            for (double quantile : {0.3, 0.6, 0.9}) {
              const float min = sorted.empty()
                                    ? 1.0f
                                    : std::max(0.01f, sorted[static_cast<size_t>(
                                                          quantile * static_cast<double>(
                                                                         sorted.size() - 1))]);
              auto wand = WANDScorer::with_params(testing::make_scorers(lists, block), c.mode,
                                                  msm, c.tie);
              wand->set_min_competitive_score(min);
              std::vector<Hit> got;
              for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
                got.push_back({d, wand->score()});
              }
              EXPECT_EQ(exact(got), unpruned_scores(exact(got))) << "minimum " << min;
            }

            // The minimum rising with a top-k collector's.
            for (uint64_t k : {1u, 5u, 40u}) {
              auto wand = WANDScorer::with_params(testing::make_scorers(lists, block), c.mode,
                                                  msm, c.tie);
              TopDocsCollector top(k);
              float published = 0.0f;
              std::vector<Hit> got;
              for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
                got.push_back({d, wand->score()});
                top.offer(d, SegmentId(1), wand->score());
                if (top.min_competitive_score() > published) {
                  published = top.min_competitive_score();
                  wand->set_min_competitive_score(published);
                }
              }
              EXPECT_EQ(exact(got), unpruned_scores(exact(got))) << "top " << k;
              TopDocsCollector exhaustive(k);
              for (const Hit& h : all) exhaustive.offer(h.doc, SegmentId(1), h.score);
              EXPECT_EQ(top.into_sorted(), exhaustive.into_sorted()) << "top " << k;
            }
          }
        }
      }
    }
  }
}

// BM25 term scorers with their real block bounds: pruning by the collector's
// minimum must leave the top k of exhaustive scoring, scores compared exactly,
// over three terms as over two.
TEST(WANDScorer, OverBm25TermScorersPruningKeepsTheExhaustiveTopK) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    const DocId docs = 20000;
    std::vector<uint8_t> norms(docs);
    for (auto& b : norms) b = static_cast<uint8_t>(1 + rng() % 80);
    struct Term {
      std::vector<uint8_t> list;
      Bm25Weight weight;
    };
    std::vector<Term> terms;
    for (double density : {0.3, 0.02, 0.004}) {
      std::vector<testing::TestPosting> postings;
      for (DocId d = 0; d < docs; ++d) {
        if (std::bernoulli_distribution(density)(rng)) {
          postings.push_back({d, 1 + static_cast<uint32_t>(rng() % (rng() % 8 == 0 ? 30 : 3))});
        }
      }
      Term t;
      t.list = rng() % 2 == 0 ? testing::encode_positions(postings, norms)
                              : testing::encode_block_max(postings);
      t.weight = Bm25Weight::for_term(docs, static_cast<uint32_t>(postings.size()), 40.0f);
      terms.push_back(std::move(t));
    }
    auto scorer = [&](size_t i) -> std::unique_ptr<Scorer> {
      const Term& t = terms[i];
      return std::make_unique<Bm25Scorer>(t.weight, PostingCursor::open(t.list), norms,
                                          t.weight.block_bounds(t.list, norms));
    };
    const std::vector<std::vector<size_t>> term_sets = {{0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<size_t>& set : term_sets) {
      for (uint64_t msm : {1u, 2u}) {
        for (uint64_t k : {1u, 10u, 100u}) {
          std::string names;
          for (size_t i : set) names += " " + std::to_string(i);
          SCOPED_TRACE(std::to_string(seed) + " terms" + names + " msm " + std::to_string(msm) +
                       " k " + std::to_string(k));
          TopDocsCollector pruned(k), exhaustive(k);
          for (int prune = 0; prune < 2; ++prune) {
            std::vector<std::unique_ptr<Scorer>> subs;
            for (size_t i : set) subs.push_back(scorer(i));
            auto wand = WANDScorer::with_params(std::move(subs), WandMode::Sum, msm, 0.0f);
            TopDocsCollector& top = prune == 1 ? pruned : exhaustive;
            float published = 0.0f;
            for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
              top.offer(d, SegmentId(0), wand->score());
              if (prune == 1 && top.min_competitive_score() > published) {
                published = top.min_competitive_score();
                wand->set_min_competitive_score(published);
              }
            }
          }
          EXPECT_EQ(pruned.into_sorted(), exhaustive.into_sorted());
        }
      }
    }
  }
}

// A dis_max bound as the scorer forms it: over bounds (each at least 0)
// taken in order, the largest and the others added up as the largest moves
// on; a candidate's bound joins the non-essential part and the essential one
// so. Its value: the largest plus tie times the others, plus (n + 3) units of
// 2^-22 of it for n sub-scorers; infinite under a negative tie.
struct ModelDisMaxBound {
  float best = 0.0f, rest = 0.0f;

  explicit ModelDisMaxBound(const std::vector<float>& bounds) {
    for (const float b : bounds) {
      if (b > best) {
        rest += best;
        best = b;
      } else {
        rest += b;
      }
    }
  }
  ModelDisMaxBound& join(const ModelDisMaxBound& other) {
    rest += std::min(best, other.best);
    best = std::max(best, other.best);
    rest += other.rest;
    return *this;
  }
  float value(float tie, size_t n) const {
    if (!(tie >= 0.0f) || !std::isfinite(tie)) return std::numeric_limits<float>::infinity();
    const float v = tie == 0.0f ? best : best + tie * rest;
    return v * (1.0f + static_cast<float>(n + 3) * 0x1p-22f);
  }
};

// The scorer's algorithm written plainly, every step a scan of all the
// sub-scorers: the model of which documents a wide WAND yields, with which
// score bits, as its minimum rises.
class LinearWand {
 public:
  LinearWand(std::vector<std::unique_ptr<Scorer>> scorers, const Combine& c, uint64_t msm)
      : c_(c), msm_(msm) {
    std::vector<std::pair<float, size_t>> order;
    for (size_t i = 0; i < scorers.size(); ++i) {
      if (scorers[i]->doc_id() != kNoMoreDocs) order.emplace_back(scorers[i]->max_score(), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    float running = 0.0f;
    std::vector<float> seen;
    for (const auto& [bound, i] : order) {
      s_.push_back(std::move(scorers[i]));
      docs_.push_back(s_.back()->doc_id());
      const float b = bound > 0.0f ? bound : 0.0f;
      seen.push_back(b);
      const float dis_max = ModelDisMaxBound(seen).value(c_.tie, order.size());
      prefix_.push_back(c_.mode == WandMode::Sum ? running + b : dis_max);
      running += b;
    }
    scores_.resize(s_.size());
    next();
  }

  DocId doc() const { return doc_; }
  float score() const { return score_; }
  void set_min(float x) {
    if (!(x > w_)) return;
    w_ = x;
    v_ = 0;
    while (v_ < prefix_.size() && prefix_[v_] < x) ++v_;
    valid_ = false;
    if (v_ >= s_.size()) doc_ = kNoMoreDocs;
  }
  void next() {
    const size_t n = s_.size();
    while (true) {
      DocId b = kNoMoreDocs;
      for (size_t i = v_; i < n; ++i) b = std::min(b, docs_[i]);
      if (v_ >= n || b == kNoMoreDocs) {
        doc_ = kNoMoreDocs;
        return;
      }
      uint64_t j = 0;
      for (size_t i = v_; i < n; ++i) {
        if (docs_[i] != b) continue;
        scores_[i] = s_[i]->score();
        ++j;
      }
      bool competitive = j + v_ >= msm_;
      bool consult = competitive && v_ > 0;
      if (competitive && w_ != 0.0f) {
        if (!valid_ || end_ < b) {
          end_ = kNoMoreDocs;
          for (size_t i = 0; i < v_; ++i) end_ = std::min(end_, s_[i]->block_end_at(b));
          bsum_ = 0.0f;
          bounds_.clear();
          for (size_t i = 0; i < v_; ++i) {
            float x = s_[i]->max_score_within(b, end_ == kNoMoreDocs ? kNoMoreDocs : end_ + 1);
            x = std::isnan(x) ? std::numeric_limits<float>::infinity() : std::max(x, 0.0f);
            bsum_ += x;
            bounds_.push_back(x);
          }
          valid_ = true;
        }
        float u = bsum_;
        if (c_.mode == WandMode::Sum) {
          for (size_t i = v_; i < n; ++i) u += docs_[i] == b ? scores_[i] : 0.0f;
        } else {
          std::vector<float> essential;
          for (size_t i = v_; i < n; ++i) {
            if (docs_[i] == b) essential.push_back(std::max(scores_[i], 0.0f));
          }
          u = ModelDisMaxBound(bounds_).join(ModelDisMaxBound(essential)).value(c_.tie, n);
        }
        if (u < w_) competitive = consult = false;
      }
      if (consult) {
        for (size_t i = 0; i < v_; ++i) {
          docs_[i] = s_[i]->advance(b);
          if (docs_[i] != b) continue;
          scores_[i] = s_[i]->score();
          ++j;
        }
      }
      const bool hit = competitive && j >= msm_;
      if (hit) {
        bool any = false;
        float total = 0.0f, top = 0.0f, rest = 0.0f;
        for (size_t i = 0; i < n; ++i) {
          if (docs_[i] != b) continue;
          const float x = scores_[i];
          total += x;
          if (!any) {
            top = x;
            any = true;
          } else if (x > top) {
            rest += top;
            top = x;
          } else {
            rest += x;
          }
        }
        score_ = c_.mode == WandMode::Sum ? total : top + c_.tie * rest;
      }
      for (size_t i = v_; i < n; ++i) {
        if (docs_[i] == b) docs_[i] = s_[i]->next();
      }
      if (hit) {
        doc_ = b;
        return;
      }
    }
  }

 private:
  Combine c_;
  uint64_t msm_;
  std::vector<std::unique_ptr<Scorer>> s_;
  std::vector<DocId> docs_;
  std::vector<float> scores_, prefix_;
  size_t v_ = 0;
  float w_ = 0.0f;
  bool valid_ = false;
  DocId end_ = 0;
  float bsum_ = 0.0f;
  std::vector<float> bounds_;  // of the non-essential sub-scorers, in order
  DocId doc_ = kNoMoreDocs;
  float score_ = 0.0f;
};

// n lists of `each` postings over a segment of a fixed size, with arbitrary
// scores on scales of their own, so that the bounds differ.
std::vector<PostingList> wide_lists(std::mt19937_64& rng, size_t n, size_t each, DocId universe) {
  std::vector<PostingList> lists;
  for (size_t i = 0; i < n; ++i) {
    std::vector<DocId> docs;
    for (size_t k = 0; k < each; ++k) docs.push_back(static_cast<DocId>(rng() % universe));
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    const float scale = std::uniform_real_distribution<float>(0.5f, 6.0f)(rng);
    std::uniform_real_distribution<float> any(0.01f, scale);
    PostingList l;
    for (DocId d : docs) l.push_back({d, any(rng)});
    lists.push_back(std::move(l));
  }
  return lists;
}

// A wide disjunction yields, under a top-k loop feeding back its rising
// minimum, the very documents and score bits of the plain algorithm, and
// without a minimum every match with its brute-force score.
TEST(WANDScorer, WideDisjunctionFollowsThePlainAlgorithm) {
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    std::mt19937_64 rng(seed);
    for (size_t n : {size_t{40}, size_t{300}}) {
      const DocId universe = 3000 + static_cast<DocId>(rng() % 5000);
      const auto lists = wide_lists(rng, n, 8 + rng() % 60, universe);
      for (const Combine& c : kCombines) {
        for (uint64_t msm : {uint64_t{1}, uint64_t{3}}) {
          SCOPED_TRACE(std::to_string(seed) + " n " + std::to_string(n) + " " + c.name + " msm " +
                       std::to_string(msm));
          const auto make = [&] {
            return WANDScorer::with_params(testing::make_scorers(lists, 4), c.mode, msm, c.tie);
          };
          auto free = make();
          ASSERT_EQ(exact(testing::drain(*free)), exact(brute_force(lists, 4, c, msm)));
          for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
            auto wand = make();
            LinearWand model(testing::make_scorers(lists, 4), c, msm);
            TopDocsCollector top(k);
            for (DocId d = wand->doc_id(); d != kNoMoreDocs || model.doc() != kNoMoreDocs;
                 d = wand->next(), model.next()) {
              const auto bits = [](DocId doc, float score) {
                return ExactHit{doc, std::bit_cast<uint32_t>(doc == kNoMoreDocs ? 0.0f : score)};
              };
              ASSERT_EQ(bits(d, wand->score()), bits(model.doc(), model.score()));
              top.offer(d, SegmentId(1), wand->score());
              const float m = top.min_competitive_score();
              wand->set_min_competitive_score(m);
              model.set_min(m);
            }
          }
        }
      }
    }
  }
}

// Whether a top-k loop passed a match over, as the scorer reports it,
// against the documents it produced and every match: a scorer that says it
// skipped nothing produced every match, and with one matching clause enough
// (every document of a clause is then a match) it says it skipped exactly
// when it produced fewer; with two, a candidate passed over may have
// matched one clause only, so a skip it reports need not be a match. Scanned and heap-kept clauses, sums and dis_max,
// pages smaller and larger than the matches, and lists whose every document
// scores alike (a full page that cannot pass one over).
TEST(WANDScorer, ReportsASkipExactlyWhenAMatchGoesUnproduced) {
  struct Case {
    std::string name;
    std::vector<PostingList> lists;
  };
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    std::vector<Case> cases;
    for (int round = 0; round < 4; ++round) {
      cases.push_back({"narrow " + std::to_string(round), random_lists(rng, round % 2 == 1)});
    }
    cases.push_back({"wide", wide_lists(rng, 20, 30 + rng() % 40, 2000)});
    // Every document in every list, each list scoring one value: all tie.
    for (size_t n : {size_t{2}, size_t{12}}) {
      std::vector<PostingList> tied(n);
      for (size_t i = 0; i < n; ++i) {
        for (DocId d = 0; d < 300; ++d) tied[i].push_back({d, 0.5f + static_cast<float>(i)});
      }
      cases.push_back({"tied " + std::to_string(n), std::move(tied)});
    }
    for (const Case& c : cases) {
      for (const Combine& combine : kCombines) {
        for (uint64_t msm : {uint64_t{1}, uint64_t{2}}) {
          const uint64_t matches = brute_force(c.lists, 4, combine, msm).size();
          for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{5000}}) {
            SCOPED_TRACE(std::to_string(seed) + " " + c.name + " " + combine.name + " msm " +
                         std::to_string(msm) + " k " + std::to_string(k));
            auto wand = WANDScorer::with_params(testing::make_scorers(c.lists, 4), combine.mode,
                                                msm, combine.tie);
            TopDocsCollector top(k);
            uint64_t produced = 0;
            float told = 0.0f;
            for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
              top.offer(d, SegmentId(1), wand->score());
              ++produced;
              const float m = top.min_competitive_score();
              if (m > told) {
                told = m;
                wand->set_min_competitive_score(m);
              }
            }
            if (!wand->skipped()) {
              EXPECT_EQ(produced, matches);
            } else if (msm == 1) {
              EXPECT_LT(produced, matches);
            }
            if (k >= matches || c.name.starts_with("tied")) {
              EXPECT_FALSE(wand->skipped());
            }
          }
        }
      }
    }
  }
}

// Each way a top-1 loop can pass a match over, alone, and a loop that
// passes none: documents of the low clauses between the candidates of the
// high one, after its last candidate, a candidate whose bound is below the
// minimum; and low clauses holding only the candidates. One low clause is
// scanned, nine are kept in heaps.
TEST(WANDScorer, ReportsEachWayOfSkippingAlone) {
  struct Case {
    const char* name;
    DocId low_step;   // the low clauses hold 0, step, 2 step, ... up to low_last
    DocId low_last;
    PostingList high;
    bool skipped;
  };
  PostingList tens;
  for (DocId d = 0; d <= 50; d += 10) tens.push_back({d, 5.0f});
  PostingList below = tens;
  below.push_back({60, 1.0f});
  const Case cases[] = {
      {"between candidates", 1, 50, tens, true},
      {"after the last candidate", 10, 100, tens, true},
      {"a candidate below the minimum", 10, 50, below, true},
      {"only the candidates", 10, 50, tens, false},
  };
  for (const Case& c : cases) {
    for (size_t lows : {size_t{1}, size_t{9}}) {
      SCOPED_TRACE(std::string(c.name) + ", low clauses " + std::to_string(lows));
      std::vector<PostingList> lists;
      for (size_t i = 0; i < lows; ++i) {
        PostingList low;
        for (DocId d = 0; d <= c.low_last; d += c.low_step) low.push_back({d, 1.0f});
        lists.push_back(std::move(low));
      }
      lists.push_back(c.high);
      const uint64_t matches = brute_force(lists, 1, kCombines[0], 1).size();
      auto wand = WANDScorer::with_params(testing::make_scorers(lists, 1), WandMode::Sum, 1, 0.0f);
      TopDocsCollector top(1);
      uint64_t produced = 0;
      for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
        top.offer(d, SegmentId(1), wand->score());
        ++produced;
        wand->set_min_competitive_score(top.min_competitive_score());
      }
      EXPECT_EQ(wand->skipped(), c.skipped);
      EXPECT_EQ(produced < matches, c.skipped);
    }
  }
}

// The work of a top-10 loop over n clauses of 24 postings each, in one
// segment: a step may cost log n per sub-scorer it touches, never a look at
// every sub-scorer, so from 64 to 2048 clauses the steps per clause grow by
// no more than a constant times log n.
TEST(WANDScorer, WorkGrowsNoFasterThanNLogN) {
  std::mt19937_64 rng(11);
  std::vector<double> per_n_log_n;
  for (size_t n : {size_t{64}, size_t{512}, size_t{2048}}) {
    const auto lists = wide_lists(rng, n, 24, DocId{1} << 18);
    auto wand = WANDScorer::with_params(testing::make_scorers(lists, 16), WandMode::Sum, 1, 0.0f);
    TopDocsCollector top(10);
    for (DocId d = wand->doc_id(); d != kNoMoreDocs; d = wand->next()) {
      top.offer(d, SegmentId(1), wand->score());
      wand->set_min_competitive_score(top.min_competitive_score());
    }
    per_n_log_n.push_back(static_cast<double>(wand->test_steps()) /
                          (static_cast<double>(n) * std::log2(static_cast<double>(n))));
  }
  EXPECT_LE(per_n_log_n[1], 4 * per_n_log_n[0]);
  EXPECT_LE(per_n_log_n[2], 4 * per_n_log_n[0]);
}

// A disjunction of disjunctions, as a multi_match (a dis_max of one sum of
// terms per field) or a bool of nested bools with minimum_should_match
// builds it. Arbitrary scores, each list its own scale, some lists negative.
struct NestedWands {
  Combine outer;
  uint64_t outer_msm;
  struct Child {
    Combine combine;
    uint64_t msm;
    std::vector<PostingList> lists;
  };
  std::vector<Child> children;
};

std::unique_ptr<Scorer> build_nested_wands(const NestedWands& t, uint64_t* calls) {
  std::vector<std::unique_ptr<Scorer>> children;
  for (const NestedWands::Child& c : t.children) {
    auto inner = testing::make_scorers(c.lists, 4, calls);
    std::erase_if(inner, [](const auto& s) { return s->doc_id() == kNoMoreDocs; });
    if (inner.empty()) continue;
    children.push_back(WANDScorer::with_params(std::move(inner), c.combine.mode, c.msm,
                                               c.combine.tie));
  }
  if (children.empty()) return nullptr;
  return WANDScorer::with_params(std::move(children), t.outer.mode, t.outer_msm, t.outer.tie);
}

// The top k of the loop a search runs, the minimum passed on as it rises;
// and the number of documents produced.
std::pair<std::vector<ScoredDoc>, uint64_t> loop_top_k(Scorer& s, size_t k, bool prune) {
  TopDocsCollector top(k);
  float told = 0.0f;
  uint64_t produced = 0;
  for (DocId d = s.doc_id(); d != kNoMoreDocs; d = s.next()) {
    top.offer(d, SegmentId(1), s.score());
    ++produced;
    const float m = top.min_competitive_score();
    if (prune && m > told) {
      told = m;
      s.set_min_competitive_score(m);
    }
  }
  return {top.into_sorted(), produced};
}

// A list that records the minimums passed to it and says, as told, whether
// it acts on them.
class MinimumProbe final : public Scorer {
 public:
  MinimumProbe(PostingList list, bool acts) : inner_(std::move(list), 2), acts_(acts) {}
  DocId doc_id() const override { return inner_.doc_id(); }
  DocId next() override { return inner_.next(); }
  DocId advance(DocId target) override { return inner_.advance(target); }
  float score() override { return inner_.score(); }
  float max_score() override { return inner_.max_score(); }
  bool scores_non_negative() const override { return inner_.scores_non_negative(); }
  void set_min_competitive_score(float min) override { mins.push_back(min); }
  bool acts_on_minimum() const override { return acts_; }

  std::vector<float> mins;

 private:
  ListScorer inner_;
  const bool acts_;
};

// A rising threshold reaches the sub-scorers that act on a minimum, under
// every combination that passes one down, and never those that ignore it
// (terms): working out their minimums would only cost.
TEST(WANDScorer, PassesMinimumsOnlyToSubScorersThatActOnThem) {
  const Combine kPassing[] = {{"sum", WandMode::Sum, 0.0f},
                              {"dis_max_0", WandMode::DisMax, 0.0f},
                              {"dis_max_0.5", WandMode::DisMax, 0.5f}};
  for (const Combine& c : kPassing) {
    for (const bool any_acts : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (any_acts ? " one acts" : " none acts"));
      std::vector<std::unique_ptr<Scorer>> subs;
      subs.push_back(std::make_unique<MinimumProbe>(PostingList{{1, 3.0f}, {4, 2.0f}}, any_acts));
      subs.push_back(std::make_unique<MinimumProbe>(PostingList{{1, 0.5f}, {2, 0.25f}}, false));
      subs.push_back(std::make_unique<MinimumProbe>(PostingList{{3, 0.5f}}, false));
      std::vector<MinimumProbe*> probes;
      for (auto& s : subs) probes.push_back(static_cast<MinimumProbe*>(s.get()));
      const uint64_t before = choice_counts()[static_cast<size_t>(Choice::WandSubMinimum)];
      auto wand = WANDScorer::with_params(std::move(subs), c.mode, 1, c.tie);
      wand->set_min_competitive_score(2.5f);
      EXPECT_EQ(probes[0]->mins.empty(), !any_acts);
      EXPECT_TRUE(probes[1]->mins.empty());
      EXPECT_TRUE(probes[2]->mins.empty());
      EXPECT_EQ(choice_counts()[static_cast<size_t>(Choice::WandSubMinimum)] > before, any_acts);
    }
  }
}

// Pruned, every level passing its minimum down, the top k equals the
// exhaustive one bit for bit, and a loop whose scorer reports no skip
// produced every match: whatever the outer combination (sums, dis_max with
// tie_breakers 0, 0.3, 1 and 1.5), the inner ones and minimum_should_match.
TEST(WANDScorer, NestedDisjunctionsPassMinimumsDownAndKeepTheTopK) {
  const Combine kOuter[] = {{"sum", WandMode::Sum, 0.0f},
                            {"dis_max_0", WandMode::DisMax, 0.0f},
                            {"dis_max_0.3", WandMode::DisMax, 0.3f},
                            {"dis_max_1", WandMode::DisMax, 1.0f},
                            {"dis_max_1.5", WandMode::DisMax, 1.5f}};
  const Combine kInner[] = {{"sum", WandMode::Sum, 0.0f}, {"dis_max_0.5", WandMode::DisMax, 0.5f}};
  const uint64_t before = choice_counts()[static_cast<size_t>(Choice::WandSubMinimum)];
  uint64_t skipping = 0;
  uint64_t calls_pruned = 0;
  uint64_t calls_full = 0;
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 12; ++round) {
      for (const Combine& outer : kOuter) {
        NestedWands t{outer, 1 + rng() % 2, {}};
        const size_t children = 2 + rng() % 2;
        for (size_t c = 0; c < children; ++c) {
          NestedWands::Child child{kInner[rng() % 2], 1 + rng() % 2, arbitrary_score_lists(rng)};
          // Now and then a lone list, as a term beside the nested bools.
          if (rng() % 4 == 0) child.lists.resize(1);
          t.children.push_back(std::move(child));
        }
        for (size_t k : {size_t{1}, size_t{5}, size_t{40}}) {
          SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round) + " " +
                       outer.name + " msm " + std::to_string(t.outer_msm) + " k " +
                       std::to_string(k));
          uint64_t pruned_calls = 0;
          uint64_t full_calls = 0;
          auto pruned = build_nested_wands(t, &pruned_calls);
          auto full = build_nested_wands(t, &full_calls);
          if (pruned == nullptr) continue;
          const auto [want, matches] = loop_top_k(*full, k, false);
          const auto [got, produced] = loop_top_k(*pruned, k, true);
          EXPECT_EQ(got, want);
          if (!pruned->skipped()) {
            EXPECT_EQ(produced, matches);
          } else {
            ++skipping;
          }
          calls_pruned += pruned_calls;
          calls_full += full_calls;
        }
      }
    }
  }
  EXPECT_GT(skipping, 0u);
  EXPECT_LT(calls_pruned, calls_full);
  EXPECT_GT(choice_counts()[static_cast<size_t>(Choice::WandSubMinimum)], before);
}

// Under a dis_max with tie_breaker 0, a nested sum told the minimum skips
// what the outer one alone could not: its bound stays above the minimum,
// so the outer keeps it essential, but it reaches the minimum only where
// its sparse clause matches.
TEST(WANDScorer, DisMaxPassesItsMinimumToASumBelowIt) {
  PostingList a, b, c;
  for (DocId d = 0; d < 4000; ++d) {
    a.push_back({d, 0.5f});
    if (d % 50 == 0) b.push_back({d, d == 3000 ? 4.0f : d == 3950 ? 5.0f : 2.5f});
    if (d % 7 == 0) c.push_back({d, 3.0f});
  }
  const auto run = [&](bool pass_down, uint64_t* calls) {
    std::vector<std::unique_ptr<Scorer>> sum;
    sum.push_back(std::make_unique<ListScorer>(a, 64, calls));
    sum.push_back(std::make_unique<ListScorer>(b, 64, calls));
    std::vector<std::unique_ptr<Scorer>> fields;
    fields.push_back(WANDScorer::with_params(std::move(sum), WandMode::Sum, 1, 0.0f));
    fields.push_back(std::make_unique<ListScorer>(c, 64, calls));
    auto dis_max = WANDScorer::with_params(std::move(fields), WandMode::DisMax, 1, 0.0f);
    TopDocsCollector top(2);
    for (DocId d = dis_max->doc_id(); d != kNoMoreDocs; d = dis_max->next()) {
      top.offer(d, SegmentId(1), dis_max->score());
      if (pass_down && top.full()) dis_max->set_min_competitive_score(top.min_competitive_score());
    }
    return top.into_sorted();
  };
  uint64_t pruned = 0;
  uint64_t full = 0;
  const std::vector<ScoredDoc> want = run(false, &full);
  EXPECT_EQ(run(true, &pruned), want);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].doc, 3950u);
  EXPECT_LT(pruned * 3, full);
}

TEST(WANDScorer, NeedsAtLeastOneScorer) {
  EXPECT_THROW(WANDScorer::with_params({}, WandMode::Sum, 1, 0.0f), InternalError);
}

}  // namespace
}  // namespace kest::scoring
