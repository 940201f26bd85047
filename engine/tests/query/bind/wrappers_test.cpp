/*
 * Tests the scorer wrappers against fixed lists and a brute-force model. BoostScorer scales an
 * inner scorer's scores and bounds by a factor and divides the minimum competitive score it passes
 * down, rounding that minimum down so no competitive document is skipped. BoostingScorer lowers
 * the scores of documents a negative scorer matches, and ConstantScoreScorer gives every match one
 * score. DisMaxScorerSupplier is checked both by draining and through top-k collection with block
 * bounds. RecordingScorer wraps a ListScorer and records each minimum that reaches it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "list_supplier.h"
#include "query/bind/boost_query.h"
#include "query/bind/boosting_query.h"
#include "query/bind/constant_score_query.h"
#include "query/bind/dis_max_query.h"
#include "scoring/printers.h"
#include "support/test_support.h"

namespace kest::query {
namespace {

using scoring::testing::drain;
using scoring::testing::random_list;
using testing::best_k;
using testing::collect_top_k;
using testing::Hit;
using testing::list_supplier;
using testing::ListScorer;
using testing::PostingList;

// Records the minimum competitive scores passed down to it.
class RecordingScorer final : public scoring::Scorer {
 public:
  // Built with 2, which the bound checks below read as blocks {1, 2} and {5, 8}.
  RecordingScorer(PostingList list, std::vector<float>* mins)
      : inner_(std::move(list), 2), mins_(mins) {}
  DocId doc_id() const override { return inner_.doc_id(); }
  DocId next() override { return inner_.next(); }
  DocId advance(DocId target) override { return inner_.advance(target); }
  float score() override { return inner_.score(); }
  float max_score() override { return inner_.max_score(); }
  float max_score_within(DocId from, DocId to) override {
    return inner_.max_score_within(from, to);
  }
  DocId block_end_at(DocId target) override { return inner_.block_end_at(target); }
  // Records the minimum without forwarding it, so the inner list never skips a document.
  void set_min_competitive_score(float min) override { mins_->push_back(min); }
  // Claims to act on the minimum, so minimums are passed down to it.
  bool acts_on_minimum() const override { return true; }

 private:
  ListScorer inner_;
  std::vector<float>* mins_;
};

const PostingList kList = {{1, 1.0f}, {2, 3.0f}, {5, 0.5f}, {8, 2.0f}};

TEST(BoostScorer, ScalesScoresBoundsAndTheMinimumPassedDown) {
  std::vector<float> mins;
  BoostScorer boost(std::make_unique<RecordingScorer>(kList, &mins), 2.0f);
  // kList's highest score, 3.0, times 2.
  EXPECT_EQ(boost.max_score(), 6.0f);
  EXPECT_EQ(boost.max_score_within(0, 3), 6.0f);  // block {1, 2}
  EXPECT_EQ(boost.max_score_within(3, 6), 4.0f);  // block {5, 8}
  EXPECT_EQ(boost.block_end_at(3), 8u);
  // 3.0 / 2 is 1.5; the value passed down may sit below 1.5 but must boost to strictly less than
  // 3.0.
  boost.set_min_competitive_score(3.0f);
  ASSERT_EQ(mins.size(), 1u);
  EXPECT_LE(mins[0], 1.5f);
  EXPECT_LT(mins[0] * 2.0f, 3.0f);
  EXPECT_EQ(drain(boost), (std::vector<Hit>{{1, 2.f}, {2, 6.f}, {5, 1.f}, {8, 4.f}}));
}

TEST(BoostScorer, ZeroAndNegativeFactors) {
  std::vector<float> mins;
  BoostScorer zero(std::make_unique<RecordingScorer>(kList, &mins), 0.0f);
  EXPECT_EQ(zero.max_score(), 0.0f);
  // With a factor of 0 every score is 0, so no minimum is passed down.
  zero.set_min_competitive_score(1.0f);
  EXPECT_TRUE(mins.empty());
  EXPECT_EQ(drain(zero), (std::vector<Hit>{{1, 0.f}, {2, 0.f}, {5, 0.f}, {8, 0.f}}));

  // The product of a bound and a negative factor bounds nothing from above.
  BoostScorer negative(std::make_unique<RecordingScorer>(kList, &mins), -1.0f);
  EXPECT_EQ(negative.max_score(), scoring::kNoBound);
  EXPECT_EQ(negative.max_score_within(0, 9), scoring::kNoBound);
  // A negative factor passes no minimum down either.
  negative.set_min_competitive_score(-5.0f);
  EXPECT_TRUE(mins.empty());

  // An inner bound that is already infinite under another boost gives 0, not
  // NaN, under a factor of 0.
  BoostScorer nested(std::make_unique<BoostScorer>(std::make_unique<ListScorer>(kList, 0), 3.0f),
                     0.0f);
  EXPECT_EQ(nested.max_score(), 0.0f);
}

// Every inner score below the value passed down must boost to a score below
// the minimum; min / boost alone can round up past such a score.
TEST(BoostScorer, MinimumPassedDownNeverSkipsACompetitiveScore) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> score(0.001f, 50.0f);
    std::uniform_real_distribution<float> factor(0.01f, 20.0f);
    int rounded_up = 0;
    // Draws 20000 pairs of score and factor per seed.
    for (int i = 0; i < 20000; ++i) {
      const float s = score(rng);
      const float boost = factor(rng);
      // The float product is rounded, so min / boost can land above s.
      const float min = s * boost;  // s is exactly competitive
      const float q = inner_min_competitive(min, boost);
      ASSERT_LE(q, s) << s << " x " << boost;
      // Strictly below, so an inner score equal to q cannot boost past min.
      ASSERT_LT(q * boost, min);
      // Close to the quotient: a few units in the last place below it.
      ASSERT_GE(q, std::nextafter(std::nextafter(std::nextafter(min / boost, 0.0f), 0.0f), 0.0f));
      if (min / boost > s) ++rounded_up;
    }
    EXPECT_GT(rounded_up, 0);  // the plain quotient would have skipped these
  }
  // An infinite minimum passes negative infinity down, which rules out no inner score.
  EXPECT_EQ(inner_min_competitive(std::numeric_limits<float>::infinity(), 2.0f),
            -std::numeric_limits<float>::infinity());
  // 3e38 / 1e-3 overflows a float, yet the value passed down still boosts to below the minimum.
  EXPECT_LT(inner_min_competitive(3.0e38f, 1.0e-3f) * 1.0e-3f, 3.0e38f);
}

TEST(BoostingScorer, DemotesDocumentsTheNegativeScorerMatches) {
  struct Case {
    const char* name;
    std::optional<PostingList> negative;
    float negative_boost;
    std::vector<Hit> hits;
  };
  // In "half", documents 2 and 8 are matched by the negative list, so 3 becomes 1.5 and 2 becomes
  // 1; the negative list's own scores (9) never enter. "above_one_raises" turns 0.5 into 2, and a
  // factor of 0 keeps the documents at score 0.
  const std::vector<Case> cases = {
      {"no_negative_scorer", std::nullopt, 0.5f, {{1, 1.f}, {2, 3.f}, {5, 0.5f}, {8, 2.f}}},
      {"negative_matches_nothing", PostingList{}, 0.5f, {{1, 1.f}, {2, 3.f}, {5, .5f}, {8, 2.f}}},
      {"half",
       PostingList{{0, 9.f}, {2, 9.f}, {6, 9.f}, {8, 9.f}},
       0.5f,
       {{1, 1.f}, {2, 1.5f}, {5, .5f}, {8, 1.f}}},
      {"above_one_raises", PostingList{{5, 9.f}}, 4.0f, {{1, 1.f}, {2, 3.f}, {5, 2.f}, {8, 2.f}}},
      {"zero_still_matches",
       PostingList{{1, 9.f}, {8, 9.f}},
       0.0f,
       {{1, 0.f}, {2, 3.f}, {5, .5f}, {8, 0.f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScorerSupplier> negative;
    if (c.negative) negative = list_supplier(*c.negative, 0);
    auto scorer =
        BoostingScorerSupplier(list_supplier(kList, 0), std::move(negative), c.negative_boost)
            .scorer();
    ASSERT_TRUE(scorer.has_value());
    // Demoted scores can fall below any block bound, so no bound is given.
    EXPECT_EQ((*scorer)->max_score(), scoring::kNoBound);
    EXPECT_EQ(drain(**scorer), c.hits);
  }
}

TEST(BoostingScorer, NegativeMovesOnlyWhenAScoreIsAsked) {
  BoostingScorer scorer(std::make_unique<ListScorer>(kList, 0),
                        std::make_unique<ListScorer>(PostingList{{2, 1.f}, {8, 1.f}}, 0), 0.5f);
  // advance(5) passes document 2 without a score, and the score at 5 is unchanged. At 8 the
  // negative list catches up, and 2 × 0.5 gives 1.0.
  EXPECT_EQ(scorer.advance(5), 5u);  // no score asked at 2: the negative stays behind
  EXPECT_EQ(scorer.score(), 0.5f);
  EXPECT_EQ(scorer.next(), 8u);
  EXPECT_EQ(scorer.score(), 1.0f);
}

TEST(ConstantScoreScorer, ScoresTheConstantAndMarksEveryMatch) {
  // A constant of 0 still gives no bound.
  ConstantScoreScorer plain(std::make_unique<ListScorer>(kList, 2), 0.0f);
  EXPECT_EQ(plain.max_score(), scoring::kNoBound);
  EXPECT_EQ(drain(plain), (std::vector<Hit>{{1, 0.f}, {2, 0.f}, {5, 0.f}, {8, 0.f}}));

  ConstantScoreScorer windowed(std::make_unique<ListScorer>(kList, 0), 2.5f);
  scoring::WindowWords words{};
  // Sets one bit per matching document of the window starting at 0: bits 1, 2, 5 and 8.
  windowed.fill_window(0, words);
  EXPECT_EQ(words[0], (uint64_t{1} << 1) | (uint64_t{1} << 2) | (uint64_t{1} << 5) |
                          (uint64_t{1} << 8));
}

// Best sub-score plus tie_breaker times the others', documents of any list.
std::vector<Hit> dis_max_model(const std::vector<PostingList>& lists, float tie) {
  // Groups every list's scores by document; the map keeps documents ascending, as the scorers
  // return them.
  std::map<DocId, std::vector<float>> per_doc;
  for (const auto& l : lists) {
    for (const auto& p : l) per_doc[p.doc].push_back(p.score);
  }
  std::vector<Hit> out;
  for (const auto& [doc, scores] : per_doc) {
    float best = 0.0f, sum = 0.0f;
    for (float s : scores) {
      best = std::max(best, s);
      sum += s;
    }
    // Scores 3 and 1 with tie 0.25 give 3 + 0.25 × (4 − 3) = 3.25.
    out.push_back({doc, best + tie * (sum - best)});
  }
  return out;
}

TEST(DisMaxScorerSupplier, BestScorePlusTieBreakerShareOfTheRest) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    // Includes tie-breakers above 1 and below 0.
    for (float tie : {0.0f, 0.25f, 1.0f, 1.5f, -0.5f}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " tie " << tie);
      std::vector<PostingList> lists;
      for (int i = std::uniform_int_distribution<int>(1, 4)(rng); i > 0; --i) {
        lists.push_back(random_list(rng, 500, 0.2, 1, 32));
      }
      const std::vector<Hit> expected = dis_max_model(lists, tie);
      auto build = [&](size_t block) {
        std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
        for (const auto& l : lists) suppliers.push_back(list_supplier(l, block));
        DisMaxScorerSupplier supplier(std::move(suppliers), tie);
        // The supplier's cost is the total of the lists' lengths.
        EXPECT_EQ(supplier.cost(), [&] {
          uint64_t n = 0;
          for (const auto& l : lists) n += l.size();
          return n;
        }());
        return std::move(supplier).scorer().value();
      };
      // Block size 0 is drained whole; block size 8 is checked through top-k collection with its
      // bounds.
      EXPECT_EQ(drain(*build(0)), expected);
      for (uint64_t k : {1u, 10u}) {
        auto scorer = build(8);
        EXPECT_EQ(collect_top_k(*scorer, k), best_k(expected, k));
      }
    }
  }
}

// With a negative tie_breaker a document scores highest when it matches one
// sub-query alone, above every bound WAND derives: pruning on them would stop
// the scorer before document 3.
TEST(DisMaxScorerSupplier, NegativeTieBreakerIsNeverPruned) {
  const PostingList a = {{0, 1.0f}};
  const PostingList b = {{1, 3.75f}, {3, 4.0f}};
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  suppliers.push_back(list_supplier(a, 8));
  suppliers.push_back(list_supplier(b, 8));
  auto scorer = DisMaxScorerSupplier(std::move(suppliers), -0.5f).scorer();
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ((*scorer)->max_score(), scoring::kNoBound);
  // Document 3 scores 4.0 alone, while documents 0 and 1 score 1.0 and 3.75.
  EXPECT_EQ(collect_top_k(**scorer, 1), (std::vector<Hit>{{3, 4.0f}}));
}

}  // namespace
}  // namespace kest::query
