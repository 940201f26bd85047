// The span queries over a small analysed index.

#include "query/span/span_query.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/parser/span_expression.h"
#include "query/term_query.h"
#include "run_query.h"

namespace kest::query {
namespace {

using testing::bind_ok;
using testing::body_score;
using testing::docs_of;
using testing::hits;
using testing::PerSegment;
using testing::PositionalIndex;
using testing::try_bind;

// Segment 1: documents 0 to 5; segment 2: 0 to 2.
PositionalIndex make_index() {
  return PositionalIndex({{{"a b"},
                           {"b a"},
                           {"a x b"},
                           {"a b a b"},
                           {"x x a x x a x x x a"},
                           {"a x b a b c", "tag"}},
                          {{"a b"}, {"b b"}, {"c a"}}});
}

// Each builder returns JSON text that try_bind parses, and term always targets the body field.
std::string term(std::string_view t) { return R"({"span_term": {"body": ")" + std::string(t) + R"("}})"; }

std::string near(std::vector<std::string> terms, uint32_t slop, bool in_order) {
  std::string clauses;
  for (const std::string& t : terms) {
    if (!clauses.empty()) clauses += ", ";
    clauses += term(t);
  }
  return R"({"span_near": {"clauses": [)" + clauses + R"(], "slop": )" + std::to_string(slop) +
         R"(, "in_order": )" + (in_order ? "true" : "false") + "}}";
}

std::string first(const std::string& inner, uint32_t end) {
  return R"({"span_first": {"match": )" + inner + R"(, "end": )" + std::to_string(end) + "}}";
}

std::string span_not(const std::string& include, const std::string& exclude) {
  return R"({"span_not": {"include": )" + include + R"(, "exclude": )" + exclude + "}}";
}

// For each case the matched documents are checked in order, one list per segment.
TEST(SpanQueries, WhatEachMatches) {
  PositionalIndex index = make_index();
  struct Case {
    const char* name;
    std::string json;
    PerSegment docs;
  };
  // Positions count from 0, and span_first keeps spans ending at or before end. Under first_1 an a
  // must sit at position 0, so document 1, b a, drops out. near_sloppy with slop 1 adds document
  // 2, a x b, where one position separates a and b.
  const Case cases[] = {
      {"term", term("b"), {{0, 1, 2, 3, 5}, {0, 1}}},
      {"near_ordered", near({"a", "b"}, 0, true), {{0, 3, 5}, {0}}},
      {"near_unordered", near({"a", "b"}, 0, false), {{0, 1, 3, 5}, {0}}},
      {"near_sloppy", near({"a", "b"}, 1, true), {{0, 2, 3, 5}, {0}}},
      {"near_missing_term", near({"a", "zz"}, 5, false), {{}, {}}},
      {"first_0", first(term("a"), 0), {{}, {}}},
      {"first_1", first(term("a"), 1), {{0, 2, 3, 5}, {0}}},
      {"first_of_near", first(near({"a", "b"}, 0, true), 2), {{0, 3}, {0}}},
      // The smaller end applies, inside or outside.
      {"first_in_first", first(first(term("b"), 5), 2), {{0, 1, 3}, {0, 1}}},
      {"first_in_first_outer_smaller", first(first(term("b"), 2), 5), {{0, 1, 3}, {0, 1}}},
      // The exclude side is looked at anywhere in the document.
      {"not", span_not(term("a"), term("x")), {{0, 1, 3}, {0, 2}}},
      {"not_other_term", span_not(term("a"), term("c")), {{0, 1, 2, 3, 4}, {0}}},
      {"not_missing_exclude", span_not(term("a"), term("zz")), {{0, 1, 2, 3, 4, 5}, {0, 2}}},
      // span_first limits the include side only.
      {"first_of_not", first(span_not(term("b"), term("x")), 2), {{0, 1, 3}, {0, 1}}},
      {"not_of_first", span_not(first(term("b"), 2), term("a")), {{}, {1}}},
      {"not_in_not", span_not(span_not(term("a"), term("x")), term("c")), {{0, 1, 3}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_ok(index, c.json);
    // bind_ok already records a failed bind; the assertion stops the case before the null result
    // is dereferenced.
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(docs_of(hits(*bound, index)), c.docs);
    // None of these bound span queries gives a cost in its shape.
    EXPECT_EQ(bound->shape().cost, std::nullopt);
  }
}

TEST(SpanQueries, FrequenciesScoreWithBm25) {
  PositionalIndex index = make_index();
  // The weight comes from a separate binding of weight_from, so span_first and span_not cases are
  // compared with the weight of the query they wrap.
  auto weight_of = [&](const std::string& json) {
    auto b = bind_ok(index, json);
    return dynamic_cast<const BoundSpanNearQuery&>(*b).weight();
  };
  struct Case {
    const char* name;
    std::string json;
    std::string weight_from;
    size_t segment;
    DocId doc;
    float freq;
  };
  // Each freq is what body_score must be fed to equal the hit's score. a x b under slop 1 counts
  // 0.5. a b a b holds ordered matches at positions 0-1 and 2-3, and span_first with end 2 keeps
  // only the first of them.
  const Case cases[] = {
      {"term_tf", term("a"), term("a"), 0, 4, 3.0f},
      // Positions 2, 5, 9: two end at or before 6.
      {"term_under_limit", first(term("a"), 6), term("a"), 0, 4, 2.0f},
      {"ordered_slop_1", near({"a", "b"}, 1, true), near({"a", "b"}, 1, true), 0, 2, 0.5f},
      {"ordered_twice", near({"a", "b"}, 0, true), near({"a", "b"}, 0, true), 0, 3, 2.0f},
      {"unordered_once", near({"a", "b"}, 0, false), near({"a", "b"}, 0, false), 0, 3, 1.0f},
      {"ordered_limit", first(near({"a", "b"}, 0, true), 2), near({"a", "b"}, 0, true), 0, 3, 1.0f},
      // A too-wide first candidate does not hide the later match.
      {"later_start", near({"a", "b"}, 0, true), near({"a", "b"}, 0, true), 0, 5, 1.0f},
      {"not_scores_as_include", span_not(term("a"), term("x")), term("a"), 0, 3, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_ok(index, c.json);
    const auto got = hits(*bound, index);
    bool found = false;
    // The expected document must be among the segment's hits, and its score is compared exactly,
    // not within a tolerance.
    for (const auto& h : got[c.segment]) {
      if (h.doc != c.doc) continue;
      found = true;
      EXPECT_EQ(h.score, body_score(index, c.segment, c.doc, weight_of(c.weight_from), c.freq));
    }
    EXPECT_TRUE(found);
  }
  // Under span_first 2 the document with positions 2, 5, 9 is no match.
  EXPECT_EQ(docs_of(hits(*bind_ok(index, first(term("a"), 2)), index))[0],
            (std::vector<DocId>{0, 1, 2, 3, 5}));
}

// A span_term must match the same documents in the same order as a plain TermQuery and score each
// within float tolerance.
TEST(SpanQueries, SpanTermAgreesWithTheTermQuery) {
  PositionalIndex index = make_index();
  for (const char* t : {"a", "b", "x", "c"}) {
    SCOPED_TRACE(t);
    auto span = hits(*bind_ok(index, term(t)), index);
    BindContext context(index.searcher());
    auto plain = hits(*TermQuery("body", t).bind(context, Scoring::Scores).value(), index);
    ASSERT_EQ(docs_of(span), docs_of(plain));
    for (size_t s = 0; s < span.size(); ++s) {
      for (size_t i = 0; i < span[s].size(); ++i) {
        EXPECT_FLOAT_EQ(span[s][i].score, plain[s][i].score);
      }
    }
  }
}

// span_term, alone or under span_not or span_first, rejects an integer field at bind time, while
// span_near over one does not.
TEST(SpanQueries, FieldsWithoutPositionsAndFieldKinds) {
  PositionalIndex index = make_index();
  // Keyword postings carry no positions.
  EXPECT_EQ(docs_of(hits(*bind_ok(index, R"({"span_term": {"tag": "tag"}})"), index)),
            (PerSegment{{}, {}}));
  // span_near checks no field kind: no hits, no error.
  EXPECT_EQ(docs_of(hits(*bind_ok(index, R"({"span_near": {"clauses": [{"span_term": {"n": "1"}}]}})"),
                         index)),
            (PerSegment{{}, {}}));
  for (const char* json : {R"({"span_term": {"n": "1"}})",
                           R"({"span_not": {"include": {"span_term": {"body": "a"}}, )"
                           R"("exclude": {"span_term": {"n": "1"}}}})",
                           R"({"span_first": {"match": {"span_term": {"n": "1"}}, "end": 3}})"}) {
    SCOPED_TRACE(json);
    auto bound = try_bind(index, json);
    ASSERT_FALSE(bound.has_value());
    // The message names span_term even when it sits inside span_not or span_first.
    EXPECT_EQ(bound.error().message(),
              "span_term query on [n]: span_term queries apply to text and keyword fields only, "
              "and [n] is a [integer] field");
  }
}

TEST(SpanQueries, Explain) {
  PositionalIndex index = make_index();
  auto bound = bind_ok(index, near({"a", "b"}, 0, true));
  const auto got = hits(*bound, index);
  // Ordered a b with slop 0 matches documents 0, 3 and 5 of the first segment, so hit 1 is
  // document 3 and explain must give its score.
  EXPECT_EQ(bound->explain(index.reader(0), 3).value().value, got[0][1].score);
  // The second segment holds no "x".
  auto x = bind_ok(index, near({"x", "a"}, 0, true));
  EXPECT_EQ(x->explain(index.reader(1), 0).value().description, "no matching docs in segment");
}

// Expressions built directly skip the parser, so bind_query itself must refuse deep nesting: 100
// span_first levels bind, 1000 fail with InvalidQuery.
TEST(SpanQueries, NestingIsBoundedWhenBuiltByOtherMeansThanTheParser) {
  PositionalIndex index = make_index();
  auto nest = [](size_t levels) {
    SpanExpression e{SpanExpression::SpanTerm{"body", "a"}};
    for (size_t i = 0; i < levels; ++i) {
      // Each level moves the expression built so far under a new span_first with end 5.
      SpanExpression outer{SpanExpression::SpanFirst{std::make_unique<SpanExpression>(std::move(e)), 5}};
      e = std::move(outer);
    }
    return ScoringExpression(ScoringExpression::Span{std::move(e)});
  };
  EXPECT_TRUE(bind_query(nest(100), index.searcher(), Scoring::Scores).has_value());
  auto deep = bind_query(nest(1000), index.searcher(), Scoring::Scores);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidQuery);
}

}  // namespace
}  // namespace kest::query
