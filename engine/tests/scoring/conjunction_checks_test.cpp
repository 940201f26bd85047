// A conjunction with document checks beside its sub-scorers, against a
// brute-force model: exactly the documents every list holds and every check
// accepts, scored by the scoring lists alone; checks are asked only about
// documents the lists agree on, in ascending order, and never twice, whether
// one at a time or in batches.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/check.h"
#include "list_scorer.h"
#include "scoring/conjunction_scorer.h"
#include "support/test_support.h"
#include "window_check.h"

namespace kest::scoring {
namespace {

using testing::PostingList;

// The lists' scorers; with peeks, they look ahead as the term scorers do, so
// a lone list's checks are asked a batch at a time.
std::vector<std::unique_ptr<Scorer>> scorers(const std::vector<PostingList>& lists,
                                             size_t block_size, bool peeks) {
  std::vector<std::unique_ptr<Scorer>> out;
  for (const PostingList& l : lists) {
    out.push_back(std::make_unique<testing::ListScorer>(l, block_size, nullptr, peeks));
  }
  return out;
}

class SetCheck final : public DocCheck {
 public:
  SetCheck(std::set<DocId> docs, std::set<DocId> agreed)
      : docs_(std::move(docs)), agreed_(std::move(agreed)) {}

 private:
  bool test(DocId doc) override {
    EXPECT_TRUE(agreed_.count(doc)) << "checked " << doc << ", which a list lacks";
    EXPECT_TRUE(last_ == kNoMoreDocs || doc > last_) << "checked " << doc << " after " << last_;
    last_ = doc;
    return docs_.count(doc) > 0;
  }

  const std::set<DocId> docs_;
  const std::set<DocId> agreed_;
  DocId last_ = kNoMoreDocs;
};

TEST(ConjunctionChecks, MatchBruteForce) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const DocId universe = 20 + static_cast<DocId>(rng() % 3000);
      const size_t n = 1 + rng() % 3;
      std::vector<PostingList> lists;
      for (size_t i = 0; i < n; ++i) {
        PostingList l = testing::random_list(rng, universe, 0.05 + 0.01 * static_cast<double>(rng() % 90), 1, 40);
        lists.push_back(std::move(l));
      }
      std::map<DocId, float> agreed;  // document -> score of the first list
      for (const auto& p : lists[0]) agreed[p.doc] = p.score;
      for (size_t i = 1; i < n; ++i) {
        std::map<DocId, float> both;
        for (const auto& p : lists[i]) {
          if (agreed.count(p.doc)) both[p.doc] = agreed[p.doc];
        }
        agreed = std::move(both);
      }
      std::set<DocId> agreed_docs;
      for (const auto& [d, s] : agreed) agreed_docs.insert(d);
      const size_t c = 1 + rng() % 3;
      std::vector<std::set<DocId>> sets(c);
      std::vector<std::unique_ptr<DocCheck>> checks;
      for (auto& s : sets) {
        const uint64_t keep = 1 + rng() % 9;  // in tenths
        for (DocId d = 0; d < universe; ++d) {
          if (rng() % 10 < keep) s.insert(d);
        }
        checks.push_back(std::make_unique<SetCheck>(s, agreed_docs));
      }
      const bool peeks = rng() % 2 == 0;
      std::vector<std::pair<DocId, float>> want;
      for (const auto& [d, score] : agreed) {
        bool all = true;
        for (const auto& s : sets) all = all && s.count(d);
        if (all) want.emplace_back(d, -0.0f + score);
      }
      auto conj = ConjunctionScorer::with_checks(scorers(lists, 0, peeks), {0}, std::move(checks));
      size_t pos = 0;
      while (true) {
        const DocId expect = pos < want.size() ? want[pos].first : kNoMoreDocs;
        ASSERT_EQ(conj->doc_id(), expect);
        if (expect == kNoMoreDocs) break;
        ASSERT_EQ(conj->score(), want[pos].second);
        if (rng() % 2 == 0) {
          ++pos;
          conj->next();
        } else {
          const DocId target = expect + static_cast<DocId>(rng() % 100);
          while (pos < want.size() && want[pos].first < target) ++pos;
          conj->advance(target);
        }
      }
      EXPECT_EQ(conj->next(), kNoMoreDocs);

      // Window fills ask the same checks, in the same order.
      std::vector<std::unique_ptr<DocCheck>> fill_checks;
      for (const auto& s : sets) fill_checks.push_back(std::make_unique<SetCheck>(s, agreed_docs));
      auto filled =
          ConjunctionScorer::with_checks(scorers(lists, 0, peeks), {0}, std::move(fill_checks));
      std::vector<DocId> want_docs;
      for (const auto& [d, score] : want) want_docs.push_back(d);
      testing::expect_fills_match(*filled, want_docs, rng);
    }
  }
}

// A debug build holds every caller to the checks' order contract: a document
// at or before one asked about already, or a batch that does not rise,
// throws where it is asked.
TEST(ConjunctionChecks, DebugBuildsRefuseDocumentsOutOfOrder) {
#ifdef NDEBUG
  GTEST_SKIP() << "the contract is asserted in debug builds only";
#else
  const std::set<DocId> all = {1, 2, 3, 5, 8, 9};
  SetCheck one(all, all);
  EXPECT_TRUE(one.matches(3));
  EXPECT_THROW(one.matches(3), InternalError);
  EXPECT_THROW(one.matches(2), InternalError);
  SetCheck batch(all, all);
  std::vector<DocId> docs = {1, 3, 5};
  EXPECT_EQ(batch.keep_matching(docs), 3u);
  std::vector<DocId> behind = {5, 8};
  EXPECT_THROW(batch.keep_matching(behind), InternalError);
  SetCheck unsorted(all, all);
  std::vector<DocId> falling = {8, 2};
  std::vector<uint32_t> values = {0, 0};
  EXPECT_THROW(unsorted.keep_matching_with(falling, values), InternalError);
#endif
}

// Beside a filter, a minimum skips blocks: every match scoring at least the
// minimum is still produced, and nothing that does not match.
TEST(ConjunctionChecks, MinimumSkipsOnlyBlocksBelowIt) {
  size_t skipped = 0;
  for (uint64_t seed : kest::testing::test_seeds()) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::to_string(seed) + " round " + std::to_string(round));
      const DocId universe = 200 + static_cast<DocId>(rng() % 5000);
      const std::vector<PostingList> lists = {testing::random_list(rng, universe, 0.3, 1, 40),
                                              testing::random_list(rng, universe, 0.6, 0, 0)};
      std::map<DocId, float> all;  // matches and their scores (the first list's)
      std::set<DocId> second;
      for (const auto& p : lists[1]) second.insert(p.doc);
      for (const auto& p : lists[0]) {
        if (second.count(p.doc)) all[p.doc] = -0.0f + p.score;
      }
      const float min = static_cast<float>(rng() % 40) / 8.0f;
      const bool as_scorer = rng() % 2 == 0;  // the filter as a sub-scorer or a check
      std::unique_ptr<ConjunctionScorer> conj;
      if (as_scorer) {
        conj = ConjunctionScorer::with_scoring(testing::make_scorers(lists, 8), {0});
      } else {
        std::vector<std::unique_ptr<DocCheck>> checks;
        std::set<DocId> everything;
        for (DocId d = 0; d < universe; ++d) everything.insert(d);
        checks.push_back(std::make_unique<SetCheck>(second, everything));
        conj = ConjunctionScorer::with_checks(scorers({lists[0]}, 8, rng() % 2 == 0), {0},
                                              std::move(checks));
      }
      std::set<DocId> got;
      bool told = false;
      for (DocId d = conj->doc_id(); d != kNoMoreDocs; d = conj->next()) {
        ASSERT_TRUE(all.count(d)) << d;
        ASSERT_EQ(conj->score(), all[d]);
        got.insert(d);
        if (!told && got.size() >= 3) {
          conj->set_min_competitive_score(min);
          told = true;
        }
      }
      for (const auto& [d, score] : all) {
        if (got.count(d)) continue;
        ++skipped;
        EXPECT_TRUE(told && score < min) << "doc " << d << " scoring " << score << " skipped";
      }
    }
  }
  EXPECT_GT(skipped, 100u) << "blocks below the minimum were skipped";
}

}  // namespace
}  // namespace kest::scoring
