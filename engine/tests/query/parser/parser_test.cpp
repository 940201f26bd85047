// JSON clauses to the display form of the tree they parse to, or to the exact
// InvalidQuery text they fail with. One table per family of clauses.

#include "query/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "query/parser/geo_clauses.h"

namespace kest::query::parser {
namespace {

// Where a fusion may stand, said wherever one stands inside a query.
constexpr const char* kFusionInside =
    "fusion: a rank fusion ranks documents and selects none, so it stands only as the whole query "
    "of a search, as {\"query\": {\"fusion\": ...}}, never inside another query";

// Picks the parser entry point for a row. Node uses parse_query_node. Query uses parse_query,
// which also unwraps a body given as {"query": ...}. Expression uses parse_query_expression_node,
// the only entry that accepts a fusion at the top.
enum class Entry { Node, Query, Expression };

// One table row: exactly one of display and error is set, and run decides between success and
// failure by whether display is null.
struct Case {
  // Defaults to Node through ok and err unless a row names another entry.
  Entry entry;
  const char* json;
  const char* display;  // expected display form, or nullptr
  const char* error;    // expected InvalidQuery message, or nullptr
};

// A row that must parse and then print exactly as display.
Case ok(const char* json, const char* display, Entry entry = Entry::Node) {
  return {entry, json, display, nullptr};
}
// A row that must fail with InvalidQuery and exactly this message.
Case err(const char* json, const char* error, Entry entry = Entry::Node) {
  return {entry, json, nullptr, error};
}

// The table's JSON text is parsed with InvalidQuery as the error kind and value() is taken without
// checking, so every row's text must itself be well formed JSON.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Value value = json::parse(c.json, ErrorKind::InvalidQuery).value();
    // The lambda turns each entry's result into one Result<std::string>. KEST_ASSIGN_OR_RETURN
    // passes a parse error straight back as the lambda's error, and success yields the tree's
    // display text, so both outcomes are compared the same way below.
    Result<std::string> got = [&]() -> Result<std::string> {
      switch (c.entry) {
        case Entry::Node: {
          KEST_ASSIGN_OR_RETURN(ScoringExpression e, parse_query_node(value));
          return e.display();
        }
        case Entry::Query: {
          KEST_ASSIGN_OR_RETURN(ScoringExpression e, parse_query(value));
          return e.display();
        }
        case Entry::Expression: {
          // Only this entry yields a QueryExpression, the form that may hold a fusion.
          KEST_ASSIGN_OR_RETURN(QueryExpression e, parse_query_expression_node(value));
          return e.display();
        }
      }
      // Reached only if entry holds a value outside the three enumerators; it keeps every path
      // returning a value.
      return std::string();
    }();
    // A row with display set must succeed with that exact text; any other row must fail.
    if (c.display != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got.value(), c.display);
    } else {
      // On an unexpected success, the printed display shows what was parsed instead.
      ASSERT_FALSE(got.has_value()) << got.value();
      // Every refusal in these tables is InvalidQuery, whatever the clause.
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The single key of the query object names the clause, and the lookup is case sensitive, so Term
// is unknown. query is no clause name for the Node entry but is unwrapped by the Query entry.
// match_all and match_none bodies go through the same key check as other clauses: match_all allows
// only boost, and match_none allows no key, with a message asking for an empty object. A fusion is
// refused by Node and Query, at the top or nested inside a bool.
TEST(QueryParser, DispatchByTheOnlyKeyword) {
  // Besides distance and boost, a geo_distance body holds exactly one field key. Its point may be
  // the text "lat,lon", an array [lon, lat] or an object, so "1,2" and [2, 1] both print lat 1,
  // lon 2. Points off the globe name the coordinate at fault; [-180, 90] lies on both edges and
  // passes, so both ranges include their ends. geo_bounding_box takes top_left and bottom_right in
  // the same forms, and its corner errors carry no clause prefix.
  run({
      ok(R"({"term": {"a": "x"}})", R"(term(a: "x"))"),
      ok(R"({"exists": {"field": "b"}})", "exists(b)"),
      ok(R"({"span_first": {"match": {"span_term": {"a": "x"}}, "end": 1}})",
         R"(span_first(match: span_term(a: "x"), end: 1))"),
      // match_all and match_none bodies are objects read like any other:
      // match_all takes a boost, match_none nothing.
      ok(R"({"match_all": {}})", "match_all"),
      ok(R"({"match_all": {"boost": 2}})", "boost(match_all, 2)"),
      ok(R"({"match_none": {}})", "match_none"),
      err(R"({"match_all": 5})", "match_all: must be an object"),
      err(R"({"match_all": []})", "match_all: must be an object"),
      err(R"({"match_all": {"bogus": 1}})", "match_all: unknown field `bogus`, expected one of boost"),
      err(R"({"match_all": {"boost": "2"}})", R"(match_all: "boost" must be a number, got "2")"),
      err(R"({"match_none": {"bogus": 1}})",
          "match_none: unknown field `bogus`, expected an empty object"),
      err(R"({"foo": 1})", "unknown query type: foo"),
      err(R"({"Term": {"a": "x"}})", "unknown query type: Term"),
      err("{}", "empty query object"),
      err("[1]", "query must be a JSON object"),
      err(R"("text")", "query must be a JSON object"),
      err(R"({"query": {"match_all": {}}})", "unknown query type: query"),
      ok(R"({"query": {"match_all": {}}})", "match_all", Entry::Query),
      ok(R"({"term": {"a": "x"}})", R"(term(a: "x"))", Entry::Query),
      err(R"({"query": 5})", "query must be a JSON object", Entry::Query),
      err(R"({"fusion": {"sources": []}})", kFusionInside),
      err(R"({"fusion": {"sources": []}})", kFusionInside, Entry::Query),
      err(R"({"bool": {"must": {"fusion": {}}}})", kFusionInside),
      ok(R"({"geo_distance": {"distance": "5km", "loc": "1,2"}})",
         R"(geo_distance(loc: (lat: 1, lon: 2), distance: "5km"))"),
      ok(R"({"geo_distance": {"boost": 2, "loc": [2, 1], "distance": "5 mi"}})",
         R"(boost(geo_distance(loc: (lat: 1, lon: 2), distance: "5 mi"), 2))"),
      err(R"({"geo_distance": {"distance": "5km", "loc": "1,2", "other": "3,4"}})",
          "geo_distance: expected one field, got `loc` and `other`"),
      err(R"({"geo_distance": {"distance": "5km"}})", "geo_distance: missing field"),
      err(R"({"geo_distance": {"loc": "1,2"}})", "geo_distance: missing 'distance'"),
      err(R"({"geo_distance": {"distance": null, "loc": "1,2"}})",
          "geo_distance: missing 'distance'"),
      // A distance given as a number is there: the message says the form it takes.
      err(R"({"geo_distance": {"distance": 5000, "loc": "1,2"}})",
          R"(geo_distance: "distance" must be a string with a unit, such as "5km", got 5000)"),
      err(R"({"geo_distance": {"distance": ["5km"], "loc": "1,2"}})",
          R"(geo_distance: "distance" must be a string with a unit, such as "5km", got ["5km"])"),
      err(R"({"geo_distance": {"distance": "5km", "loc": "1"}})",
          "geo_distance: invalid geo point for field 'loc'"),
      err(R"({"geo_distance": [1]})", "geo_distance must be an object"),
      // A point off the globe is refused with the coordinate at fault.
      err(R"({"geo_distance": {"distance": "5km", "loc": {"lat": 91, "lon": 0}}})",
          "geo_distance: invalid geo point for field 'loc': latitude 91 is outside [-90, 90]"),
      err(R"({"geo_distance": {"distance": "5km", "loc": "200,300"}})",
          "geo_distance: invalid geo point for field 'loc': latitude 200 is outside [-90, 90]"),
      err(R"({"geo_distance": {"distance": "5km", "loc": [1e308, 0]}})",
          "geo_distance: invalid geo point for field 'loc': longitude 1e+308 is outside "
          "[-180, 180]"),
      ok(R"({"geo_distance": {"distance": "5km", "loc": [-180, 90]}})",
         R"(geo_distance(loc: (lat: 90, lon: -180), distance: "5km"))"),
      ok(R"({"geo_bounding_box": {"loc": {"top_left": [0, 10], "bottom_right": "0,10"}}})",
         "geo_bounding_box(loc, top_left: (lat: 10, lon: 0), bottom_right: (lat: 0, lon: 10))"),
      err(R"({"geo_bounding_box": {"loc": {}}})", "geo_bounding_box: missing 'top_left'"),
      err(R"({"geo_bounding_box": {"loc": {"top_left": "1,2"}}})",
          "geo_bounding_box: missing 'bottom_right'"),
      err(R"({"geo_bounding_box": {"loc": {"top_left": "1", "bottom_right": "1,2"}}})",
          "invalid top_left"),
      err(R"({"geo_bounding_box": {"loc": {"top_left": "1,2", "bottom_right": {}}}})",
          "invalid bottom_right"),
      err(R"({"geo_bounding_box": {"loc": {"top_left": [-181, 10], "bottom_right": "0,10"}}})",
          "invalid top_left: longitude -181 is outside [-180, 180]"),
      err(R"({"geo_bounding_box": {"loc": {"top_left": [0, 10], "bottom_right": "-1000,0"}}})",
          "invalid bottom_right: latitude -1000 is outside [-90, 90]"),
      err(R"({"geo_bounding_box": {"loc": 1}})", "geo_bounding_box: field value must be an object"),
      err(R"({"geo_bounding_box": {}})", "geo_bounding_box: missing field"),
  });
}

// A query object and a field-keyed clause body each hold exactly one member:
// a second one is refused rather than dropped, since dropping it reads
// {"term": {"boost": 2, "tag": "t1"}} as a term on a field named boost.
TEST(QueryParser, OneMemberFormsRefuseASecondMember) {
  // x shortens Entry::Expression for the rows that need the entry accepting a fusion.
  const Entry x = Entry::Expression;
  // The rows cover three one-member forms: the query object itself, the field-keyed body of leaf
  // clauses, and the holders of span clauses. Each message names the first two keys in document
  // order, so with three keys only foo and bar appear. The check also applies inside fusion
  // sources and bool lists, and before any fusion rule is looked at. A body with no key at all
  // keeps its missing-field message.
  run({
      err(R"({"term": {"a": "x"}, "match_none": {}})",
          "query object: expected one clause, got `term` and `match_none`"),
      err(R"({"bool": {}, "term": {"a": "x"}})",
          "query object: expected one clause, got `bool` and `term`"),
      err(R"({"term": {"a": "x"}, "boost": 2})",
          "query object: expected one clause, got `term` and `boost`"),
      err(R"({"foo": 1, "bar": 2, "baz": 3})",
          "query object: expected one clause, got `foo` and `bar`"),
      err(R"({"match_all": {}, "match_none": {}})",
          "query object: expected one clause, got `match_all` and `match_none`"),
      err(R"({"query": {"term": {"a": "x"}, "match_all": {}}})",
          "query object: expected one clause, got `term` and `match_all`", Entry::Query),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}]},
             "term": {"b": "y"}})",
          "query object: expected one clause, got `fusion` and `term`", x),
      err(R"({"term": {"a": "x"}, "fusion": {}})",
          "query object: expected one clause, got `term` and `fusion`", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"term": {"a": "x"}, "bool": {}}]}})",
          "query object: expected one clause, got `term` and `bool`", x),
      err(R"({"bool": {"must": [{"match_all": {}}, {"exists": {"field": "a"}, "x": 1}]}})",
          "query object: expected one clause, got `exists` and `x`"),

      err(R"({"term": {"boost": 2, "tag": "t1"}})",
          "term query: expected one field, got `boost` and `tag`"),
      err(R"({"term": {"a": 1, "boost": 3}})",
          "term query: expected one field, got `a` and `boost`"),
      err(R"({"term": {"a": {"value": 1}, "b": {"value": 2}}})",
          "term query: expected one field, got `a` and `b`"),
      err(R"({"terms": {"tags": ["a"], "boost": 2}})",
          "terms query: expected one field, got `tags` and `boost`"),
      err(R"({"range": {"a": {"gte": 1}, "b": {"lt": 2}}})",
          "range query: expected one field, got `a` and `b`"),
      err(R"({"prefix": {"a": "x", "b": "y"}})",
          "prefix query: expected one field, got `a` and `b`"),
      err(R"({"fuzzy": {"a": "x", "b": "y"}})", "fuzzy query: expected one field, got `a` and `b`"),
      err(R"({"regexp": {"a": "x.*", "flags": "ALL"}})",
          "regexp query: expected one field, got `a` and `flags`"),
      err(R"({"wildcard": {"a": "x*", "b": "y*"}})",
          "wildcard query: expected one field, got `a` and `b`"),
      err(R"({"match": {"title": "x", "body": "y"}})",
          "match query: expected one field, got `title` and `body`"),
      err(R"({"match_phrase": {"title": "x", "slop": 2}})",
          "match_phrase query: expected one field, got `title` and `slop`"),
      err(R"({"match_bool_prefix": {"title": "x", "body": "y"}})",
          "match_bool_prefix: expected one field, got `title` and `body`"),
      err(R"({"span_term": {"a": true, "b": "x"}})",
          "span_term: expected one field, got `a` and `b`"),
      err(R"({"geo_shape": {"loc": {"shape": 1}, "other": 1}})",
          "geo_shape: expected one field, got `loc` and `other`"),

      err(R"({"span_first": {"match": {"span_term": {"a": "x"}, "span_near": {}}, "end": 1}})",
          "span_first/span_not inner: expected one clause, got `span_term` and `span_near`"),
      err(R"({"span_near": {"clauses": [{"span_term": {"a": "x"}, "boost": 2}]}})",
          "span_near.clauses[]: expected one clause, got `span_term` and `boost`"),
      // The one-member check comes before what the member holds.
      err(R"({"term": {"a": null, "b": 1}})", "term query: expected one field, got `a` and `b`"),
      // Empty bodies keep their own message.
      err(R"({"match": {}})", "match query: missing field"),
  });
}

// The boost is read as a double, so 1 and 1.0 both leave the clause bare, and 0.9999999999999999,
// which lies closer to 1 than one epsilon, stays bare too. A null boost counts as absent. Zero and
// negative factors are kept and wrapped. A string boost fails under the label term[a], the clause
// name with its field in brackets.
TEST(QueryParser, BoostRuleWrapsOnlyBeyondOneEpsilon) {
  // Compound clauses and knn take boost in their own body, and the wrapper holds their full
  // display. So the defaults they fill in show inside the boost, such as tie_breaker 0 for
  // dis_max, k 10 and num_candidates 15 for knn, and match_all with multiply modes for
  // function_score.
  run({
      ok(R"({"term": {"a": {"value": "x", "boost": 1}}})", R"(term(a: "x"))"),
      ok(R"({"term": {"a": {"value": "x", "boost": 1.0}}})", R"(term(a: "x"))"),
      // One epsilon above 1: the test is strictly greater.
      ok(R"({"term": {"a": {"value": "x", "boost": 1.0000000000000002}}})", R"(term(a: "x"))"),
      ok(R"({"term": {"a": {"value": "x", "boost": 0.9999999999999999}}})", R"(term(a: "x"))"),
      // Two epsilons above 1 wrap, although the factor rounds to 1 in 32 bits.
      ok(R"({"term": {"a": {"value": "x", "boost": 1.0000000000000004}}})",
         R"(boost(term(a: "x"), 1))"),
      ok(R"({"term": {"a": {"value": "x", "boost": 1.0000001}}})",
         R"(boost(term(a: "x"), 1.0000001))"),
      ok(R"({"term": {"a": {"value": "x", "boost": 0}}})", R"(boost(term(a: "x"), 0))"),
      ok(R"({"term": {"a": {"value": "x", "boost": -2}}})", R"(boost(term(a: "x"), -2))"),
      ok(R"({"term": {"a": {"value": "x", "boost": null}}})", R"(term(a: "x"))"),
      // Beyond the float range the factor is infinite, never undefined.
      ok(R"({"term": {"a": {"value": "x", "boost": 1e300}}})", R"(boost(term(a: "x"), inf))"),
      err(R"({"term": {"a": {"value": "x", "boost": "2"}}})",
          R"(term[a]: "boost" must be a number, got "2")"),
      ok(R"({"bool": {"boost": 3}})", "boost(bool(), 3)"),
      ok(R"({"dis_max": {"queries": [], "boost": 0.5}})",
         "boost(dis_max(queries: [], tie_breaker: 0), 0.5)"),
      ok(R"({"knn": {"field": "v", "query_vector": [1], "boost": 2}})",
         R"(boost(knn(field: "v", query_vector: [1], k: 10, num_candidates: 15), 2))"),
      ok(R"({"function_score": {"boost": 2}})",
         "boost(function_score(query: match_all, functions: [], score_mode: multiply, "
         "boost_mode: multiply), 2)"),
  });
}

// Numeric options go through the shared getters, so their messages carry the clause label, the key
// and the value as written. minimum_should_match accepts 0 and 4294967295, that is 2^32 - 1, and a
// null value leaves it out of the display. 10.0 fails even though its value is whole, because it
// is written with a fraction.
TEST(QueryParser, GetterMessagesNameLabelKeyAndValue) {
  // tie_breaker takes any number, negative or above 1 included, but not an array holding one. An
  // object value is printed back as compact JSON with its inner quote still escaped, as in
  // {"a":"b\"c"}. The fusion row shows the same getter messages under the fusion label.
  run({
      ok(R"({"bool": {"minimum_should_match": 0}})", "bool(minimum_should_match: 0)"),
      ok(R"({"bool": {"minimum_should_match": null}})", "bool()"),
      ok(R"({"bool": {"minimum_should_match": 4294967295}})",
         "bool(minimum_should_match: 4294967295)"),
      // Too big for 32 bits: refused rather than kept as its low bits.
      err(R"({"bool": {"minimum_should_match": 4294967296}})",
          R"(bool: "minimum_should_match" must be a non-negative integer, got 4294967296)"),
      err(R"({"bool": {"minimum_should_match": 4294967297}})",
          R"(bool: "minimum_should_match" must be a non-negative integer, got 4294967297)"),
      err(R"({"bool": {"minimum_should_match": 10.0}})",
          R"(bool: "minimum_should_match" must be a non-negative integer, got 10.0)"),
      err(R"({"bool": {"minimum_should_match": -1}})",
          R"(bool: "minimum_should_match" must be a non-negative integer, got -1)"),
      err(R"({"bool": {"minimum_should_match": "75%"}})",
          R"(bool: "minimum_should_match" must be a non-negative integer, got "75%")"),
      ok(R"({"dis_max": {"queries": [], "tie_breaker": 3}})",
         "dis_max(queries: [], tie_breaker: 3)"),
      ok(R"({"dis_max": {"queries": [], "tie_breaker": -3}})",
         "dis_max(queries: [], tie_breaker: -3)"),
      ok(R"({"dis_max": {"queries": [], "tie_breaker": 2.5}})",
         "dis_max(queries: [], tie_breaker: 2.5)"),
      err(R"({"dis_max": {"queries": [], "tie_breaker": [0.3]}})",
          R"(dis_max: "tie_breaker" must be a number, got [0.3])"),
      err(R"({"match": {"t": {"query": "x", "analyzer": 3}}})",
          R"(match[t]: "analyzer" must be a string, got 3)"),
      err(R"({"match": {"t": {"query": "x", "analyzer": {"a": "b\"c"}}}})",
          R"(match[t]: "analyzer" must be a string, got {"a":"b\"c"})"),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": 5}})",
          R"(fusion: "method" must be a string, got 5)", Entry::Expression),
  });
}

// Each clause body has its own list of allowed keys. The first unknown key in document order is
// named together with that list, under the clause label; for field-keyed bodies the label carries
// the field in brackets, such as term[a] or range[age]. Keys are matched case sensitively, so
// Boost is refused beside boost.
TEST(QueryParser, KeyChecksRefuseUnknownFieldsInOrder) {
  // Keys such as from, flags, case_insensitive, rewrite, transpositions and score_mode are not in
  // these lists and are refused. Neither boosting nor script_score lists boost. knn has a message
  // of its own for filter, which names the bool form to use instead. A body that is not an object
  // fails with must be an object before any key is checked.
  run({
      err(R"({"exists": {"field": "a", "boost": 2}})",
          "exists: unknown field `boost`, expected one of field"),
      err(R"({"term": {"a": {"value": "x", "Boost": 2}}})",
          "term[a]: unknown field `Boost`, expected one of value, boost"),
      err(R"({"term": {"a": {"x": 1, "y": 2}}})",
          "term[a]: unknown field `x`, expected one of value, boost"),
      err(R"({"range": {"age": {"from": 1}}})",
          "range[age]: unknown field `from`, expected one of gte, gt, lte, lt, boost"),
      err(R"({"regexp": {"a": {"value": "x", "flags": "ALL"}}})",
          "regexp[a]: unknown field `flags`, expected one of value, boost"),
      err(R"({"wildcard": {"a": {"value": "x", "case_insensitive": true}}})",
          "wildcard[a]: unknown field `case_insensitive`, expected one of value, boost"),
      err(R"({"prefix": {"a": {"value": "x", "rewrite": "y"}}})",
          "prefix[a]: unknown field `rewrite`, expected one of value, boost"),
      err(R"({"fuzzy": {"a": {"value": "x", "transpositions": true}}})",
          "fuzzy[a]: unknown field `transpositions`, expected one of value, fuzziness, boost"),
      err(R"({"bool": {"mustnot": []}})",
          "bool: unknown field `mustnot`, expected one of must, should, must_not, filter, "
          "minimum_should_match, boost"),
      err(R"({"dis_max": {"queries": [], "x": 1}})",
          "dis_max: unknown field `x`, expected one of queries, tie_breaker, boost"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "filter": {}}})",
          "knn takes no \"filter\": filter it in a bool, as {\"bool\": {\"must\": {\"knn\": ...}, "
          "\"filter\": ...}}, which keeps those of the k nearest documents that the filter matches"),
      err(R"({"nested": {"path": "a", "query": {"match_all": {}}, "score_mode": "avg"}})",
          "nested: unknown field `score_mode`, expected one of path, query, inner_hits"),
      err(R"({"boosting": {"positive": {}, "negative": {}, "boost": 2}})",
          "boosting: unknown field `boost`, expected one of positive, negative, negative_boost"),
      // The key check comes before the missing-filter check.
      err(R"({"constant_score": {"query": {"match_all": {}}}})",
          "constant_score: unknown field `query`, expected one of filter, boost"),
      err(R"({"script_score": {"script": {"source": "1"}, "boost": 2}})",
          "script_score: unknown field `boost`, expected one of query, script"),
      err(R"({"function_score": {"filter": {}}})",
          "function_score: unknown field `filter`, expected one of query, functions, "
          "field_value_factor, random_score, weight, score_mode, boost_mode, boost"),
      err(R"({"span_near": {"clauses": [], "slopp": 1}})",
          "span_near: unknown field `slopp`, expected one of clauses, slop, in_order"),
      err(R"({"bool": 5})", "bool: must be an object"),
      err(R"({"exists": "a"})", "exists: must be an object"),
      err(R"({"multi_match": []})", "multi_match: must be an object"),
      err(R"({"range": {"a": 5}})", "range[a]: must be an object"),
      err(R"({"nested": null})", "nested: must be an object"),
  });
}

// A term value of any scalar kind becomes text in the display, keeping its digits as written, so
// 2.0 stays "2.0" and 2^64 - 1 stays exact. null and arrays fail, and the long form needs value
// even when boost is given. terms turns each scalar in its array into text, in order. range prints
// only the bounds it is given, always in the order gte, gt, lte, lt. Integers above 2^63 - 1 print
// as doubles. Bounds are checked before boost, so a bad gte is reported over a bad boost.
TEST(QueryParser, TermLevelClauses) {
  // exists needs a string field, and any other value reads as missing. prefix takes only text in
  // its short form, while fuzzy and regexp also take a number and turn it into text. For fuzzy,
  // wildcard and regexp, null and arrays fail with the value printed. fuzziness defaults to 2 when
  // absent or null, must be a whole number written without a fraction, and then 0, 1 or 2, so AUTO
  // and 1.0 fail on type and 3 and 100 on range. A boost of 1 leaves fuzzy bare.
  run({
      ok(R"({"term": {"status": true}})", R"(term(status: "true"))"),
      ok(R"({"term": {"n": 2.0}})", R"(term(n: "2.0"))"),
      ok(R"({"term": {"n": 2}})", R"(term(n: "2"))"),
      ok(R"({"term": {"n": -7}})", R"(term(n: "-7"))"),
      ok(R"({"term": {"n": 0.1}})", R"(term(n: "0.1"))"),
      ok(R"({"term": {"n": 18446744073709551615}})", R"(term(n: "18446744073709551615"))"),
      ok(R"({"term": {"a": {"value": false}}})", R"(term(a: "false"))"),
      ok(R"({"term": {"a": {"value": 5, "boost": 2}}})", R"(boost(term(a: "5"), 2))"),
      err(R"({"term": {"n": null}})", "term query: invalid value type"),
      err(R"({"term": {"n": [1]}})", "term query: invalid value type"),
      err(R"({"term": {"a": {"value": [1]}}})",
          "term[a]: 'value' must be a string, number, or bool"),
      err(R"({"term": {"a": {"value": null}}})",
          "term[a]: 'value' must be a string, number, or bool"),
      err(R"({"term": {"a": {}}})", "term[a]: missing 'value' field"),
      err(R"({"term": {"a": {"boost": 2}}})", "term[a]: missing 'value' field"),
      err(R"({"term": "x"})", "term query must be an object"),
      err(R"({"term": {}})", "term query: missing field"),

      ok(R"({"terms": {"tags": []}})", "terms(tags: [])"),
      ok(R"({"terms": {"tags": ["a", 1, false, 2.5]}})",
         R"(terms(tags: ["a", "1", "false", "2.5"]))"),
      err(R"({"terms": {"tags": "a"}})", "terms query: values must be an array"),
      err(R"({"terms": {"tags": {"value": ["a"]}}})", "terms query: values must be an array"),
      err(R"({"terms": {"tags": ["a", null]}})", "terms query: invalid value type in array"),
      err(R"({"terms": {"tags": [["a"]]}})", "terms query: invalid value type in array"),
      err(R"({"terms": 5})", "terms query must be an object"),
      err(R"({"terms": {}})", "terms query: missing field"),

      ok(R"({"range": {"age": {}}})", "range(age)"),
      ok(R"({"range": {"age": {"gte": null}}})", "range(age)"),
      ok(R"({"range": {"n": {"gte": -5, "lt": 5.5}}})", "range(n, gte: -5, lt: 5.5)"),
      ok(R"({"range": {"n": {"lt": 0, "gt": 1, "gte": 2}}})", "range(n, gte: 2, gt: 1, lt: 0)"),
      ok(R"({"range": {"n": {"gte": 9223372036854775807}}})",
         "range(n, gte: 9223372036854775807)"),
      ok(R"({"range": {"n": {"gte": 9223372036854775808}}})",
         "range(n, gte: 9.223372036854776e18)"),
      ok(R"({"range": {"n": {"gte": 18446744073709551615}}})",
         "range(n, gte: 1.8446744073709552e19)"),
      ok(R"({"range": {"n": {"lte": 10.0}}})", "range(n, lte: 10.0)"),
      ok(R"({"range": {"d": {"gt": "now-1d", "lte": true}}})",
         R"(range(d, gt: "now-1d", lte: true))"),
      ok(R"({"range": {"n": {"gte": 1, "boost": 2}}})", "boost(range(n, gte: 1), 2)"),
      err(R"({"range": {"age": {"gte": [1]}}})",
          R"(range[age]: "gte" must be a number, a string or a boolean, got [1])"),
      err(R"({"range": {"age": {"lt": {"a": 1}}}})",
          R"(range[age]: "lt" must be a number, a string or a boolean, got {"a":1})"),
      err(R"({"range": {"n": {"boost": "x", "gte": [1]}}})",
          R"(range[n]: "gte" must be a number, a string or a boolean, got [1])"),
      err(R"({"range": {"n": {"boost": "x", "gte": 1}}})",
          R"(range[n]: "boost" must be a number, got "x")"),
      err(R"({"range": []})", "range query must be an object"),
      err(R"({"range": {}})", "range query: missing field"),

      ok(R"({"exists": {"field": "a.b"}})", "exists(a.b)"),
      err(R"({"exists": {"field": 5}})", "exists: missing 'field'"),
      err(R"({"exists": {"field": null}})", "exists: missing 'field'"),
      err(R"({"exists": {}})", "exists: missing 'field'"),

      ok(R"({"prefix": {"a": "ab"}})", R"(prefix(a: "ab"))"),
      ok(R"({"prefix": {"a": {"value": "ab", "boost": 2}}})", R"(boost(prefix(a: "ab"), 2))"),
      ok(R"({"prefix": {"a": {"value": "ab", "boost": null}}})", R"(prefix(a: "ab"))"),
      err(R"({"prefix": {"a": 5}})", "prefix query: invalid value type"),
      err(R"({"prefix": {"a": null}})", "prefix query: invalid value type"),
      err(R"({"prefix": {"a": {"value": 5}}})", "prefix[a]: missing 'value'"),
      err(R"({"prefix": {"a": {"value": "x", "boost": true}}})",
          R"(prefix[a]: "boost" must be a number, got true)"),
      err(R"({"prefix": "a"})", "prefix query must be an object"),
      err(R"({"prefix": {}})", "prefix query: missing field"),

      ok(R"({"fuzzy": {"a": "x"}})", R"(fuzzy(a: "x", fuzziness: 2))"),
      ok(R"({"fuzzy": {"a": 5}})", R"(fuzzy(a: "5", fuzziness: 2))"),
      // null or a list is no text: read as its JSON text it would search
      // for "null" or "[1,2]".
      err(R"({"fuzzy": {"a": null}})",
          "fuzzy[a]: the value must be a string, a number or a boolean, got null"),
      err(R"({"fuzzy": {"a": [1, 2]}})",
          "fuzzy[a]: the value must be a string, a number or a boolean, got [1,2]"),
      ok(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 0}}})", R"(fuzzy(a: "x", fuzziness: 0))"),
      ok(R"({"fuzzy": {"a": {"value": "x", "fuzziness": null}}})",
         R"(fuzzy(a: "x", fuzziness: 2))"),
      ok(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 1}}})", R"(fuzzy(a: "x", fuzziness: 1))"),
      ok(R"({"fuzzy": {"a": {"value": "x", "boost": 1}}})", R"(fuzzy(a: "x", fuzziness: 2))"),
      ok(R"({"fuzzy": {"a": {"value": "x", "boost": 2}}})",
         R"(boost(fuzzy(a: "x", fuzziness: 2), 2))"),
      // More than two edits would run as two: refused instead, 2^32 + 2 (2 edits
      // in 32 bits) too.
      err(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 3}}})",
          R"(fuzzy[a]: "fuzziness" must be 0, 1 or 2, got 3)"),
      err(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 100}}})",
          R"(fuzzy[a]: "fuzziness" must be 0, 1 or 2, got 100)"),
      err(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 4294967298}}})",
          R"(fuzzy[a]: "fuzziness" must be 0, 1 or 2, got 4294967298)"),
      err(R"({"fuzzy": {"a": {"value": "x", "fuzziness": "AUTO"}}})",
          R"(fuzzy[a]: "fuzziness" must be a non-negative integer, got "AUTO")"),
      err(R"({"fuzzy": {"a": {"value": "x", "fuzziness": 1.0}}})",
          R"(fuzzy[a]: "fuzziness" must be a non-negative integer, got 1.0)"),
      err(R"({"fuzzy": {"a": {"fuzziness": 1}}})", "fuzzy[a]: missing 'value'"),
      err(R"({"fuzzy": 1})", "fuzzy query must be an object"),

      ok(R"({"regexp": {"a": "x.*"}})", R"(regexp(a: "x.*"))"),
      ok(R"({"regexp": {"a": 5}})", R"(regexp(a: "5"))"),
      err(R"({"wildcard": {"a": null}})",
          "wildcard[a]: the value must be a string, a number or a boolean, got null"),
      err(R"({"regexp": {"a": ["x"]}})",
          R"(regexp[a]: the value must be a string, a number or a boolean, got ["x"])"),
      ok(R"({"wildcard": {"a": {"value": "f*", "boost": 3}}})", R"(boost(wildcard(a: "f*"), 3))"),
      ok(R"({"regexp": {"a": {"value": "[", "boost": 1}}})", R"(regexp(a: "["))"),
      err(R"({"regexp": {"a": {"value": 1}}})", "regexp[a]: missing 'value'"),
      err(R"({"regexp": {"a": {"value": "x", "boost": "2"}}})",
          R"(regexp[a]: "boost" must be a number, got "2")"),
      err(R"({"regexp": 1})", "regexp query must be an object"),
      err(R"({"wildcard": {}})", "wildcard query: missing field"),
  });
}

// match, match_phrase and match_bool_prefix each take either a text value or an object with query
// and an optional analyzer. A number, boolean or null in either form is refused rather than turned
// into text as term does. match also takes boost, while match_phrase allows only query and
// analyzer, so slop and boost are refused there. A null analyzer counts as absent.
TEST(QueryParser, FullTextClauses) {
  // multi_match takes its tie_breaker from type: an absent or null type gives 0, most_fields gives
  // 1, and an explicit tie_breaker overrides either, even 7. bool_prefix also gives 1 and marks
  // the last token as a prefix. type is matched case sensitively, and other types such as phrase
  // are refused with the three known names. fields must be an array of strings and may be empty,
  // and multi_match takes no boost.
  run({
      ok(R"({"match": {"title": "a b"}})", R"(match(title: "a b"))"),
      ok(R"({"match": {"title": {"query": "x", "analyzer": null}}})", R"(match(title: "x"))"),
      ok(R"({"match": {"title": {"query": "x", "analyzer": "std"}}})",
         R"(match(title: "x", analyzer: "std"))"),
      ok(R"({"match": {"title": {"query": "x", "boost": 2}}})", R"(boost(match(title: "x"), 2))"),
      err(R"({"match": {"title": 5}})", "match query: invalid field value"),
      err(R"({"match": {"title": null}})", "match query: invalid field value"),
      err(R"({"match": {"title": {"query": 5}}})", "match[title]: missing 'query' field"),
      err(R"({"match": {"title": {}}})", "match[title]: missing 'query' field"),
      err(R"({"match": {"title": {"query": "a b", "operator": "and"}}})",
          "match[title]: unknown field `operator`, expected one of query, analyzer, boost"),
      err(R"({"match": "x"})", "match query must be an object"),
      err(R"({"match": {}})", "match query: missing field"),

      ok(R"({"match_phrase": {"title": "a b"}})", R"(match_phrase(title: "a b"))"),
      ok(R"({"match_phrase": {"title": {"query": "a b", "analyzer": "kw"}}})",
         R"(match_phrase(title: "a b", analyzer: "kw"))"),
      err(R"({"match_phrase": {"title": {"query": "a b", "slop": 2}}})",
          "match_phrase[title]: unknown field `slop`, expected one of query, analyzer"),
      err(R"({"match_phrase": {"title": {"query": "a b", "boost": 2}}})",
          "match_phrase[title]: unknown field `boost`, expected one of query, analyzer"),
      err(R"({"match_phrase": {"title": true}})", "match_phrase: invalid field value"),
      err(R"({"match_phrase": {"title": {"query": 1}}})", "match_phrase[title]: missing 'query'"),
      err(R"({"match_phrase": 1})", "match_phrase query must be an object"),
      err(R"({"match_phrase": {}})", "match_phrase query: missing field"),

      ok(R"({"match_bool_prefix": {"f": "quick bro"}})", R"(match_bool_prefix(f: "quick bro"))"),
      ok(R"({"match_bool_prefix": {"f": {"query": "q", "analyzer": "a"}}})",
         R"(match_bool_prefix(f: "q", analyzer: "a"))"),
      err(R"({"match_bool_prefix": []})", "match_bool_prefix must be an object"),
      err(R"({"match_bool_prefix": {}})", "match_bool_prefix: missing field"),
      err(R"({"match_bool_prefix": {"f": 1}})", "match_bool_prefix: invalid field value"),
      err(R"({"match_bool_prefix": {"f": {}}})", "match_bool_prefix[f]: missing 'query'"),
      err(R"({"match_bool_prefix": {"f": {"query": "q", "analyzer": 1}}})",
          R"(match_bool_prefix[f]: "analyzer" must be a string, got 1)"),

      ok(R"({"multi_match": {"query": "x", "fields": ["title^2", "body"]}})",
         R"(multi_match(fields: ["title^2", "body"], query: "x", tie_breaker: 0))"),
      ok(R"({"multi_match": {"query": "x", "fields": [], "analyzer": "std"}})",
         R"(multi_match(fields: [], query: "x", analyzer: "std", tie_breaker: 0))"),
      ok(R"({"multi_match": {"query": "x", "fields": ["a"], "type": "most_fields"}})",
         R"(multi_match(fields: ["a"], query: "x", tie_breaker: 1))"),
      ok(R"({"multi_match": {"query": "x", "fields": ["a"], "type": "most_fields", )"
          R"("tie_breaker": 0.3}})",
         R"(multi_match(fields: ["a"], query: "x", tie_breaker: 0.3))"),
      ok(R"({"multi_match": {"query": "x", "fields": ["a"], "type": null, "tie_breaker": 7}})",
         R"(multi_match(fields: ["a"], query: "x", tie_breaker: 7))"),
      err(R"({"multi_match": {"query": "x", "fields": ["a"], "type": "phrase"}})",
          "multi_match: unsupported type 'phrase', expected one of best_fields, most_fields, "
          "bool_prefix"),
      err(R"({"multi_match": {"query": "x", "fields": ["a"], "type": "Best_fields"}})",
          "multi_match: unsupported type 'Best_fields', expected one of best_fields, most_fields, "
          "bool_prefix"),
      ok(R"({"multi_match": {"query": "x", "fields": ["a"], "type": "bool_prefix"}})",
         R"(multi_match(fields: ["a"], query: "x", tie_breaker: 1, last_token: prefix))"),
      err(R"({"multi_match": {"query": "x", "fields": ["a"], "type": 5}})",
          R"(multi_match: "type" must be a string, got 5)"),
      err(R"({"multi_match": {"query": "x", "fields": ["title", 3]}})",
          "multi_match: fields[] entries must be strings, got 3"),
      err(R"({"multi_match": {"query": "x", "fields": "title"}})",
          "multi_match: missing 'fields' array"),
      err(R"({"multi_match": {"fields": [3]}})", "multi_match: missing 'query'"),
      err(R"({"multi_match": {"query": "x", "fields": [], "tie_breaker": "0.3"}})",
          R"(multi_match: "tie_breaker" must be a number, got "0.3")"),
      err(R"({"multi_match": {"query": "x", "fields": [], "boost": 2}})",
          "multi_match: unknown field `boost`, expected one of query, fields, analyzer, type, "
          "tie_breaker"),
  });
}

// bool accepts one clause or an array for each list and prints every list as an array. Empty lists
// are left out, so must: [] vanishes, and should, must_not and filter print in that order. The
// boost wraps the whole bool, minimum_should_match included. A non-object list entry or an empty
// one fails with the inner query's own message.
TEST(QueryParser, CompoundClauses) {
  // Order decides which fault is reported. dis_max and constant_score parse their inner queries
  // before reading tie_breaker or boost. boosting checks that positive and negative are present
  // and reads negative_boost before parsing either query, and it defaults negative_boost to 0.5.
  // constant_score defaults boost to 1 and prints it. nested reads inner_hits before its query; an
  // empty inner_hits gives size 3 and from 0, and a nested clause may hold another nested.
  run({
      ok(R"({"bool": {}})", "bool()"),
      ok(R"({"bool": {"must": {"term": {"a": "x"}}}})", R"(bool(must: [term(a: "x")]))"),
      ok(R"({"bool": {"must": [{"term": {"a": "x"}}]}})", R"(bool(must: [term(a: "x")]))"),
      ok(R"({"bool": {"filter": [{"exists": {"field": "f"}}], "must_not": {"match_none": {}},
                      "should": [{"match_all": {}}, {"term": {"b": 1}}],
                      "must": [], "minimum_should_match": 1, "boost": 2}})",
         R"(boost(bool(should: [match_all, term(b: "1")], must_not: [match_none], filter: )"
         R"([exists(f)], minimum_should_match: 1), 2))"),
      err(R"({"bool": {"must": "x"}})", "query must be a JSON object"),
      err(R"({"bool": {"must": null}})", "query must be a JSON object"),
      err(R"({"bool": {"should": [{"term": {"a": "x"}}, {}, 5]}})", "empty query object"),
      // The boost is read before the clause lists, and must before should.
      err(R"({"bool": {"must": [5], "boost": "x"}})", R"(bool: "boost" must be a number, got "x")"),
      err(R"({"bool": {"should": 5, "must": [{}]}})", "empty query object"),
      err(R"({"bool": {"must": [{"term": {}}]}})", "term query: missing field"),

      ok(R"({"dis_max": {"queries": []}})", "dis_max(queries: [], tie_breaker: 0)"),
      ok(R"({"dis_max": {"queries": [{"term": {"a": "x"}}, {"match_all": {}}], "tie_breaker": )"
          R"(0.3}})",
         R"(dis_max(queries: [term(a: "x"), match_all], tie_breaker: 0.3))"),
      ok(R"({"dis_max": {"queries": [], "tie_breaker": 1}})",
          "dis_max(queries: [], tie_breaker: 1)"),
      err(R"({"dis_max": {"queries": {"match_all": {}}}})", "dis_max: missing 'queries' array"),
      err(R"({"dis_max": {}})", "dis_max: missing 'queries' array"),
      err(R"({"dis_max": {"queries": [], "tie_breaker": "0.3"}})",
          R"(dis_max: "tie_breaker" must be a number, got "0.3")"),
      err(R"({"dis_max": {"queries": [{}], "tie_breaker": "x"}})", "empty query object"),

      ok(R"({"boosting": {"positive": {"term": {"a": "x"}}, "negative": {"term": {"b": "y"}}}})",
         R"(boosting(positive: term(a: "x"), negative: term(b: "y"), negative_boost: 0.5))"),
      ok(R"({"boosting": {"positive": {"match_all": {}}, "negative": {"match_none": {}}, )"
          R"("negative_boost": null}})",
         "boosting(positive: match_all, negative: match_none, negative_boost: 0.5)"),
      ok(R"({"boosting": {"positive": {"match_all": {}}, "negative": {"match_none": {}}, )"
          R"("negative_boost": 2}})",
         "boosting(positive: match_all, negative: match_none, negative_boost: 2)"),
      err(R"({"boosting": {"positive": {"match_all": {}}, "negative": {"match_none": {}}, )"
          R"("negative_boost": "0.2"}})",
          R"(boosting: "negative_boost" must be a number, got "0.2")"),
      err(R"({"boosting": {}})", "boosting: missing 'positive'"),
      err(R"({"boosting": {"positive": {}}})", "boosting: missing 'negative'"),
      err(R"({"boosting": {"positive": {}, "negative": {}, "negative_boost": "x"}})",
          R"(boosting: "negative_boost" must be a number, got "x")"),
      err(R"({"boosting": {"positive": {"match_all": {}}, "negative": 5}})",
          "query must be a JSON object"),

      ok(R"({"constant_score": {"filter": {"term": {"a": "x"}}}})",
         R"(constant_score(filter: term(a: "x"), boost: 1))"),
      ok(R"({"constant_score": {"filter": {"match_all": {}}, "boost": 0}})",
         "constant_score(filter: match_all, boost: 0)"),
      ok(R"({"constant_score": {"filter": {"match_all": {}}, "boost": 2.5}})",
         "constant_score(filter: match_all, boost: 2.5)"),
      ok(R"({"constant_score": {"filter": {"match_all": {}}, "boost": null}})",
         "constant_score(filter: match_all, boost: 1)"),
      err(R"({"constant_score": {}})", "constant_score: missing 'filter'"),
      err(R"({"constant_score": {"filter": {"match_all": {}}, "boost": "2"}})",
          R"(constant_score: "boost" must be a number, got "2")"),
      err(R"({"constant_score": {"filter": {}, "boost": "2"}})", "empty query object"),

      ok(R"({"nested": {"path": "a", "query": {"match_all": {}}}})",
         R"(nested(path: "a", query: match_all))"),
      ok(R"({"nested": {"path": "a", "query": {"match_all": {}}, "inner_hits": {}}})",
         R"(nested(path: "a", query: match_all, inner_hits: (size: 3, from: 0)))"),
      ok(R"({"nested": {"path": "a", "query": {"match_all": {}}, "inner_hits": {"name": "h", )"
          R"("size": 5, "from": 2}}})",
         R"(nested(path: "a", query: match_all, inner_hits: (name: "h", size: 5, from: 2)))"),
      ok(R"({"nested": {"path": "a", "query": {"nested": {"path": "a.b", "query": {"term": )"
          R"({"a.b.c": 1}}}}}})",
         R"(nested(path: "a", query: nested(path: "a.b", query: term(a.b.c: "1"))))"),
      err(R"({"nested": {"path": "a", "query": {"match_all": {}}, "inner_hits": null}})",
          "nested.inner_hits: must be an object"),
      err(R"({"nested": {"path": "a", "query": {"match_all": {}}, "inner_hits": {"size": -1}}})",
          R"(nested.inner_hits: "size" must be a non-negative integer, got -1)"),
      err(R"({"nested": {"path": "a", "query": {"match_all": {}}, "inner_hits": {"name": 5}}})",
          R"(nested.inner_hits: "name" must be a string, got 5)"),
      err(R"({"nested": {"path": "a", "query": {}, "inner_hits": {"x": 1}}})",
          "nested.inner_hits: unknown field `x`, expected one of name, size, from"),
      err(R"({"nested": {"query": {"match_all": {}}}})", "nested: missing 'path'"),
      err(R"({"nested": {"path": 5, "query": {"match_all": {}}}})", "nested: missing 'path'"),
      err(R"({"nested": {"path": "a"}})", "nested: missing 'query'"),
      err(R"({"nested": {"path": "a", "query": {"fusion": {}}}})", kFusionInside),
  });
}

// function_score defaults query to match_all and score_mode and boost_mode to multiply.
// field_value_factor defaults to factor 1, modifier none and missing 1, and random_score to seed
// 0. Functions given at the top level follow those of the functions array, and a top-level
// random_score prints before a top-level weight, whichever is written first. Inside an entry, a
// weight of 1 is dropped, and an entry that holds only a weight becomes weight(n).
TEST(QueryParser, FunctionScoreAndScriptScoreClauses) {
  // Empty entries and entries with only a null weight add nothing. Mode names and modifiers are
  // matched case sensitively, boost_mode has no first, and seed takes the full 64-bit range.
  // script_score needs a script object with a string source, which may be empty at parse time, and
  // params whose values are all numbers; params print with b before factor rather than in the
  // order given. Its query defaults to match_all and is parsed before script is checked.
  run({
      ok(R"({"function_score": {"query": {"term": {"a": "x"}}}})",
         R"(function_score(query: term(a: "x"), functions: [], score_mode: multiply, boost_mode: )"
         R"(multiply))"),
      ok(R"({"function_score": {"functions": null, "score_mode": "first", )"
         R"("boost_mode": "replace"}})",
         "function_score(query: match_all, functions: [], score_mode: first, boost_mode: replace)"),
      err(R"({"function_score": {"functions": {}, "score_mode": "first"}})",
          R"(function_score: "functions" must be an array of function objects, got {})"),
      err(R"({"function_score": {"functions": 5, "boost": 1}})",
          R"(function_score: "functions" must be an array of function objects, got 5)"),
      // An entry holds one function, and a weight beside it multiplies it
      // (two functions in one entry would leave one unread); at top level
      // all of them count.
      ok(R"({"function_score": {"functions": [{"weight": 2, "random_score": {}}]}})",
         "function_score(query: match_all, functions: [random_score(seed: 0, weight: 2)], "
         "score_mode: multiply, boost_mode: multiply)"),
      ok(R"({"function_score": {"functions": [{"field_value_factor": {"field": "f"},
                                               "weight": 0.5},
                                              {"random_score": {}, "weight": 1},
                                              {"random_score": {}, "weight": null}]}})",
         R"(function_score(query: match_all, functions: [field_value_factor(field: "f", )"
         R"(factor: 1, modifier: none, missing: 1, weight: 0.5), random_score(seed: 0), )"
         R"(random_score(seed: 0)], score_mode: multiply, boost_mode: multiply))"),
      err(R"({"function_score": {"functions": [{"field_value_factor": {"field": "f"},
                                                "random_score": {}, "weight": 0.5}]}})",
          R"(function_score.functions[]: give one of "field_value_factor" and "random_score" )"
          "per function, got both"),
      ok(R"({"function_score": {"weight": 2, "random_score": {}}})",
         "function_score(query: match_all, functions: [random_score(seed: 0), weight(2)], "
         "score_mode: multiply, boost_mode: multiply)"),
      ok(R"({"function_score": {"functions": [{"weight": null}, {}, {"weight": 3}], "weight": null,
                                "field_value_factor": {"field": "likes", "factor": 1.2,
                                "modifier": "log1p", "missing": 0}}})",
         R"(function_score(query: match_all, functions: [weight(3), field_value_factor(field: )"
         R"("likes", factor: 1.2, modifier: log1p, missing: 0)], score_mode: multiply, )"
         R"(boost_mode: multiply))"),
      ok(R"({"function_score": {"random_score": {"seed": 18446744073709551615}, "score_mode": )"
          R"(null}})",
         "function_score(query: match_all, functions: [random_score(seed: 18446744073709551615)], "
         "score_mode: multiply, boost_mode: multiply)"),
      ok(R"({"function_score": {"field_value_factor": {"field": "f", "modifier": "none"}}})",
         R"(function_score(query: match_all, functions: [field_value_factor(field: "f", factor: )"
         R"(1, modifier: none, missing: 1)], score_mode: multiply, boost_mode: multiply))"),
      err(R"({"function_score": {"functions": [{"query": {"term": {"a": "x"}}, "weight": 2}]}})",
          R"(function_score.functions[]: option "query" is recognized but not yet supported)"),
      err(R"({"function_score": {"functions": [{"filter": {}}]}})",
          "function_score.functions[]: unknown field `filter`, expected one of query, "
          "field_value_factor, random_score, weight"),
      err(R"({"function_score": {"functions": [5]}})",
          "function_score.functions[]: must be an object"),
      err(R"({"function_score": {"functions": [{"weight": "2"}]}})",
          R"(function_score.functions[]: "weight" must be a number, got "2")"),
      err(R"({"function_score": {"functions": [{"random_score": {}, "weight": "2"}]}})",
          R"(function_score.functions[]: "weight" must be a number, got "2")"),
      err(R"({"function_score": {"functions": [{"field_value_factor": {}, "weight": "2"}]}})",
          "field_value_factor: missing 'field'"),
      err(R"({"function_score": {"weight": "2"}})",
          R"(function_score: "weight" must be a number, got "2")"),
      err(R"({"function_score": {"field_value_factor": {"factor": 2}}})",
          "field_value_factor: missing 'field'"),
      err(R"({"function_score": {"field_value_factor": {"field": "f", "modifier": "Log1p"}}})",
          "field_value_factor: unknown modifier 'Log1p'"),
      err(R"({"function_score": {"field_value_factor": {"field": "f", "modifier": 3}}})",
          R"(field_value_factor: "modifier" must be a string, got 3)"),
      err(R"({"function_score": {"field_value_factor": {"field": "f", "missing": "0"}}})",
          R"(field_value_factor: "missing" must be a number, got "0")"),
      err(R"({"function_score": {"field_value_factor": null}})",
          "field_value_factor: must be an object"),
      err(R"({"function_score": {"random_score": {"seed": -1}}})",
          R"(random_score: "seed" must be a non-negative integer, got -1)"),
      err(R"({"function_score": {"random_score": {"seed": 42.0}}})",
          R"(random_score: "seed" must be a non-negative integer, got 42.0)"),
      err(R"({"function_score": {"score_mode": "Sum"}})",
          "function_score: unknown score_mode 'Sum'"),
      err(R"({"function_score": {"boost_mode": "first"}})",
          "function_score: unknown boost_mode 'first'"),
      err(R"({"function_score": {"score_mode": 1}})",
          R"(function_score: "score_mode" must be a string, got 1)"),
      err(R"({"function_score": {"query": null}})", "query must be a JSON object"),

      ok(R"({"script_score": {"query": {"match_all": {}}, "script": {"source": "_score * 2"}}})",
         R"(script_score(query: match_all, source: "_score * 2"))"),
      ok(R"({"script_score": {"script": {"source": "", "params": {"factor": 2, "b": -1.5}}}})",
         R"(script_score(query: match_all, source: "", params: {"b": -1.5, "factor": 2}))"),
      err(R"({"script_score": {"query": {"match_all": {}}}})",
          "script_score: missing 'script' object"),
      err(R"({"script_score": {"script": "_score"}})", "script_score.script: must be an object"),
      err(R"({"script_score": {"script": {"lang": "other", "source": "1"}}})",
          "script_score.script: unknown field `lang`, expected one of source, params"),
      err(R"({"script_score": {"script": {"source": 5}}})", "script_score: missing 'source'"),
      err(R"({"script_score": {"script": {"params": {}}}})", "script_score: missing 'source'"),
      err(R"({"script_score": {"script": {"source": "x", "params": null}}})",
          "script_score.script.params: must be an object"),
      err(R"({"script_score": {"script": {"source": "x", "params": {"x": "1"}}}})",
          R"(script_score.script.params: "x" must be a number, got "1")"),
      err(R"({"script_score": {"query": {}, "script": 5}})", "empty query object"),
  });
}

// span_term turns a number or boolean into text in its short form, but its long form needs a
// string value and takes no boost. span_near gathers its span_term clauses into one field and a
// list of values, so every clause must be a span_term on the same field. slop defaults to 0 and
// in_order to true, and null counts as absent.
TEST(QueryParser, SpanClauses) {
  // slop is read before the clauses, so a bad slop is reported over a bad clause. span_first and
  // span_not take any of the four span kinds as inner and nest freely. end is kept in 32 bits like
  // slop, but an end that is text, null or negative reads as missing, while one above 32 bits is
  // named with its value. A non-object inner and an inner of another kind get different messages.
  run({
      ok(R"({"span_term": {"title": "fox"}})", R"(span_term(title: "fox"))"),
      ok(R"({"span_term": {"title": {"value": "fox"}}})", R"(span_term(title: "fox"))"),
      ok(R"({"span_term": {"year": 2020}})", R"(span_term(year: "2020"))"),
      ok(R"({"span_term": {"a": true}})", R"(span_term(a: "true"))"),
      err(R"({"span_term": {"year": {"value": 2020}}})", "span_term[year]: missing 'value'"),
      err(R"({"span_term": {"a": {"value": "x", "boost": 2}}})",
          "span_term[a]: unknown field `boost`, expected one of value"),
      err(R"({"span_term": 5})", "span_term must be an object"),
      err(R"({"span_term": {}})", "span_term: missing field"),

      ok(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}, {"span_term": {"f": {"value": )"
          R"("b"}}}]}})",
         R"(span_near(f: ["a", "b"], slop: 0, in_order: true))"),
      ok(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "slop": 3, )"
          R"("in_order": false}})",
         R"(span_near(f: ["a"], slop: 3, in_order: false))"),
      // Slop is held in 32 bits: the largest fits, the next is refused rather
      // than cut to its low bits.
      ok(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "slop": 4294967295, )"
          R"("in_order": null}})",
         R"(span_near(f: ["a"], slop: 4294967295, in_order: true))"),
      err(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "slop": 4294967296}})",
          R"(span_near: "slop" must be a non-negative integer, got 4294967296)"),
      err(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "slop": -1}})",
          R"(span_near: "slop" must be a non-negative integer, got -1)"),
      err(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "slop": 1.5}})",
          R"(span_near: "slop" must be a non-negative integer, got 1.5)"),
      err(R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "in_order": "yes"}})",
          R"(span_near: "in_order" must be a boolean, got "yes")"),
      err(R"({"span_near": {"clauses": [5], "slop": -1}})",
          R"(span_near: "slop" must be a non-negative integer, got -1)"),
      err(R"({"span_near": {"clauses": [{"span_near": {"clauses": []}}]}})",
          "span_near.clauses[] must be span_term"),
      err(R"({"span_near": {"clauses": [{"span_term": {"a": "x"}}, {"span_term": {"b\"": "y"}}]}})",
          R"(span_near: all clauses must be on the same field; got "a" and "b\"")"),
      err(R"({"span_near": {"slop": 1}})", "span_near: missing 'clauses'"),
      err(R"({"span_near": {"clauses": {}}})", "span_near: missing 'clauses'"),
      err(R"({"span_near": {"clauses": []}})", "span_near: no clauses"),

      ok(R"({"span_not": {"include": {"span_first": {"match": {"span_term": {"f": "a"}}, "end": 3}},
                          "exclude": {"span_not": {"include": {"span_term": {"f": "b"}},
                          "exclude": {"span_term": {"f": "c"}}}}}})",
         R"(span_not(include: span_first(match: span_term(f: "a"), end: 3), exclude: )"
         R"(span_not(include: span_term(f: "b"), exclude: span_term(f: "c"))))"),
      err(R"({"span_not": {"exclude": {"span_term": {"f": "a"}}}})", "span_not: missing 'include'"),
      err(R"({"span_not": {"include": {"span_term": {"f": "a"}}}})", "span_not: missing 'exclude'"),
      err(R"({"span_not": {"include": {"term": {"f": "a"}}, "exclude": {}}})",
          "span_first/span_not inner must be one of: span_term, span_near, span_not, span_first"),
      err(R"({"span_not": {"include": 5, "exclude": 5}})",
          "span_first/span_not inner must be a span query object"),

      ok(R"({"span_first": {"match": {"span_near": {"clauses": [{"span_term": {"f": "a"}}]}}, )"
          R"("end": 4294967295}})",
         R"(span_first(match: span_near(f: ["a"], slop: 0, in_order: true), end: 4294967295))"),
      err(R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": 5000000000}})",
          R"(span_first: "end" must be a non-negative integer, got 5000000000)"),
      err(R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": "3"}})",
          "span_first: missing 'end'"),
      err(R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": null}})",
          "span_first: missing 'end'"),
      err(R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": -1}})",
          "span_first: missing 'end'"),
      err(R"({"span_first": {"end": 1}})", "span_first: missing 'match'"),
      err(R"({"span_first": {"match": {}, "end": 1}})",
          "span_first/span_not inner must be one of: span_term, span_near, span_not, span_first"),
  });
}

// When num_candidates is absent it is 1.5 times k rounded up: k 7 gives 11, k 1 gives 2, and the
// default k 10 gives 15. An explicit num_candidates is kept even below k, down to 0, but must not
// exceed 10000. k must be at least 1 and written without a fraction. Vector elements become 32-bit
// floats, so 1e39 prints as inf. A vector written as text reads as missing.
TEST(QueryParser, KnnAndGeoShapeClauses) {
  // geo_shape takes one field whose body holds shape and an optional relation. shape is kept as
  // raw JSON of any kind, even null or 1, and printed compactly. relation defaults to intersects,
  // also when null; CONTAINS and coveredby are accepted and printed in lower case, but the mixed
  // case Contains is refused.
  run({
      ok(R"({"knn": {"field": "v", "query_vector": [1, 2]}})",
         R"(knn(field: "v", query_vector: [1, 2], k: 10, num_candidates: 15))"),
      ok(R"({"knn": {"field": "v", "query_vector": [0.1, -2.5, 1e39], "k": 7}})",
         R"(knn(field: "v", query_vector: [0.1, -2.5, inf], k: 7, num_candidates: 11))"),
      ok(R"({"knn": {"field": "v", "query_vector": [1], "k": 1}})",
         R"(knn(field: "v", query_vector: [1], k: 1, num_candidates: 2))"),
      ok(R"({"knn": {"field": "v", "query_vector": [1], "k": 3, "num_candidates": 0, )"
          R"("threshold": 0.5}})",
         R"(knn(field: "v", query_vector: [1], k: 3, num_candidates: 0, threshold: 0.5))"),
      // k * 1.5 saturates instead of converting an out-of-range double.
      ok(R"({"knn": {"field": "v", "query_vector": [1], "k": 18446744073709551615}})",
         R"(knn(field: "v", query_vector: [1], k: 18446744073709551615, num_candidates: )"
         R"(18446744073709551615))"),
      // Exact above 2^53, where a double would round.
      ok(R"({"knn": {"field": "v", "query_vector": [1], "k": 9007199254740993}})",
         R"(knn(field: "v", query_vector: [1], k: 9007199254740993, num_candidates: )"
         R"(13510798882111490))"),
      ok(R"({"knn": {"field": "v", "query_vector": [1], "num_candidates": 10000}})",
         R"(knn(field: "v", query_vector: [1], k: 10, num_candidates: 10000))"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "num_candidates": 10001}})",
          "knn num_candidates 10001 exceeds the limit of 10000"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "num_candidates": 1000000000}})",
          "knn num_candidates 1000000000 exceeds the limit of 10000"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "k": 0}})", "knn k must be > 0"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "k": 2.0}})",
          R"(knn: "k" must be a non-negative integer, got 2.0)"),
      err(R"({"knn": {"field": "v", "query_vector": []}})", "knn query_vector must not be empty"),
      err(R"({"knn": {"field": "v", "query_vector": [1, "2"]}})",
          "knn query_vector elements must be numbers"),
      err(R"({"knn": {"field": "v", "query_vector": "1,2"}})", "knn requires 'query_vector'"),
      err(R"({"knn": {"field": 1, "query_vector": [1]}})", "knn requires 'field'"),
      err(R"({"knn": {"field": "v", "query_vector": [1], "threshold": "1"}})",
          R"(knn: "threshold" must be a number, got "1")"),

      ok(R"({"geo_shape": {"loc": {"shape": {"type": "point", "coordinates": [1, 2]}}}})",
         R"(geo_shape(loc, shape: {"type":"point","coordinates":[1,2]}, relation: intersects))"),
      ok(R"({"geo_shape": {"loc": {"shape": null, "relation": "CONTAINS"}}})",
         "geo_shape(loc, shape: null, relation: contains)"),
      err(R"({"geo_shape": {"loc": {"shape": null, "relation": "CONTAINS", "x": 1}}})",
          "geo_shape[loc]: unknown field `x`, expected one of shape, relation"),
      err(R"({"geo_shape": {"loc": {"shape": 1, "relashun": "disjoint"}}})",
          "geo_shape[loc]: unknown field `relashun`, expected one of shape, relation"),
      err(R"({"geo_shape": {"loc": {"indexed_shape": {"id": "1"}}}})",
          R"(geo_shape[loc]: option "indexed_shape" is recognized but not yet supported)"),
      ok(R"({"geo_shape": {"loc": {"shape": 1, "relation": "coveredby"}}})",
         "geo_shape(loc, shape: 1, relation: coveredby)"),
      ok(R"({"geo_shape": {"loc": {"shape": 1, "relation": "CONTAINS_PROPERLY"}}})",
         "geo_shape(loc, shape: 1, relation: contains_properly)"),
      ok(R"({"geo_shape": {"loc": {"shape": 1, "relation": null}}})",
         "geo_shape(loc, shape: 1, relation: intersects)"),
      err(R"({"geo_shape": {"loc": {"shape": 1, "relation": "Contains"}}})",
          "geo_shape: unknown relation 'Contains'"),
      err(R"({"geo_shape": {"loc": {"shape": 1, "relation": 5}}})",
          R"(geo_shape: "relation" must be a string, got 5)"),
      err(R"({"geo_shape": {"loc": {"relation": "within"}}})", "geo_shape: missing 'shape'"),
      err(R"({"geo_shape": {"loc": "POINT 1 2"}})", "geo_shape: field 'loc' must be an object"),
      err(R"({"geo_shape": []})", "geo_shape must be an object"),
      err(R"({"geo_shape": {}})", "geo_shape: missing field"),
  });
}

// A distance that does not read is refused rather than taken as 0 km.
TEST(QueryParser, GeoDistanceTexts) {
  // A distance text and the kilometres it must parse to, or nothing when it must fail.
  struct Distance {
    const char* text;
    std::optional<double> km;
  };
  // Units are m, km and mi in lower case, and spaces may stand around and between number and unit.
  // A bare number counts as metres, so 250 is 0.25 km, and a mile is 1.60934 km. Exponents parse,
  // so 1e3m is 1 km, but infinity, an empty text and a unit alone fail. -1km parses here and is
  // refused only by the clause parser.
  const Distance cases[] = {
      {"5km", 5.0},      {" 5 km ", 5.0}, {"2mi", 2 * 1.60934}, {"1500m", 1.5},
      {"250", 0.25},     {"-1km", -1.0},  {"1e3m", 1.0},        {"5KM", std::nullopt},
      {"5ft", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"km", std::nullopt},
      {"infkm", std::nullopt},
  };
  for (const Distance& c : cases) {
    const std::optional<double> got = parse_distance_km(c.text);
    // Presence is compared first, so a text parsed when it should fail, or refused when it should
    // parse, is reported with its text.
    ASSERT_EQ(got.has_value(), c.km.has_value()) << c.text;
    if (got) {
      // EXPECT_DOUBLE_EQ allows a few units in the last place, absorbing rounding from the unit
      // conversion.
      EXPECT_DOUBLE_EQ(*got, *c.km) << c.text;
    }
  }
  // The clause repeats an unreadable text in quotes. A negative value reads as a distance and is
  // then refused with its own reason, even -0.001 with spaces around it. -0km is not below zero,
  // so it passes and keeps its written text.
  run({err(R"({"geo_distance": {"distance": "5KM", "loc": "1,2"}})",
           "geo_distance: invalid distance '5KM'"),
       err(R"({"geo_distance": {"distance": "", "loc": "1,2"}})",
           "geo_distance: invalid distance ''"),
       // No point lies at a negative distance; zero keeps the centre.
       err(R"({"geo_distance": {"distance": "-5km", "loc": "1,2"}})",
           "geo_distance: invalid distance '-5km': a distance must not be negative"),
       err(R"({"geo_distance": {"distance": " -0.001 ", "loc": "1,2"}})",
           "geo_distance: invalid distance ' -0.001 ': a distance must not be negative"),
       ok(R"({"geo_distance": {"distance": "0m", "loc": "1,2"}})",
          R"(geo_distance(loc: (lat: 1, lon: 2), distance: "0m"))"),
       ok(R"({"geo_distance": {"distance": "-0km", "loc": "1,2"}})",
          R"(geo_distance(loc: (lat: 1, lon: 2), distance: "-0km"))")});
}

// fusion defaults method to rrf and rank_constant to 60, and leaves rank_window_size out when it
// is null. reciprocal_rank and arithmetic_mean are accepted and print as rrf and avg, while sum,
// harmonic_mean and geometric_mean print as given; method names are case sensitive. rank_constant
// may be 0 or negative. A fusion may be a source of another fusion, each with its own defaults,
// and weights needs one number per source.
TEST(QueryParser, FusionChecksInFixedOrder) {
  // x shortens Entry::Expression, the only entry that takes a fusion at the top.
  const Entry x = Entry::Expression;
  // The key check runs before sources are looked at, and sources are parsed before method is read.
  // method and rank_constant are each read before weights. An inner fusion used as a source fails
  // through its own source count check. A bare 5 and an empty object fail through the same checks
  // as any other query.
  run({
      ok(R"({"term": {"a": "x"}})", R"(term(a: "x"))", x),
      ok(R"({"fusion": {"sources": [{"term": {"a": "x"}}, {"match_all": {}}]}})",
         R"(fusion(sources: [term(a: "x"), match_all], method: rrf, rank_constant: 60))", x),
      ok(R"({"fusion": {"sources": [{"fusion": {"sources": [{"match_all": {}},
        {"match_none": {}}], "method": "sum"}}, {"match_all": {}}],
                        "method": "reciprocal_rank", "rank_constant": 0,
                        "rank_window_size": 100, "weights": [0.5, 2]}})",
         "fusion(sources: [fusion(sources: [match_all, match_none], method: sum, "
         "rank_constant: 60), match_all], method: rrf, rank_constant: 0, rank_window_size: 100, "
         "weights: [0.5, 2])",
         x),
      ok(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": )"
          R"("arithmetic_mean", "rank_constant": -1}})",
         "fusion(sources: [match_all, match_all], method: avg, rank_constant: -1)", x),
      ok(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": )"
          R"("harmonic_mean", "rank_window_size": null}})",
         "fusion(sources: [match_all, match_all], method: harmonic_mean, rank_constant: 60)", x),
      ok(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": )"
          R"("geometric_mean"}})",
         "fusion(sources: [match_all, match_all], method: geometric_mean, rank_constant: 60)", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}]}})",
          "fusion requires at least 2 sources", x),
      err(R"({"fusion": {"sources": {"match_all": {}}}})", "fusion requires 'sources' array", x),
      err(R"({"fusion": {"method": "rrf"}})", "fusion requires 'sources' array", x),
      err(R"({"fusion": 5})", "fusion: must be an object", x),
      err(R"({"fusion": {"sources": [], "k": 1}})",
          "fusion: unknown field `k`, expected one of sources, method, rank_constant, "
          "rank_window_size, weights",
          x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": "RRF"}})",
          "unknown fusion method: 'RRF'", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "rank_constant": )"
          R"("60"}})",
          R"(fusion: "rank_constant" must be a number, got "60")", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "rank_window_size": )"
          R"(-1}})",
          R"(fusion: "rank_window_size" must be a non-negative integer, got -1)", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}, {"match_all": {}}], )"
          R"("weights": [1, 2]}})",
          "fusion weights length (2) must match sources length (3)", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "weights": null}})",
          R"(fusion: "weights" must be an array of numbers)", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "weights": [1, "2"]}})",
          R"(fusion: weights[] entries must be numbers, got "2")", x),
      // Each fault hides the ones that are checked after it.
      err(R"({"fusion": {"sources": [{}, {}], "method": 5}})", "empty query object", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, 5], "method": 5}})",
          "query must be a JSON object", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "method": "x", )"
          R"("weights": 5}})",
          "unknown fusion method: 'x'", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"match_all": {}}], "rank_constant": )"
          R"("x", "weights": 5}})",
          R"(fusion: "rank_constant" must be a number, got "x")", x),
      err(R"({"fusion": {"sources": [{"match_all": {}}, {"fusion": {"sources": []}}]}})",
          "fusion requires at least 2 sources", x),
      err("5", "query must be a JSON object", x),
      err("{}", "empty query object", x),
  });
}

}  // namespace
}  // namespace kest::query::parser
