/*
 * Checks the conjunction scorer against a brute-force model built from random posting lists. The
 * model keeps the documents every list holds and sums the scoring lists' scores, in the order
 * given, from -0.0. The tests compare next and advance walks, window fills, edge cases and bounds
 * with that model. Each random round runs under a scoped trace of its seed, so a failure names the
 * seed that reproduces it.
 */
#include "scoring/conjunction_scorer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "list_scorer.h"
#include "printers.h"
#include "support/test_support.h"
#include "window_check.h"

namespace kest::scoring {
namespace {

using testing::Hit;
using testing::ListScorer;
using testing::PostingList;

// The documents every list holds, scored by adding the scoring lists' scores
// in the given order from -0.0.
std::vector<Hit> brute_force(const std::vector<PostingList>& lists,
                             const std::vector<size_t>& scoring) {
  // One map per list, from document to score; a document listed twice keeps its last score.
  std::vector<std::map<DocId, float>> maps;
  for (const auto& l : lists) {
    maps.emplace_back();
    for (const auto& p : l) maps.back()[p.doc] = p.score;
  }
  std::vector<Hit> out;
  // Walking the first list's map yields ascending documents, the order the scorer produces them
  // in. A document missing from list 0 cannot be common, so no other list needs walking.
  for (const auto& [doc, unused] : maps[0]) {
    bool all = true;
    for (const auto& m : maps) all = all && m.count(doc);
    if (!all) continue;
    // Starting from -0.0 keeps an empty sum negative, which the signbit checks compare. Adding in
    // the given order matters because float addition is not associative.
    float sum = -0.0f;
    for (size_t i : scoring) sum += maps[i].at(doc);
    out.push_back({doc, sum});
  }
  return out;
}

TEST(ConjunctionScorer, NextAndAdvanceMatchBruteForce) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const size_t n = 1 + rng() % 4;
      const DocId universe = 20 + static_cast<DocId>(rng() % 5000);
      std::vector<PostingList> lists;
      for (size_t i = 0; i < n; ++i) {
        const double density = 0.05 + 0.9 * static_cast<double>(rng() % 100) / 100.0;
        PostingList l = testing::random_list(rng, universe, density, 0, 64);
        std::uniform_real_distribution<float> any(-2.0f, 5.0f);
        for (auto& p : l) p.score = any(rng);
        lists.push_back(std::move(l));
      }
      std::vector<size_t> scoring;
      for (size_t i = 0; i < n; ++i) {
        if (rng() % 2 == 0) scoring.push_back(i);
      }
      // Shuffling the scoring order checks that the scorer adds its members in the order it is
      // given, bit for bit.
      std::shuffle(scoring.begin(), scoring.end(), rng);
      const auto expected = brute_force(lists, scoring);
      auto conj = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 3), scoring);
      size_t pos = 0;
      while (true) {
        const DocId want = pos < expected.size() ? expected[pos].doc : kNoMoreDocs;
        ASSERT_EQ(conj->doc_id(), want);
        if (want == kNoMoreDocs) break;
        const float s = conj->score();
        ASSERT_EQ(s, expected[pos].score);
        // ASSERT_EQ counts 0.0 and -0.0 as equal, so the sign is compared on its own.
        ASSERT_EQ(std::signbit(s), std::signbit(expected[pos].score));
        if (rng() % 2 == 0) {
          ++pos;
          conj->next();
        } else {
          // The target lies up to 199 past the current match. The model skips its matches below
          // the target, since advance lands on the first match at or beyond it.
          const DocId target = want + static_cast<DocId>(rng() % 200);
          while (pos < expected.size() && expected[pos].doc < target) ++pos;
          conj->advance(target);
        }
      }
      // Once exhausted, both next and advance(0) must stay at kNoMoreDocs.
      EXPECT_EQ(conj->next(), kNoMoreDocs);
      EXPECT_EQ(conj->advance(0), kNoMoreDocs);
    }
  }
}

// Window fills, dense and sparse, interleaved with next, mark exactly the
// common documents of each window from the current one on.
TEST(ConjunctionScorer, FillWindowMatchesBruteForce) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const size_t n = 1 + rng() % 4;
      const DocId universe = 20 + static_cast<DocId>(rng() % 12000);
      std::vector<PostingList> lists;
      for (size_t i = 0; i < n; ++i) {
        // From a few matches per window (checked a match at a time) to
        // nearly every document (filled and ANDed).
        const double density =
            (rng() % 2 == 0 ? 0.002 : 0.3) + 0.69 * static_cast<double>(rng() % 100) / 100.0;
        lists.push_back(testing::random_list(rng, universe, density, 0, 64));
      }
      std::vector<DocId> expected;
      // With no scoring lists, brute_force still yields the common documents; only their ids are
      // compared here.
      for (const Hit& h : brute_force(lists, {})) expected.push_back(h.doc);
      auto conj = ConjunctionScorer::create(testing::make_scorers(lists, 3));
      testing::expect_fills_match(*conj, expected, rng);
    }
  }
}

TEST(ConjunctionScorer, EdgeCases) {
  using Lists = std::vector<PostingList>;
  {
    SCOPED_TRACE("a follower exhausted at construction exhausts the conjunction");
    auto c = ConjunctionScorer::create(testing::make_scorers(Lists{{{1, 1.0f}}, {}}, 1));
    EXPECT_EQ(c->doc_id(), kNoMoreDocs);
  }
  // Only documents 5 and 9 are common, so the walk starts at 5, which scores 2.0 + 0.5 = 2.5.
  const Lists lists = {{{2, 1.0f}, {5, 2.0f}, {9, 4.0f}}, {{5, 0.5f}, {9, 0.25f}}};
  {
    SCOPED_TRACE("advance to a target at or below the current document stays");
    auto c = ConjunctionScorer::create(testing::make_scorers(lists, 1));
    EXPECT_EQ(c->doc_id(), 5u);
    EXPECT_EQ(c->advance(3), 5u);
    EXPECT_EQ(c->advance(5), 5u);
    EXPECT_EQ(c->score(), 2.5f);
  }
  {
    SCOPED_TRACE("scoring [0] scores the leader only; no scoring member scores -0.0");
    auto leader = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 1), {0});
    EXPECT_EQ(leader->score(), 2.0f);
    auto none = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 1), {});
    // The expected 0.0 also matches -0.0, so the signbit line that follows is what proves the
    // sign.
    EXPECT_EQ(none->score(), 0.0f);
    EXPECT_TRUE(std::signbit(none->score()));
    EXPECT_TRUE(std::signbit(none->max_score()));
    EXPECT_EQ(none->block_end_at(0), kNoMoreDocs);
  }
  {
    SCOPED_TRACE("bounds sum over the scoring members; block ends take the smallest");
    auto c = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 1), {1, 0});
    // The bound sums each scoring list's maximum: 0.5 from list 1 and 4.0 from list 0.
    EXPECT_EQ(c->max_score(), 0.5f + 4.0f);
    // Within documents 3 to 6 only document 5 counts, giving 0.5 + 2.0.
    EXPECT_EQ(c->max_score_within(3, 6), 0.5f + 2.0f);
    EXPECT_EQ(c->block_end_at(3), 5u);
    auto leader_only = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 1), {0});
    // With the leader alone scoring, the block end asked from 6 is 9, the leader's next posting.
    EXPECT_EQ(leader_only->block_end_at(6), 9u);
  }
}

TEST(ConjunctionScorer, NeedsAtLeastOneScorer) {
  // Creating a conjunction from no scorers is refused with an InternalError.
  EXPECT_THROW(ConjunctionScorer::create({}), InternalError);
}

}  // namespace
}  // namespace kest::scoring
