// Binding against a fixed two-segment index: the cases that hinge on what a
// segment holds.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "query/bind/bind.h"
#include "query/parser/parser.h"
#include "scoring/list_scorer.h"
#include "scoring/printers.h"
#include "test_index.h"

namespace kest::query {
namespace {

using scoring::testing::drain;
using scoring::testing::Hit;
using testing::TestDoc;
using testing::TestIndex;

// Segment 1: three documents, the second with two comments (documents 2, 3).
// Segment 2: two documents without comments or tags.
TestIndex make_index() {
  return TestIndex({{TestDoc{{"quick", "fox"}, "New York", {}},
                     TestDoc{{"lazy", "dog"}, "paris", {{"great", "fox"}, {"dull"}}},
                     TestDoc{{"fox"}, std::nullopt, {}}},
                    {TestDoc{{"dog"}, std::nullopt, {}}, TestDoc{{"quick"}, std::nullopt, {}}}});
}

// Binds at the root level, or inside the scope of a nested field.
std::unique_ptr<BoundQuery> bind_json(TestIndex& index, std::string_view text,
                                      Scoring scoring = Scoring::Scores,
                                      std::optional<FieldId> scope = std::nullopt) {
  auto tree = parser::parse_query(json::parse(text).value());
  EXPECT_TRUE(tree.has_value()) << tree.error().display();
  BindContext context(index.searcher());
  std::optional<NestedScopeGuard> guard;
  if (scope) guard.emplace(context.enter_nested(*scope));
  auto bound = bind_query(*tree, context, scoring);
  EXPECT_TRUE(bound.has_value()) << bound.error().display();
  return std::move(bound).value();
}

// The matching documents of each segment.
std::vector<std::vector<DocId>> matches(const BoundQuery& q, const TestIndex& index) {
  std::vector<std::vector<DocId>> out;
  for (size_t s = 0; s < index.segment_count(); ++s) {
    std::vector<DocId> docs;
    auto supplier = q.scorer_supplier(index.reader(s)).value();
    if (supplier != nullptr) {
      for (const Hit& h : drain(*std::move(*supplier).scorer().value())) docs.push_back(h.doc);
    }
    out.push_back(docs);
  }
  return out;
}

using PerSegment = std::vector<std::vector<DocId>>;

TEST(BindIndex, WhatEachClauseMatchesPerSegment) {
  struct Case {
    const char* name;
    const char* json;
    PerSegment docs;
  };
  const Case cases[] = {
      // A keyword value is found by the text it holds, and only by it.
      {"keyword_match_whole_value", R"({"match": {"tag": "New York"}})", {{0}, {}}},
      {"keyword_match_other_case", R"({"match": {"tag": "new york"}})", {{}, {}}},
      {"keyword_match_explicit_analyzer_splits",
       R"({"match": {"tag": {"query": "New York", "analyzer": "standard"}}})",
       {{}, {}}},
      {"multi_match_keyword_and_text",
       R"({"multi_match": {"query": "paris", "fields": ["title", "tag"]}})",
       {{1}, {}}},
      {"text_match_is_analysed", R"({"match": {"title": "QUICK, Fox!"}})", {{0, 4}, {1}}},
      {"term_is_not_analysed", R"({"term": {"title": "Fox"}})", {{}, {}}},
      {"terms_without_values", R"({"terms": {"title": []}})", {{}, {}}},
      {"must_not_terms_without_values",
       R"({"bool": {"must_not": {"terms": {"title": []}}}})",
       {{0, 1, 2, 3, 4}, {0, 1}}},
      {"empty_bool_matches_everything", R"({"bool": {}})", {{0, 1, 2, 3, 4}, {0, 1}}},
      {"must_not_alone",
       R"({"bool": {"must_not": {"match": {"title": "fox"}}}})",
       {{1, 2, 3}, {0, 1}}},
      // "fox" does not occur in segment 2: a required should clause removes
      // the bool there.
      {"should_absent_from_segment",
       R"({"bool": {"must": {"match_all": {}}, "should": {"term": {"title": "fox"}},
           "minimum_should_match": 1}})",
       {{0, 4}, {}}},
      {"should_only_filters_still_match",
       R"({"bool": {"should": [{"bool": {"filter": {"term": {"title": "dog"}}}},
           {"constant_score": {"filter": {"term": {"title": "quick"}}, "boost": 0}}]}})",
       {{0, 1}, {0, 1}}},
      {"nested_child_text_at_top_level", R"({"term": {"comments.text": "fox"}})", {{2}, {}}},
  };
  TestIndex index = make_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(*bind_json(index, c.json), index), c.docs);
  }
}

TEST(BindIndex, InsideANestedScopeMatchAllIsTheLevelsDocuments) {
  TestIndex index = make_index();
  const FieldId scope = testing::kComments;
  EXPECT_EQ(matches(*bind_json(index, R"({"match_all": {}})", Scoring::Scores, scope), index),
            (PerSegment{{2, 3}, {}}));
  // must_not alone excludes from the level's documents, scoring 0.
  auto q = bind_json(index, R"({"bool": {"must_not": {"term": {"comments.text": "fox"}}}})",
                     Scoring::Scores, scope);
  EXPECT_EQ(matches(*q, index), (PerSegment{{3}, {}}));
  auto scorer = std::move(*q->scorer_supplier(index.reader(0)).value()).scorer().value();
  EXPECT_EQ(drain(*scorer), (std::vector<Hit>{{3, 0.0f}}));
}

// Supplier costs order a conjunction's clauses and let the searcher schedule
// segments: a conjunction costs its rarest required clause, a disjunction the
// sum of its clauses.
TEST(BindIndex, SupplierCosts) {
  struct Case {
    const char* json;
    uint64_t cost;  // in segment 1
  };
  const Case cases[] = {
      {R"({"bool": {"must": {"match_all": {}}, "filter": {"term": {"title": "fox"}}}})", 2},
      {R"({"bool": {"should": [{"term": {"title": "fox"}}, {"term": {"title": "dog"}}],
          "must_not": {"match_all": {}}}})",
       3},
      {R"({"dis_max": {"queries": [{"match_all": {}}, {"term": {"title": "fox"}}]}})", 7},
      {R"({"constant_score": {"filter": {"term": {"title": "dog"}}}})", 1},
      {R"({"boosting": {"positive": {"match_all": {}}, "negative": {"term": {"title": "dog"}}}})",
       5},
      {R"({"bool": {"must": {"term": {"title": "quick"}}, "boost": 2}})", 1},
  };
  TestIndex index = make_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto supplier = bind_json(index, c.json)->scorer_supplier(index.reader(0)).value();
    ASSERT_NE(supplier, nullptr);
    EXPECT_EQ(supplier->cost(), c.cost);
  }
}

TEST(BindIndex, MatchTextWithoutTokensMatchesNothing) {
  TestIndex index = make_index();
  auto q = bind_json(index, R"({"match": {"title": "?! ..."}})");
  EXPECT_EQ(q->shape().cost, 0u);
  EXPECT_EQ(q->scorer_supplier(index.reader(0)).value(), nullptr);
}

TEST(BindIndex, CompoundQueriesExplainByTheirScorer) {
  TestIndex index = make_index();
  auto q = bind_json(index, R"({"bool": {"should": [{"term": {"title": "fox"}},
                                  {"term": {"title": "quick"}}]}})");
  auto scorer = std::move(*q->scorer_supplier(index.reader(0)).value()).scorer().value();
  const float score = scorer->score();  // document 0 holds both terms
  const Explanation e = q->explain(index.reader(0), 0).value();
  EXPECT_EQ(e.value, score);
  EXPECT_EQ(e.description, "score(doc=0)");
  EXPECT_EQ(q->explain(index.reader(0), 1).value().description, "doc 1 not matched");
}

// Every hit of every segment, for comparing bindings.
std::vector<std::vector<Hit>> hits(const BoundQuery& q, const TestIndex& index) {
  std::vector<std::vector<Hit>> out;
  for (size_t s = 0; s < index.segment_count(); ++s) {
    auto supplier = q.scorer_supplier(index.reader(s)).value();
    out.push_back(supplier == nullptr ? std::vector<Hit>{}
                                      : drain(*std::move(*supplier).scorer().value()));
  }
  return out;
}

// A boost of a term, of a repeated word or of a sum of should clauses is
// folded into what it boosts, which keeps its shape (and so its
// executions); the scores are the boosted ones, to the rounding of where
// the product is taken (exactly for a factor of 2). A boost elsewhere, and
// in filter context, still wraps.
TEST(BindIndex, ABoostFoldsIntoTheTermOrTheSumItBoosts) {
  TestIndex index = make_index();
  struct Case {
    const char* name;
    const char* boosted;
    const char* plain;
    float factor;
    ShapeKind kind;
  };
  const Case cases[] = {
      {"term_by_2", R"({"term": {"title": {"value": "fox", "boost": 2}}})",
       R"({"term": {"title": "fox"}})", 2.0f, ShapeKind::Term},
      {"term_by_3", R"({"term": {"title": {"value": "fox", "boost": 3}}})",
       R"({"term": {"title": "fox"}})", 3.0f, ShapeKind::Term},
      {"repeated_word", R"({"match": {"title": "quick quick quick"}})",
       R"({"term": {"title": "quick"}})", 3.0f, ShapeKind::Term},
      {"boosted_twice",
       R"({"bool": {"should": {"term": {"title": {"value": "dog", "boost": 2}}}, "boost": 2}})",
       R"({"term": {"title": "dog"}})", 4.0f, ShapeKind::Term},
      {"sum_of_shoulds",
       R"({"bool": {"should": [{"term": {"title": "fox"}}, {"match": {"title": "dog dog"}}],
           "boost": 2}})",
       R"({"bool": {"should": [{"term": {"title": "fox"}}, {"match": {"title": "dog dog"}}]}})",
       2.0f, ShapeKind::Disjunction},
      {"match_words", R"({"match": {"title": {"query": "quick fox", "boost": 0.5}}})",
       R"({"match": {"title": "quick fox"}})", 0.5f, ShapeKind::Disjunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto boosted = bind_json(index, c.boosted);
    auto plain = bind_json(index, c.plain);
    EXPECT_EQ(boosted->shape().kind, c.kind);
    const auto got = hits(*boosted, index);
    const auto want = hits(*plain, index);
    ASSERT_EQ(got.size(), want.size());
    for (size_t s = 0; s < got.size(); ++s) {
      ASSERT_EQ(got[s].size(), want[s].size());
      for (size_t i = 0; i < got[s].size(); ++i) {
        EXPECT_EQ(got[s][i].doc, want[s][i].doc);
        const float scaled = want[s][i].score * c.factor;
        if (c.factor == 2.0f || c.factor == 4.0f || c.factor == 0.5f) {
          EXPECT_EQ(got[s][i].score, scaled);
        } else {
          EXPECT_NEAR(got[s][i].score, scaled, 1e-6f * scaled);
        }
        // The explanation of the folded boost gives the score's bits.
        EXPECT_EQ(boosted->explain(index.reader(s), got[s][i].doc).value().value, got[s][i].score);
      }
    }
  }
  // A term's explanation names the boost folded into its weight.
  auto term = bind_json(index, R"({"term": {"title": {"value": "fox", "boost": 3}}})");
  const Explanation e = term->explain(index.reader(0), 0).value();
  ASSERT_FALSE(e.details.empty());
  EXPECT_EQ(e.details.back().description, "boost");
  EXPECT_EQ(e.details.back().value, 3.0f);
  // In filter context, under a must beside a should and when negative, a
  // boost still wraps the query.
  for (const char* json : {R"({"bool": {"must": {"term": {"title": "fox"}},
                               "should": {"term": {"title": "dog"}}, "boost": 2}})",
                           R"({"term": {"title": {"value": "fox", "boost": -1}}})"}) {
    EXPECT_EQ(bind_json(index, json)->shape().kind, ShapeKind::Other) << json;
  }
  EXPECT_EQ(bind_json(index, R"({"term": {"title": {"value": "fox", "boost": 2}}})",
                      Scoring::Filter)
                ->shape()
                .kind,
            ShapeKind::Other);
}

// A dis_max with tie_breaker 1 (most_fields) is the sum of its queries,
// read in as one disjunction; with 0 it stays a dis_max.
TEST(BindIndex, ADisMaxOfTieBreakerOneIsTheSumOfItsQueries) {
  TestIndex index = make_index();
  auto sum = bind_json(index, R"({"multi_match": {"query": "quick fox", "fields": ["title", "tag"],
                                  "type": "most_fields"}})");
  EXPECT_EQ(sum->shape().kind, ShapeKind::Disjunction);
  auto best = bind_json(index, R"({"multi_match": {"query": "quick fox",
                                   "fields": ["title", "tag"]}})");
  EXPECT_EQ(best->shape().kind, ShapeKind::Other);
  // The sum of a field's match with itself is twice it.
  auto twice = bind_json(index, R"({"dis_max": {"queries": [{"match": {"title": "quick fox"}},
                                    {"match": {"title": "quick fox"}}], "tie_breaker": 1}})");
  auto once = bind_json(index, R"({"match": {"title": "quick fox"}})");
  const auto got = hits(*twice, index);
  const auto want = hits(*once, index);
  ASSERT_EQ(got.size(), want.size());
  for (size_t s = 0; s < got.size(); ++s) {
    ASSERT_EQ(got[s].size(), want[s].size());
    for (size_t i = 0; i < got[s].size(); ++i) {
      EXPECT_EQ(got[s][i].doc, want[s][i].doc);
      EXPECT_NEAR(got[s][i].score, 2 * want[s][i].score, 4e-6f * want[s][i].score);
    }
  }
}

// Binds inside the given scopes, entered outermost first.
Result<std::unique_ptr<BoundQuery>> bind_in(BindContext& context, const ScoringExpression& tree,
                                            std::span<const std::optional<FieldId>> scopes) {
  if (scopes.empty()) return bind_query(tree, context, Scoring::Scores);
  NestedScopeGuard scope = context.enter_nested(scopes.front());
  return bind_in(context, tree, scopes.subspan(1));
}

// One searcher serves bindings on several threads at once, each in a context
// of its own: the nested scopes one binding enters never reach another.
TEST(BindIndex, ConcurrentBindingsOnOneSearcherMatchSequentialOnes) {
  const std::optional<FieldId> comments = testing::kComments;
  struct Case {
    const char* json;
    std::vector<std::optional<FieldId>> scopes;
  };
  const std::vector<Case> cases = {
      {R"({"match_all": {}})", {}},
      {R"({"match_all": {}})", {comments}},
      {R"({"match_all": {}})", {comments, std::nullopt}},  // back to the root
      {R"({"bool": {"must_not": {"term": {"comments.text": "fox"}}}})", {comments}},
      {R"({"bool": {"must_not": {"term": {"title": "fox"}}}})", {}},
      {R"({"constant_score": {"filter": {"bool": {}}, "boost": 3}})", {comments}},
      {R"({"boosting": {"positive": {"match_all": {}}, "negative": {"term": {"title": "dog"}}}})",
       {}},
      {R"({"dis_max": {"queries": [{"match": {"title": "quick fox"}}, {"match_all": {}}],
          "tie_breaker": 0.5}})",
       {comments, std::nullopt}},
      {R"({"bool": {"should": {"match": {"comments.text": "great"}}, "filter": {"bool": {}},
          "boost": 2}})",
       {comments}},
  };
  TestIndex index = make_index();
  std::vector<ScoringExpression> trees;
  std::vector<std::vector<std::vector<Hit>>> expected;
  for (const Case& c : cases) {
    trees.push_back(parser::parse_query(json::parse(c.json).value()).value());
    BindContext context(index.searcher());
    expected.push_back(hits(*bind_in(context, trees.back(), c.scopes).value(), index));
  }
  // Inside the comments scope match_all is the child documents only: the
  // scopes do reach the binding.
  ASSERT_EQ(expected[1], (std::vector<std::vector<Hit>>{{{2, 1.0f}, {3, 1.0f}}, {}}));
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_EQ(expected[0], expected[2]);

  constexpr size_t kThreads = 8;
  constexpr size_t kRounds = 40;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < kRounds; ++round) {
        // Each thread walks the cases from its own offset, so bindings in
        // different scopes overlap.
        for (size_t k = 0; k < cases.size(); ++k) {
          const size_t i = (t + round + k) % cases.size();
          BindContext context(index.searcher());
          auto bound = bind_in(context, trees[i], cases[i].scopes);
          if (!bound.has_value() || hits(**bound, index) != expected[i]) {
            failures[t].push_back(cases[i].json);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << " first differed on "
                                     << failures[t].front();
  }
}

}  // namespace
}  // namespace kest::query
