/*
 * Tests for the query parser: each clause kind is checked against its tag, deep copies of large
 * trees are checked for independence from their source, and number display and narrowing are
 * checked against fixed cases. Each test turns text into JSON, passes it to a parser entry point,
 * and then looks at the variant node, the `display()` string or `clone()`. `parse_query_node`
 * yields a bare `ScoringExpression`. `parse_query_expression_node` yields a `QueryExpression`
 * whose tag covers fusion as well.
 */
#include "query/parser/scoring_expression.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"
#include "query/parser/query_expression.h"

namespace kest::query {
namespace {

using E = ScoringExpression;

// Reads text as JSON and then as a single query node; a parse failure is reported with the
// parser's own `display()` message. The `json::parse(...).value()` call assumes the text is valid
// JSON.
ScoringExpression parse(std::string_view text) {
  auto tree = parser::parse_query_node(json::parse(text).value());
  EXPECT_TRUE(tree.has_value()) << tree.error().display();
  return std::move(tree).value();
}

// The tags are the order in which binding dispatches; one clause of each kind.
TEST(QueryTree, EachClauseParsesToTheKindWithItsFixedTag) {
  // Pairs a one-clause request with the tag its parsed kind must carry.
  struct Case {
    const char* json;
    uint8_t tag;
  };
  // A term clause with a boost parses to tag 15 rather than 0, so it is wrapped as a Boost node.
  // All four span clauses share tag 23. Tags 11 and 12 have no row here and are checked below.
  const Case cases[] = {
      {R"({"term": {"a": "x"}})", 0},
      {R"({"terms": {"a": []}})", 1},
      {R"({"match": {"a": "x"}})", 2},
      {R"({"match_phrase": {"a": "x"}})", 3},
      {R"({"match_bool_prefix": {"a": "x"}})", 4},
      {R"({"bool": {}})", 5},
      {R"({"dis_max": {"queries": []}})", 6},
      {R"({"exists": {"field": "a"}})", 7},
      {R"({"prefix": {"a": "x"}})", 8},
      {R"({"constant_score": {"filter": {"match_all": {}}}})", 9},
      {R"({"nested": {"path": "a", "query": {"match_all": {}}}})", 10},
      {R"({"geo_shape": {"a": {"shape": 1}}})", 13},
      {R"({"range": {"a": {}}})", 14},
      {R"({"term": {"a": {"value": "x", "boost": 2}}})", 15},
      {R"({"script_score": {"script": {"source": "1"}}})", 16},
      {R"({"function_score": {}})", 17},
      {R"({"boosting": {"positive": {"match_all": {}}, "negative": {"match_all": {}}}})", 18},
      {R"({"fuzzy": {"a": "x"}})", 19},
      {R"({"regexp": {"a": "x"}})", 20},
      {R"({"wildcard": {"a": "x"}})", 21},
      {R"({"multi_match": {"query": "x", "fields": []}})", 22},
      {R"({"span_term": {"a": "x"}})", 23},
      {R"({"span_near": {"clauses": [{"span_term": {"a": "x"}}]}})", 23},
      {R"({"span_not": {"include": {"span_term": {"a": "x"}}, "exclude": {"span_term": {"a": )"
          R"("y"}}}})", 23},
      {R"({"span_first": {"match": {"span_term": {"a": "x"}}, "end": 1}})", 23},
      {R"({"knn": {"field": "v", "query_vector": [1]}})", 24},
      {R"({"match_all": {}})", 25},
      {R"({"match_none": {}})", 26},
  };
  // SCOPED_TRACE labels any failure with the JSON that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto q = parser::parse_query_expression_node(json::parse(c.json).value());
    ASSERT_TRUE(q.has_value()) << q.error().display();
    // The expression's tag and the kind of the ScoringExpression in its variant must agree, so
    // both are compared with the same expected number.
    EXPECT_EQ(q->tag(), c.tag);
    EXPECT_EQ(static_cast<uint8_t>(std::get<E>(q->expression).kind()), c.tag);
  }
  // The two geo kinds the parser does not make yet keep their places.
  EXPECT_EQ(E(E::GeoDistance{}).kind(), E::Kind::GeoDistance);
  // GeoDistance and GeoBoundingBox fill 11 and 12, between nested (10) and geo_shape (13).
  EXPECT_EQ(static_cast<int>(E::Kind::GeoDistance), 11);
  EXPECT_EQ(static_cast<int>(E(E::GeoBoundingBox{}).kind()), 12);

  // Fusion is not a ScoringExpression kind, so its tag is the separate constant on
  // QueryExpression.
  auto fusion = parser::parse_query_expression_node(
      json::parse(R"({"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}})").value());
  ASSERT_TRUE(fusion.has_value());
  // `kFusionTag` is named rather than given as a number, so this line checks only that fusion maps
  // to that constant.
  EXPECT_EQ(fusion->tag(), QueryExpression::kFusionTag);
}

TEST(QueryTree, DeepCopyIsEqualAndIndependentOfItsSource) {
  // The top-level boost of 3 makes the root a Boost node wrapping the Bool, which the node lookups
  // below go through. The tree also reaches nested, span, script params, a geo shape with a null
  // and unsorted keys, and a vector.
  constexpr const char* kTree = R"({"bool": {
      "must": [{"term": {"a": {"value": "x", "boost": 2}}},
               {"geo_shape": {"loc": {"shape": {"type": "Polygon", "z": [1, {"b": null,
                 "a": 2}]}}}}],
      "should": [{"span_not": {"include": {"span_term": {"f": "a"}},
                               "exclude": {"span_first": {"match": {"span_term": {"f": "b"}},
                               "end": 2}}}},
                 {"dis_max": {"queries": [{"match": {"t": "q"}}], "tie_breaker": 0.5}}],
      "must_not": {"nested": {"path": "n", "query": {"range": {"n.x": {"gte": 1.5, "lt": "z"}}},
                              "inner_hits": {"name": "hits"}}},
      "filter": [{"script_score": {"query": {"boosting": {"positive": {"match_all": {}},
                                                          "negative": {"exists": {"field": "e"}}}},
                                   "script": {"source": "_score * k", "params": {"k": 3,
                                   "j": 0.25}}}},
                 {"function_score": {"field_value_factor": {"field": "p", "modifier": "sqrt"},
                                     "query": {"constant_score": {"filter": {"knn": {
                                         "field": "v", "query_vector": [1, 2.5]}}}}}}],
      "minimum_should_match": 1, "boost": 3}})";
  // The source is held by `unique_ptr` so it can be destroyed while the copy is still checked.
  auto source = std::make_unique<E>(parse(kTree));
  const std::string display = source->display();
  // The clone must display exactly as the source did.
  E copy = source->clone();
  EXPECT_EQ(copy.display(), display);

  // No child is shared: the copy's nodes live in their own allocations.
  const auto& src_bool = std::get<E::Bool>(std::get<E::Boost>(source->node).query->node);
  const auto& dst_bool = std::get<E::Bool>(std::get<E::Boost>(copy.node).query->node);
  // Distinct addresses at each level show that the copy's nodes were allocated afresh rather than
  // shared with the source.
  EXPECT_NE(&src_bool, &dst_bool);
  EXPECT_NE(&src_bool.must[0], &dst_bool.must[0]);
  const auto& src_not = std::get<E::Nested>(src_bool.must_not[0].node);
  const auto& dst_not = std::get<E::Nested>(dst_bool.must_not[0].node);
  // The nested clause's child query is held through a pointer, so the pointers themselves must
  // differ.
  EXPECT_NE(src_not.query.get(), dst_not.query.get());
  const auto& src_span =
      std::get<SpanExpression::SpanNot>(std::get<E::Span>(src_bool.should[0].node).expression.node);
  const auto& dst_span =
      std::get<SpanExpression::SpanNot>(std::get<E::Span>(dst_bool.should[0].node).expression.node);
  // The span_not exclude lies two span levels down, which checks that the copy recurses into
  // SpanExpression as well.
  EXPECT_NE(src_span.exclude.get(), dst_span.exclude.get());

  // Dropping the source leaves the copy whole (the sanitizer build checks
  // that nothing of it was freed).
  source.reset();
  EXPECT_EQ(copy.display(), display);
  // The shape keeps its object keys in request order.
  EXPECT_NE(display.find(R"({"type":"Polygon","z":[1,{"b":null,"a":2}]})"), std::string::npos);
}

TEST(QueryTree, FusionCopyIsDeep) {
  auto q = parser::parse_query_expression_node(
      json::parse(R"({"fusion": {"sources": [{"fusion": {"sources": [{"term": {"a": 1}},
        {"match_all": {}}]}},
                                            {"match_none": {}}], "weights": [1, 2]}})")
          .value());
  ASSERT_TRUE(q.has_value());
  auto source = std::make_unique<QueryExpression>(std::move(q).value());
  const std::string display = source->display();
  QueryExpression copy = source->clone();
  source.reset();
  EXPECT_EQ(copy.display(), display);
}

// Each bound prints as its value alone, and its clone prints the same.
TEST(QueryTree, RangeBoundDisplayIsTheBareValue) {
  struct Case {
    RangeBound bound;
    const char* display;
  };
  // Reals print in plain notation without an exponent: 10.0 prints as "10", 1e21 with all 22
  // digits, and 1.5e-7 as "0.00000015". INT64_MIN prints in full. An empty text bound prints as an
  // empty string.
  const Case cases[] = {
      {RangeBound::integer(10), "10"},
      {RangeBound::integer(-3), "-3"},
      {RangeBound::integer(INT64_MIN), "-9223372036854775808"},
      {RangeBound::real(10.0), "10"},
      {RangeBound::real(2.5), "2.5"},
      {RangeBound::real(0.1), "0.1"},
      {RangeBound::real(-0.5), "-0.5"},
      {RangeBound::real(1e21), "1000000000000000000000"},
      {RangeBound::real(1.5e-7), "0.00000015"},
      {RangeBound::text("2024-01-01||+1d"), "2024-01-01||+1d"},
      {RangeBound::text(""), ""},
      {RangeBound::boolean(true), "true"},
      {RangeBound::boolean(false), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.bound.display(), c.display);
    EXPECT_EQ(c.bound.clone().display(), c.display);
  }
}

TEST(QueryNumbers, NarrowingToFloatRoundsAndSaturatesLikeHardware) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // This value lies exactly halfway between float max and 2^128, so round-to-nearest-even sends it
  // to infinity. The double just below it rounds down to float max.
  constexpr double kHalfwayToInf = 0x1.ffffffp127;
  struct Case {
    double in;
    float out;
  };
  const Case cases[] = {
      {0.1, 0.1f},
      {kMax, std::numeric_limits<float>::max()},
      {std::nextafter(kHalfwayToInf, 0.0), std::numeric_limits<float>::max()},
      {kHalfwayToInf, kInf},
      {1e300, kInf},
      {-1e300, -kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {1e-50, 0.0f},
  };
  // Each case holds for both overflow directions and for underflow: 1e-50 becomes 0, and ±1e300
  // becomes ±infinity.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_f32(c.in), c.out);
  }
  // NaN cannot be compared with EXPECT_EQ, so it is checked with `isnan`.
  EXPECT_TRUE(std::isnan(to_f32(std::nan(""))));
  // 0.3f prints as its shortest form "0.3". The literal 16777217 is 2^24 + 1, which a float cannot
  // hold, so it is stored as 16777216 and prints that way.
  EXPECT_EQ(plain_decimal(0.3f), "0.3");
  EXPECT_EQ(plain_decimal(16777217.0f), "16777216");
  // Infinities print as the word `inf`, with a sign when negative.
  EXPECT_EQ(plain_decimal(-kInf), "-inf");
}

}  // namespace
}  // namespace kest::query
