#include "query/bind/terms_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "query/bind/bool_query.h"
#include "query/bind/boost_query.h"
#include "query/term_union.h"
#include "query/bind_context.h"
#include "query/term_query.h"
#include "scoring/top_docs_collector.h"
#include "test_index.h"

namespace kest::query::terms_union_test {
namespace {

using testing::TestDoc;
using testing::TestIndex;
using Values = std::vector<std::pair<std::string, uint32_t>>;

constexpr size_t kTitleWords = 60;
constexpr int kTagValues = 3000;

// Segments over several windows and within one, titles skewed over kTitleWords
// words, so that lists run from a few postings to most documents.
std::vector<std::vector<TestDoc>> corpus() {
  std::mt19937_64 rng(41);
  std::vector<std::vector<TestDoc>> segments;
  for (const int size : {7000, 300, 40}) {
    std::vector<TestDoc>& segment = segments.emplace_back();
    for (int i = 0; i < size; ++i) {
      TestDoc d;
      const size_t length = std::uniform_int_distribution<size_t>(1, 12)(rng);
      for (size_t j = 0; j < length; ++j) {
        d.title.push_back("w" +
                          std::to_string(std::geometric_distribution<size_t>(0.08)(rng) % kTitleWords));
      }
      d.tag = "k" + std::to_string(std::uniform_int_distribution<int>(0, kTagValues - 1)(rng));
      segment.push_back(std::move(d));
    }
  }
  return segments;
}

TestIndex& shared_index() {
  static TestIndex* index = new TestIndex(corpus());
  return *index;
}

// A random list: words of the title or tags, some absent, some repeated.
struct List {
  std::string field;
  Values values;
};

List random_list(std::mt19937_64& rng) {
  List out;
  const bool title = rng() % 2 == 0;
  out.field = title ? "title" : "tag";
  const size_t n = std::uniform_int_distribution<size_t>(1, title ? 70 : 400)(rng);
  std::map<std::string, uint32_t> counts;
  for (size_t i = 0; i < n; ++i) {
    std::string v = title ? "w" + std::to_string(rng() % (kTitleWords + 10))
                          : "k" + std::to_string(rng() % (kTagValues + 300));
    ++counts[v];
  }
  for (auto& [v, c] : counts) out.values.emplace_back(v, c);
  std::shuffle(out.values.begin(), out.values.end(), rng);
  return out;
}

struct Pair {
  std::unique_ptr<BoundQuery> terms;
  std::unique_ptr<BoundQuery> bool_query;
};

Pair bind_both(TestIndex& index, const List& list, Scoring scoring) {
  BindContext context(index.searcher());
  Pair out;
  auto terms = TermsUnionQuery(list.field, list.values).bind(context, scoring);
  EXPECT_TRUE(terms.has_value());
  out.terms = std::move(terms).value();
  BoolClauses clauses;
  for (const auto& [value, count] : list.values) {
    clauses.should.push_back(repeated_clause(std::make_unique<TermQuery>(list.field, value),
                                             count));
  }
  auto bool_query = BoolQuery(std::move(clauses), std::nullopt).bind(context, scoring);
  EXPECT_TRUE(bool_query.has_value());
  out.bool_query = std::move(bool_query).value();
  return out;
}

std::unique_ptr<scoring::Scorer> scorer_of(const BoundQuery& q,
                                           const segment::SegmentReader& segment) {
  auto supplier = q.scorer_supplier(segment);
  EXPECT_TRUE(supplier.has_value());
  if (!supplier.has_value() || *supplier == nullptr) return nullptr;
  auto scorer = std::move(**supplier).scorer();
  EXPECT_TRUE(scorer.has_value());
  return std::move(scorer).value();
}

// What a scorer answers for ascending targets: (document landed on, its
// score), moving by next where the target is 0.
using Walk = std::vector<std::pair<DocId, float>>;

Walk walk(scoring::Scorer* s, const std::vector<DocId>& targets) {
  Walk out;
  if (s == nullptr) return out;
  for (const DocId t : targets) {
    const DocId d = t == 0 ? s->next() : s->advance(t);
    out.emplace_back(d, d == kNoMoreDocs ? 0.0f : s->score());
  }
  return out;
}

// Targets from thin (a few per segment, the union following a rare lead)
// to dense (most documents, the union read through); 0 asks for next.
std::vector<DocId> targets(std::mt19937_64& rng, uint32_t doc_count) {
  std::vector<DocId> out;
  const uint32_t stride = std::array<uint32_t, 4>{1, 7, 150, 2500}[rng() % 4];
  for (uint64_t d = 0; d < uint64_t{doc_count} + 10;) {
    out.push_back(rng() % 5 == 0 ? 0 : static_cast<DocId>(d));
    d += 1 + rng() % (2 * stride);
  }
  return out;
}

// Every way the union can be walked gives what the bool of the values' term
// queries gives: the same documents with the same score bits (the values'
// scores added in the bool's order) in scoring context, 1.0 in filter
// context. Exact comparison is safe: both add the same floats in the same
// order from 0.
TEST(TermsUnion, WalksAsTheBoolOfItsTermQueries) {
  TestIndex& index = shared_index();
  for (uint64_t seed = 0; seed < 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const List list = random_list(rng);
    const Scoring scoring = seed % 3 == 0 ? Scoring::Filter : Scoring::Scores;
    const Pair q = bind_both(index, list, scoring);
    for (size_t i = 0; i < index.segment_count(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<DocId> ts = targets(rng, index.reader(i).doc_count());
      auto got = scorer_of(*q.terms, index.reader(i));
      auto want = scorer_of(*q.bool_query, index.reader(i));
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (got == nullptr) continue;
      ASSERT_EQ(got->doc_id(), want->doc_id());
      EXPECT_EQ(walk(got.get(), ts), walk(want.get(), ts));
    }
  }
}

// Windows filled for a caller that walks a window at a time (a count, the
// excluded clauses of a bool) hold what the bool's windows hold, whether the
// union walks windows of its own, reads whole or keeps sorted entries.
TEST(TermsUnion, FillsWindowsAsTheBool) {
  TestIndex& index = shared_index();
  for (uint64_t seed = 0; seed < 90; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed + 3000);
    const List list = random_list(rng);
    const Scoring scoring = seed % 2 == 0 ? Scoring::Filter : Scoring::Scores;
    const Pair q = bind_both(index, list, scoring);
    for (size_t i = 0; i < index.segment_count(); ++i) {
      auto got = scorer_of(*q.terms, index.reader(i));
      auto want = scorer_of(*q.bool_query, index.reader(i));
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (got == nullptr) continue;
      const uint32_t doc_count = index.reader(i).doc_count();
      for (DocId base = 0; base < doc_count; base += scoring::kWindowSize * static_cast<DocId>(1 + rng() % 2)) {
        if (rng() % 3 == 0) {
          // Moved into the window first: nothing below the target is marked.
          const DocId target = base + static_cast<DocId>(rng() % scoring::kWindowSize);
          ASSERT_EQ(got->advance(target), want->advance(target));
        }
        scoring::WindowWords a{};
        scoring::WindowWords b{};
        got->fill_window(base, a);
        want->fill_window(base, b);
        ASSERT_EQ(a, b) << base;
        ASSERT_EQ(got->doc_id(), want->doc_id()) << base;
      }
    }
  }
}

// Read through in one pass, the union offers and counts what the bool's
// scorer loop offers and counts: the same top hits with the same scores,
// and with nothing collected the same count, no score computed (a count
// short of it only where pruning windows said so).
TEST(TermsUnion, BulkScoresAndCountsAsTheBoolsLoop) {
  TestIndex& index = shared_index();
  // Every title word: in the smallest segment a few postings a value, which
  // are read into sorted entries, several of them per document.
  List every_word{"title", {}};
  for (size_t w = 0; w < kTitleWords; ++w) every_word.values.emplace_back("w" + std::to_string(w), 1);
  for (uint64_t seed = 0; seed < 162; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed + 1000);
    const List list = seed < 160 ? random_list(rng) : every_word;
    const Scoring scoring = seed % 2 == 0 ? Scoring::Filter : Scoring::Scores;
    const Pair q = bind_both(index, list, scoring);
    for (size_t i = 0; i < index.segment_count(); ++i) {
      SCOPED_TRACE(i);
      const SegmentId id(i + 1);
      for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{100000}}) {
        scoring::TopDocsCollector got(k, index.reader(i).doc_count());
        auto counted = q.terms->bulk_score(index.reader(i), got, id);
        ASSERT_TRUE(counted.has_value());
        ASSERT_TRUE(counted->has_value());
        scoring::TopDocsCollector want(k, index.reader(i).doc_count());
        uint64_t count = 0;
        auto s = scorer_of(*q.bool_query, index.reader(i));
        for (DocId d = s ? s->doc_id() : kNoMoreDocs; d != kNoMoreDocs; d = s->next()) {
          want.offer(d, id, s->score());
          ++count;
        }
        // A short scoring list collecting top hits is pruned by windows as
        // its bool is: its count is then a lower bound, noted as such.
        if (got.skipped()) {
          EXPECT_GT(k, 0u);
          EXPECT_LE(**counted, count) << k;
        } else {
          EXPECT_EQ(**counted, count) << k;
        }
        EXPECT_EQ(got.into_sorted(), want.into_sorted()) << k;
      }
    }
  }
}

// As a check of a conjunction's candidates, the union answers the bool's
// matches, and it declines when listing its matches costs less than the
// candidates.
TEST(TermsUnion, ChecksCandidatesInFilterContext) {
  TestIndex& index = shared_index();
  for (uint64_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed + 2000);
    const List list = random_list(rng);
    const Pair q = bind_both(index, list, Scoring::Filter);
    for (size_t i = 0; i < index.segment_count(); ++i) {
      auto supplier = q.terms->scorer_supplier(index.reader(i));
      ASSERT_TRUE(supplier.has_value());
      if (*supplier == nullptr) continue;
      ASSERT_TRUE((*supplier)->checks_docs());
      const uint64_t cost = (*supplier)->cost();
      EXPECT_EQ((*supplier)->doc_check(cost), nullptr);
      std::unique_ptr<scoring::DocCheck> check = (*supplier)->doc_check(0);
      ASSERT_NE(check, nullptr);
      auto want = scorer_of(*q.bool_query, index.reader(i));
      for (const DocId t : targets(rng, index.reader(i).doc_count())) {
        if (t == 0 || t >= index.reader(i).doc_count()) continue;
        EXPECT_EQ(check->matches(t), want->advance(t) == t) << t;
      }
    }
  }
  // In scoring context the union gives its scores and checks nothing.
  const Pair scored = bind_both(index, {"tag", {{"k1", 1}, {"k2", 1}}}, Scoring::Scores);
  auto supplier = scored.terms->scorer_supplier(index.reader(0));
  ASSERT_TRUE(supplier.has_value() && *supplier != nullptr);
  EXPECT_FALSE((*supplier)->checks_docs());
  EXPECT_EQ((*supplier)->doc_check(0), nullptr);
}

// The values' union in one segment, following, built from each value's
// own term query.
std::unique_ptr<UnionScorer> following(TestIndex& index, const List& list, Scoring scoring) {
  BindContext context(index.searcher());
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  for (const auto& [value, count] : list.values) {
    auto bound = TermQuery(list.field, value).bind(context, scoring);
    EXPECT_TRUE(bound.has_value());
    auto supplier = (*bound)->scorer_supplier(index.reader(0));
    EXPECT_TRUE(supplier.has_value());
    if (*supplier != nullptr) suppliers.push_back(std::move(*supplier));
  }
  auto scorers =
      build_union(union_values(std::move(suppliers), index.reader(0).doc_count(), scoring));
  EXPECT_TRUE(scorers.has_value());
  return std::make_unique<UnionScorer>(std::move(scorers).value());
}

// Far targets over many values with few postings each make a following
// scorer read its lists whole; frequent values that lead are read window by
// window; values too sparse to follow are read whole from the start.
TEST(TermsUnion, ReadsWholeOnceFollowingCostsMore) {
  TestIndex& index = shared_index();
  Values words;
  for (size_t w = 0; w < kTitleWords; ++w) words.emplace_back("w" + std::to_string(w), 1);
  Values tags;
  for (int t = 0; t < kTagValues; t += 7) tags.emplace_back("k" + std::to_string(t), 1);
  for (const Scoring scoring : {Scoring::Scores, Scoring::Filter}) {
    SCOPED_TRACE(static_cast<int>(scoring));
    const Pair led_words = bind_both(index, {"title", words}, scoring);
    auto led = scorer_of(*led_words.terms, index.reader(0));
    while (led->next() != kNoMoreDocs) {
    }
    EXPECT_FALSE(dynamic_cast<UnionScorer&>(*led).reads_whole());
    std::unique_ptr<UnionScorer> followed = following(index, {"tag", tags}, scoring);
    EXPECT_FALSE(followed->reads_whole());
    for (DocId t = 2100; t < index.reader(0).doc_count(); t += 2100) followed->advance(t);
    EXPECT_TRUE(followed->reads_whole());
    const Pair far_tags = bind_both(index, {"tag", tags}, scoring);
    auto at_once = scorer_of(*far_tags.terms, index.reader(0));
    EXPECT_TRUE(dynamic_cast<UnionScorer&>(*at_once).reads_whole());
    // A disjunction orders its clauses by their bounds: read at once or
    // followed, the union reports the one the bool of its values would.
    EXPECT_EQ(at_once->max_score(), following(index, {"tag", tags}, scoring)->max_score());
  }
}

}  // namespace
}  // namespace kest::query::terms_union_test
