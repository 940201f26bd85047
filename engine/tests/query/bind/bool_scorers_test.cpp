/*
 * Checks the bool scorer supplier and the scorers it builds against a per-document brute-force
 * model. random_case draws must, should, must_not and filter lists with an optional
 * minimum-should-match and a scoring mode, and brute_force works out the hits those clauses should
 * give. build wraps each list in a supplier for its clause slot and asks BoolScorerSupplier for
 * one scorer. That scorer is drained in full, or, with block bounds, run through a top-k loop.
 * Fixed small cases pin the clause shapes, and further tests cover the union choice for optional
 * clauses, ExclusionScorer, OptionalScorer, EmptyScorer and ZeroScoreScorer.
 */
#include "query/bind/bool_scorers.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "list_supplier.h"
#include "query/bind/bool_query.h"
#include "query/term_union.h"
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

// Documents 0..399 are the only ones the model scans, and random_list draws its postings within
// the same bound.
constexpr DocId kUniverse = 400;
// Block size for the bounded runs; build with 0 gives a scorer with no block bounds, which is the
// exhaustive reference.
constexpr size_t kBlock = 16;

struct BoolCase {
  std::vector<PostingList> must, should, must_not, filter;
  // Left empty means no minimum; brute_force reads that as 0.
  std::optional<uint32_t> msm;
  Scoring scoring = Scoring::Scores;
};

// Linear scan for d; a posting with score 0 still returns a value, so a zero score counts as a
// match and only nullopt means absent.
std::optional<float> score_in(const PostingList& list, DocId d) {
  for (const auto& p : list) {
    if (p.doc == d) return p.score;
  }
  return std::nullopt;
}

// The bool's semantics written out per document. Scores are multiples of 1/8,
// so sums are exact in any order of addition.
std::vector<Hit> brute_force(const BoolCase& c) {
  const bool scores = c.scoring == Scoring::Scores;
  const uint32_t m = c.msm.value_or(0);
  // Counts must and filter clauses together; when it is zero the should clauses alone decide
  // whether a document matches.
  const size_t required = c.must.size() + c.filter.size();
  std::vector<Hit> out;
  for (DocId d = 0; d < kUniverse; ++d) {
    bool ok = true;
    float must_sum = 0.0f;
    for (const auto& l : c.must) {
      const auto s = score_in(l, d);
      ok = ok && s.has_value();
      if (s) must_sum += *s;
    }
    // Ends up holding the last filter list's score, and is read only when exactly one filter and
    // no must clause are present.
    std::optional<float> lone_filter;
    for (const auto& l : c.filter) {
      lone_filter = score_in(l, d);
      ok = ok && lone_filter.has_value();
    }
    for (const auto& l : c.must_not) ok = ok && !score_in(l, d).has_value();
    if (!ok) continue;
    uint32_t matched = 0;
    float should_sum = 0.0f;
    for (const auto& l : c.should) {
      if (const auto s = score_in(l, d)) {
        ++matched;
        should_sum += *s;
      }
    }
    // With nothing required at least one should must match even when msm is 0 or unset; e.g. two
    // shoulds and no msm give need 1, while a must beside them with no msm gives need 0, so the
    // shoulds become optional.
    const uint32_t need = required == 0 ? std::max<uint32_t>(m, 1) : m;
    if (matched < need) continue;
    // The should part's score: a union scores 1.0 in filter context.
    float should_score = should_sum;
    // In filter context, with need below 2 and at least two shoulds, the shoulds act as a union
    // scoring 1.0; e.g. shoulds a and c with no msm score 1.0 on docs 1, 2, 4 and 5.
    if (!scores && need < 2 && c.should.size() >= 2 && need != c.should.size()) should_score = 1.0f;
    if (required == 0) {
      out.push_back({d, should_score});
      continue;
    }
    float req = must_sum;
    // A lone filter and no must: it scores 0 when scoring and keeps its list's score in filter
    // context, e.g. filter a under Filter yields 1.0, 2.0 and 0.5.
    if (required == 1 && c.filter.size() == 1) req = scores ? 0.0f : *lone_filter;
    // With msm 0 the should sum is added only when scoring, so in filter context a must beside
    // shoulds keeps its own score; with msm above 0 the should part is added in both modes.
    if (m == 0) {
      out.push_back({d, scores ? req + should_sum : req});
    } else {
      out.push_back({d, req + should_score});
    }
  }
  return out;
}

// block_size 0 gives unbounded suppliers; a scorer is expected for every case, including ones that
// match nothing.
std::unique_ptr<scoring::Scorer> build(const BoolCase& c, size_t block_size) {
  BoolSuppliers s;
  for (const auto& l : c.must) s.must.push_back(list_supplier(l, block_size));
  for (const auto& l : c.should) s.should.push_back(list_supplier(l, block_size));
  for (const auto& l : c.must_not) s.must_not.push_back(list_supplier(l, block_size));
  for (const auto& l : c.filter) s.filter.push_back(list_supplier(l, block_size));
  auto scorer = BoolScorerSupplier(std::move(s), c.msm, 0, c.scoring).scorer();
  EXPECT_TRUE(scorer.has_value());
  return std::move(scorer).value();
}

// must, must_not and filter get count % 3, that is 0 to 2 lists, while should gets count + count %
// 2, that is 0 to 5, so msm (0 to 5) often exceeds the should count.
BoolCase random_case(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> count(0, 3);
  std::uniform_real_distribution<double> density(0.02, 0.6);
  // Some lists score 0 (filter-like clauses), which must still match.
  auto list = [&] {
    // A fifth of the lists are drawn with score bounds 0..0, so a match that scores zero must
    // still count; the others use bounds 1..32.
    const int lo = std::bernoulli_distribution(0.2)(rng) ? 0 : 1;
    return random_list(rng, kUniverse, density(rng), lo, lo == 0 ? 0 : 32);
  };
  BoolCase c;
  for (int i = count(rng) % 3; i > 0; --i) c.must.push_back(list());
  for (int i = count(rng) + count(rng) % 2; i > 0; --i) c.should.push_back(list());
  for (int i = count(rng) % 3; i > 0; --i) c.must_not.push_back(list());
  for (int i = count(rng) % 3; i > 0; --i) c.filter.push_back(list());
  if (std::bernoulli_distribution(0.5)(rng)) {
    c.msm = std::uniform_int_distribution<uint32_t>(0, 5)(rng);
  }
  // A quarter of the cases run in filter context.
  c.scoring = std::bernoulli_distribution(0.25)(rng) ? Scoring::Filter : Scoring::Scores;
  return c;
}

TEST(BoolScorerSupplier, ComposesClausesLikeTheBruteForceModel) {
  // 10 seeds times 60 cases; the trace names the seed and case so a failure can be replayed.
  for (uint64_t seed : kest::testing::test_seeds(10)) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 60; ++i) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " case " << i);
      const BoolCase c = random_case(rng);
      const std::vector<Hit> expected = brute_force(c);
      // Without bounds nothing prunes; with bounds the top-k loop lets WAND
      // skip, and must still find the exhaustive top k.
      EXPECT_EQ(drain(*build(c, 0)), expected);
      // Top-k runs only when scoring, with best_k over the exhaustive hits as the reference for k
      // of 1, 5 and 20.
      if (c.scoring == Scoring::Scores) {
        for (uint64_t k : {1u, 5u, 20u}) {
          SCOPED_TRACE(k);
          // A fresh scorer for each k, since collect_top_k walks the scorer forward.
          auto scorer = build(c, kBlock);
          EXPECT_EQ(collect_top_k(*scorer, k), best_k(expected, k));
        }
      }
    }
  }
}

// The bool shapes the clause semantics hinge on, on small fixed lists.
TEST(BoolScorerSupplier, ClauseShapes) {
  // Worked sums for the cases below: with must a and shoulds b and c, doc 2 scores 2.0 + 0.25 =
  // 2.25 and doc 4 scores 0.5 + 1.0 + 4.0 = 5.5; with must a and msm 1 over should c, only doc 4
  // matches, at 0.5 + 4.0 = 4.5.
  const PostingList a = {{1, 1.0f}, {2, 2.0f}, {4, 0.5f}};
  const PostingList b = {{2, 0.25f}, {3, 3.0f}, {4, 1.0f}};
  const PostingList c = {{4, 4.0f}, {5, 1.0f}};
  struct Case {
    const char* name;
    BoolCase bool_case;
    std::vector<Hit> hits;
  };
  const std::vector<Case> cases = {
      {"lone_must_filter_scores_zero",
       {{}, {}, {}, {a}, {}, Scoring::Scores},
       {{1, 0.0f}, {2, 0.0f}, {4, 0.0f}}},
      {"two_filters_score_negative_zero",
       {{}, {}, {}, {a, b}, {}, Scoring::Scores},
       {{2, -0.0f}, {4, -0.0f}}},
      {"lone_filter_in_filter_context_keeps_its_score",
       {{}, {}, {}, {a}, {}, Scoring::Filter},
       {{1, 1.0f}, {2, 2.0f}, {4, 0.5f}}},
      {"should_beside_must_adds_and_does_not_restrict",
       {{a}, {b, c}, {}, {}, {}, Scoring::Scores},
       {{1, 1.0f}, {2, 2.25f}, {4, 5.5f}}},
      {"should_beside_must_ignored_in_filter_context",
       {{a}, {b}, {}, {}, {}, Scoring::Filter},
       {{1, 1.0f}, {2, 2.0f}, {4, 0.5f}}},
      {"msm_1_with_must_requires_a_should", {{a}, {c}, {}, {}, 1u, Scoring::Scores}, {{4, 4.5f}}},
      {"msm_2_of_3", {{}, {a, b, c}, {}, {}, 2u, Scoring::Scores}, {{2, 2.25f}, {4, 5.5f}}},
      {"msm_3_of_3_is_a_conjunction", {{}, {a, b, c}, {}, {}, 3u, Scoring::Scores}, {{4, 5.5f}}},
      {"msm_4_of_3_matches_nothing", {{}, {a, b, c}, {}, {}, 4u, Scoring::Scores}, {}},
      {"should_union_scores_one_in_filter_context",
       {{}, {a, c}, {}, {}, {}, Scoring::Filter},
       {{1, 1.0f}, {2, 1.0f}, {4, 1.0f}, {5, 1.0f}}},
      {"must_not_excludes", {{a}, {}, {b}, {}, {}, Scoring::Scores}, {{1, 1.0f}}},
      {"must_not_under_should_only",
       {{}, {a, c}, {b}, {}, {}, Scoring::Scores},
       {{1, 1.0f}, {5, 1.0f}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Each fixed case is drained without block bounds and compared hit for hit.
    EXPECT_EQ(drain(*build(t.bool_case, 0)), t.hits);
  }
}

// Which scorer a bool's optional clauses get: a window union exactly where
// the union's choice for a bool's clauses says so (filter context, one
// clause sufficing), a disjunction that sums or counts them elsewhere.
TEST(BoolScorerSupplier, OptionalClausesAreAUnionWhereTheUnionsChoiceSays) {
  // Three lists overlapping only at doc 4, so a sum and a union would disagree there.
  const std::vector<PostingList> lists = {{{1, 1.0f}, {4, 0.5f}}, {{2, 2.0f}, {4, 1.0f}},
                                          {{4, 4.0f}, {5, 1.0f}}};
  const struct {
    const char* name;
    uint64_t minimum;
    Scoring scoring;
  } cases[] = {{"filter, one of three", 1, Scoring::Filter},
               {"filter, two of three", 2, Scoring::Filter},
               {"scores, one of three", 1, Scoring::Scores},
               {"scores, two of three", 2, Scoring::Scores}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // union_read's answer for three clauses at this minimum; a window read is expected only in
    // filter context with a minimum of 1.
    const bool window = union_read(UnionShape{0, 0, lists.size(), c.scoring, false},
                                   UnionUse::clauses(c.minimum)) == UnionRead::Window;
    EXPECT_EQ(window, c.scoring == Scoring::Filter && c.minimum == 1);
    auto scorer = boolean::build_should_scorer(scoring::testing::make_scorers(lists, 4),
                                               c.minimum, c.scoring);
    // build_should_scorer must return a UnionScorer exactly when union_read picked the window
    // read.
    EXPECT_EQ(dynamic_cast<UnionScorer*>(scorer.get()) != nullptr, window);
  }
}

TEST(ExclusionScorer, SkipsExactlyTheExcludedDocuments) {
  // Required docs 1, 2, 3, 4 and 7 against excluded docs 2, 4 and 5; doc 5 is excluded but never
  // required, so it changes nothing.
  const PostingList required = {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}, {7, 1.0f}};
  std::vector<std::unique_ptr<scoring::Scorer>> excluded;
  excluded.push_back(std::make_unique<ListScorer>(PostingList{{2, 0.f}, {4, 0.f}, {5, 0.f}}, 0));
  auto scorer =
      ExclusionScorer::create(std::make_unique<ListScorer>(required, 0), std::move(excluded));
  EXPECT_EQ(scorer->doc_id(), 1u);
  EXPECT_EQ(scorer->advance(2), 3u);  // 2 is excluded; 3 is not
  EXPECT_EQ(scorer->next(), 7u);      // 4 is excluded
  EXPECT_EQ(scorer->next(), kNoMoreDocs);
}

TEST(ExclusionScorer, StartsOnTheFirstDocumentNotExcluded) {
  std::vector<std::unique_ptr<scoring::Scorer>> excluded;
  excluded.push_back(std::make_unique<ListScorer>(PostingList{{1, 0.f}, {2, 0.f}}, 0));
  // Every required doc is also excluded, so the scorer is already exhausted right after create.
  auto scorer = ExclusionScorer::create(
      std::make_unique<ListScorer>(PostingList{{1, 1.f}, {2, 1.f}}, 0), std::move(excluded));
  EXPECT_EQ(scorer->doc_id(), kNoMoreDocs);
}

TEST(OptionalScorer, AddsOnlyOptionalScorersOnTheDocument) {
  std::vector<std::unique_ptr<scoring::Scorer>> optional;
  optional.push_back(std::make_unique<ListScorer>(PostingList{{0, 8.f}, {5, 2.f}}, 0));
  optional.push_back(std::make_unique<ListScorer>(PostingList{{3, 4.f}, {5, 0.5f}}, 0));
  // Required docs 1, 3 and 5: doc 1 scores 1; doc 3 scores 1 + 4 = 5; doc 5 scores 1 + 2 + 0.5 =
  // 3.5; doc 0 of the first optional list is skipped because it is not required.
  OptionalScorer scorer(std::make_unique<ListScorer>(PostingList{{1, 1.f}, {3, 1.f}, {5, 1.f}}, 0),
                        std::move(optional));
  EXPECT_EQ(drain(scorer), (std::vector<Hit>{{1, 1.f}, {3, 5.f}, {5, 3.5f}}));
}

TEST(EmptyAndZeroScoreScorers, Contracts) {
  EmptyScorer empty;
  scoring::WindowWords words{};
  // An empty scorer leaves the window words all zero.
  empty.fill_window(0, words);
  EXPECT_EQ(words, scoring::WindowWords{});
  EXPECT_EQ(empty.advance(3), kNoMoreDocs);

  // Wraps a list with scores 5 and 7; the wrapper must keep docs 2 and 9, score them 0, and report
  // 0 as its maximum score over any range.
  ZeroScoreScorer zero(std::make_unique<ListScorer>(PostingList{{2, 5.f}, {9, 7.f}}, 4));
  EXPECT_EQ(zero.max_score(), 0.0f);
  EXPECT_EQ(zero.max_score_within(0, 100), 0.0f);
  EXPECT_EQ(drain(zero), (std::vector<Hit>{{2, 0.f}, {9, 0.f}}));
}

}  // namespace
}  // namespace kest::query
