// The aggregation pass end to end over small stores: every way collectors are
// fed (whole segments, live sets, per match), merging across segments, and
// the refusals.

#include <gtest/gtest.h>

#include <string>

#include "exec/execute.h"
#include "exec/search_expression.h"
#include "exec/store_fixture.h"

namespace kest::search {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"}, "n": {"type": "long"}, "x": {"type": "double"},
    "ok": {"type": "boolean"}, "title": {"type": "text"}}})";

// Segment 1: n 1, 2, [3, 4], (deleted 100); segment 2: n 5, none; x a
// constant 2.5 in segment 2.
std::shared_ptr<const SegmentStore> store() {
  return testing::StoreBuilder(kMapping)
      .segment(1,
               {R"({"_id": "a", "n": 1, "tag": "p", "title": "red", "ok": true})",
                R"({"_id": "b", "n": 2, "tag": "q", "title": "blue"})",
                R"({"_id": "c", "n": [3, 4], "tag": ["p", "r"], "title": "red"})",
                R"({"_id": "d", "n": 100, "tag": "zz", "title": "red"})"},
               {3})
      .segment(2, {R"({"_id": "e", "n": 5, "x": 2.5, "tag": "p", "title": "red"})",
                   R"({"_id": "f", "x": 2.5, "title": "green", "ok": false})"})
      .build();
}

Result<results::SearchResults> search(const std::shared_ptr<const SegmentStore>& s,
                                      std::string_view body) {
  KEST_ASSIGN_OR_RETURN(json::Value v, json::parse(body));
  KEST_ASSIGN_OR_RETURN(SearchExpression request, expression::parse_search(v, 10));
  return run_search(s, request);
}

std::string aggs(std::string_view body) {
  Result<results::SearchResults> r = search(store(), body);
  if (!r) return "error: " + r.error().message();
  return json::to_string(json::Value(r->aggregations()));
}

TEST(AggregationPass, MetricsOverEveryFeed) {
  const std::string metrics = R"("aggs": {
      "s": {"stats": {"field": "n"}}, "mn": {"min": {"field": "n"}},
      "mx": {"max": {"field": "n"}}, "c": {"value_count": {"field": "tag"}},
      "u": {"cardinality": {"field": "tag"}}, "cx": {"avg": {"field": "x"}}})";
  // Whole segments and live sets (size 0, match_all), and per match (with
  // hits, or a query) give the same numbers; the deleted 100 is never seen.
  const std::string expected =
      R"({"s":{"value":3.0,"count":5.0,"min":1.0,"max":5.0,"sum":15.0},"mn":{"value":1.0},)"
      R"("mx":{"value":5.0},"c":{"value":5.0},"u":{"value":3.0},"cx":{"value":2.5}})";
  EXPECT_EQ(aggs("{\"size\": 0, " + metrics + "}"), expected);
  EXPECT_EQ(aggs("{\"size\": 2, " + metrics + "}"), expected);
  EXPECT_EQ(aggs("{\"size\": 0, \"query\": {\"exists\": {\"field\": \"title\"}}, " + metrics + "}"),
            expected);
  // A filtering query: only "red" documents a, c, e.
  EXPECT_EQ(aggs(R"({"size": 0, "query": {"match": {"title": "red"}},
                     "aggs": {"s": {"sum": {"field": "n"}}, "p": {"percentiles": {"field": "n", "percents": [0, 100],
                                                      "tdigest": {"compression": 1}}}}})"),
            R"({"s":{"value":13.0},"p":{"count":4.0,"0":1.0,"100":5.0}})");
}

TEST(AggregationPass, HitsTotalsAndEmptyResults) {
  Result<results::SearchResults> r = search(store(), R"({"size": 1, "from": 1,
      "query": {"match": {"title": "red"}}, "aggs": {"a": {"avg": {"field": "missing"}},
      "e": {"extended_stats": {"field": "missing"}}, "v": {"value_count": {"field": "missing"}}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hits().size(), 1u);
  EXPECT_EQ(r->total().value, 3u);
  EXPECT_EQ(json::to_string(json::Value(r->aggregations())),
            R"({"a":{"value":null},"e":{"value":null,"count":0.0,"min":null,"max":null,)"
            R"("sum":0.0,"sum_of_squares":null,"variance":null,"std_deviation":null,)"
            R"("std_deviation_bounds.upper":null,"std_deviation_bounds.lower":null},)"
            R"("v":{"value":0.0}})");
  const std::shared_ptr<const SegmentStore> empty = testing::StoreBuilder(kMapping).build();
  Result<results::SearchResults> none = search(empty, R"({"aggs": {
      "c": {"cardinality": {"field": "tag"}}, "s": {"sum": {"field": "n"}},
      "p": {"percentiles": {"field": "n"}}}})");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(json::to_string(json::Value(none->aggregations())),
            R"({"c":{"value":null},"s":{"value":0.0},"p":{"value":null}})");
}

TEST(AggregationPass, Refusals) {
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {R"({"aggs": {"a": {"avg": {"field": "title"}}}})",
       "aggregation 'avg' does not support field 'title' of type text"},
      {R"({"aggs": {"a": {"terms": {"field": "tag"}}}})", "terms aggregation is not yet supported"},
      {R"({"aggs": {"a": {"histogram": {"field": "n", "interval": 1}, "aggs": {"b": {"sum": {"field": "n"}}}}}})",
       "sub-aggregations under a `histogram` aggregation are not yet supported"},
      {R"({"aggs": {"a": {"sum": {"field": "n"}}}, "sort": [{"n": "asc"}]})",
       "aggregations together with sort or collapse are not supported"},
      {R"({"query": {"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}},
           "aggs": {"a": {"sum": {"field": "n"}}}})",
       "aggregations over a rank fusion are not yet supported"},
      // The field test runs for types whose collectors do not exist yet.
      {R"({"aggs": {"a": {"geo_bounds": {"field": "n"}}}})",
       "aggregation 'geo_bounds' does not support field 'n' of type long"},
      {R"({"aggs": {"a": {"date_histogram": {"field": "x", "fixed_interval": "1d"}}}})",
       "aggregation 'date_histogram' does not support field 'x' of type double"},
      {R"({"aggs": {"a": {"geo_centroid": {"field": "nope"}}}})",
       "geo_centroid aggregation is not yet supported"},
  };
  for (const Case& c : cases) {
    const std::string got = aggs(c.request);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.request << " gave " << got;
  }
  // value_count binds on keyword fields; an unmapped field binds too.
  EXPECT_EQ(aggs(R"({"aggs": {"a": {"value_count": {"field": "nope"}}}})"), R"({"a":{"value":0.0}})");
}

}  // namespace
}  // namespace kest::search
