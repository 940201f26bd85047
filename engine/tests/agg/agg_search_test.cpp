// The aggregation pass end to end over small stores: every way collectors are
// fed (whole segments, live sets, per match), merging across segments, and
// the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/execute.h"
#include "exec/search_expression.h"
#include "exec/store_fixture.h"

namespace kest::exec {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"}, "n": {"type": "long"}, "x": {"type": "double"},
    "ok": {"type": "boolean"}, "title": {"type": "text"},
    "body": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
    "quiet": {"type": "keyword", "doc_values": false},
    "count": {"type": "long", "doc_values": false},
    "when": {"type": "date", "doc_values": false}}})";

// Segment 1: n 1, 2, [3, 4], (deleted 100); segment 2: n 5, none; x a
// constant 2.5 in segment 2.
std::shared_ptr<const search::SegmentStore> store() {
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

Result<results::SearchResults> search(const std::shared_ptr<const search::SegmentStore>& s,
                                      std::string_view body) {
  return testing::search_request(s, body);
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
                                                      "tdigest": {"compression": 100}}}}})"),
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
  const std::shared_ptr<const search::SegmentStore> empty = testing::StoreBuilder(kMapping).build();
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
      {R"({"aggs": {"a": {"terms": {"field": "title"}}}})",
       "aggregation 'terms' does not support field 'title' of type text"},
      {R"({"aggs": {"a": {"histogram": {"field": "n", "interval": 1}, "aggs": {"b": {"sum": {"field": "n"}}}}}})",
       "sub-aggregations under a `histogram` aggregation are not yet supported"},
      // A sort's own errors still win over its aggregations.
      {R"({"aggs": {"a": {"sum": {"field": "n"}}}, "sort": [{"n": "asc"}], "search_after": ["x"]})",
       "search_after: cursor value \"x\" for sort field 0 is not a number"},
      // Under a fusion the aggregations bind after the sources ran.
      {R"({"query": {"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}},
           "aggs": {"a": {"sum": {"field": "title"}}}})",
       "aggregation 'sum' does not support field 'title' of type text"},
      {R"({"query": {"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}},
           "aggs": {"a": {"sum": {"field": "n"}, "x": 1}}})",
       "aggregation 'a': unknown field `x`, expected one of `aggs`, `aggregations`, `sum`"},
      // The field test runs for types whose collectors do not exist yet.
      {R"({"aggs": {"a": {"geo_bounds": {"field": "n"}}}})",
       "aggregation 'geo_bounds' does not support field 'n' of type long"},
      {R"({"aggs": {"a": {"date_histogram": {"field": "x", "fixed_interval": "1d"}}}})",
       "aggregation 'date_histogram' does not support field 'x' of type double"},
      {R"({"aggs": {"a": {"geo_centroid": {"field": "tag"}}}})",
       "aggregation 'geo_centroid' does not support field 'tag' of type keyword"},
      // A text field keeps words, not values; an aggregation that reads
      // keywords points to the keyword sub-field, or says where one goes.
      {R"({"aggs": {"a": {"terms": {"field": "body"}}}})",
       "aggregation 'terms' does not support field 'body' of type text; aggregate on "
       "'body.raw' instead"},
      {R"({"aggs": {"a": {"cardinality": {"field": "title"}}}})",
       "aggregation 'cardinality' does not support field 'title' of type text; it needs a "
       "keyword field, such as a keyword sub-field of 'title' declared under \"fields\" in the "
       "mapping"},
      // A field without doc values would answer no buckets and no values.
      {R"({"aggs": {"a": {"terms": {"field": "quiet"}}}})",
       "aggregation 'terms' cannot read field 'quiet': the field keeps no doc values "
       "(\"doc_values\": false in its mapping)"},
      {R"({"aggs": {"a": {"value_count": {"field": "quiet"}}}})",
       "aggregation 'value_count' cannot read field 'quiet'"},
      {R"({"aggs": {"a": {"stats": {"field": "count"}}}})",
       "aggregation 'stats' cannot read field 'count'"},
      {R"({"aggs": {"a": {"range": {"field": "count", "ranges": [{"to": 1}]}}}})",
       "aggregation 'range' cannot read field 'count'"},
      {R"({"aggs": {"a": {"date_histogram": {"field": "when", "fixed_interval": "1d"}}}})",
       "aggregation 'date_histogram' cannot read field 'when'"},
      {R"({"aggs": {"t": {"terms": {"field": "tag"}, "aggs": {"a": {"max": {"field": "count"}}}}}})",
       "aggregation 'max' cannot read field 'count'"},
      // The field's type is named before its doc values.
      {R"({"aggs": {"a": {"avg": {"field": "quiet"}}}})",
       "aggregation 'avg' does not support field 'quiet' of type keyword"},
  };
  for (const Case& c : cases) {
    const std::string got = aggs(c.request);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.request << " gave " << got;
  }
  // A keyword sub-field holds no numbers to sum: no pointer to it.
  EXPECT_EQ(aggs(R"({"aggs": {"a": {"sum": {"field": "body"}}}})"),
            "error: aggregation 'sum' does not support field 'body' of type text");
  // value_count binds on keyword fields; an unmapped field binds too.
  EXPECT_EQ(aggs(R"({"aggs": {"a": {"value_count": {"field": "nope"}}}})"), R"({"a":{"value":0.0}})");
}

// Under a rank fusion the aggregations see the fused list (cut to size +
// from, before paging) and nothing else; every listed document once, in
// index order for top_hits.
TEST(AggregationPass, OverTheFusedList) {
  const std::string fused =
      R"("query": {"fusion": {"sources": [{"match": {"title": "red"}}, {"term": {"tag": "q"}}]}})";
  const std::string metrics = R"("aggs": {"s": {"sum": {"field": "n"}},
      "c": {"value_count": {"field": "tag"}}, "t": {"top_hits": {"size": 10}}})";
  // a, c, e from the match and b from the term; the deleted d never.
  const std::string all = aggs("{\"size\": 10, " + fused + ", " + metrics + "}");
  EXPECT_EQ(all,
            R"({"s":{"value":15.0},"c":{"value":5.0},"t":{"hits":{"hits":[)"
            R"({"_doc_id":0,"_source":{"_id":"a","n":1,"tag":"p","title":"red","ok":true}},)"
            R"({"_doc_id":1,"_source":{"_id":"b","n":2,"tag":"q","title":"blue"}},)"
            R"({"_doc_id":2,"_source":{"_id":"c","n":[3,4],"tag":["p","r"],"title":"red"}},)"
            R"({"_doc_id":0,"_source":{"_id":"e","n":5,"x":2.5,"tag":"p","title":"red"}}]}}})");
  // The list is cut to size + from: the same two hits whatever the page.
  const std::string two = aggs("{\"size\": 2, " + fused + ", " + metrics + "}");
  EXPECT_NE(two, all);
  EXPECT_EQ(aggs("{\"size\": 1, \"from\": 1, " + fused + ", " + metrics + "}"), two);
  // An empty list still answers every aggregation.
  EXPECT_EQ(aggs(R"({"query": {"fusion": {"sources": [{"match_none": {}}, {"term": {"tag": "zz"}}]}},
                     "aggs": {"s": {"sum": {"field": "n"}}, "t": {"top_hits": {}}}})"),
            R"({"s":{"value":0.0},"t":{"hits":{"hits":[]}}})");
}

// Sorted and collapsed requests feed their aggregations every match in the
// same walk: the aggregations equal the size-0 request's whatever the sort's
// shortcuts, cursor or page keep, and the hits equal the request's without
// aggregations.
TEST(AggregationPass, AlongSortAndCollapse) {
  // Three segments with deletions; n is single-valued in the first two (so
  // the sort may scan its column), multi-valued in the third (tag stays single-valued, for collapse).
  std::vector<std::string> docs;
  for (int i = 0; i < 1500; ++i) {
    docs.push_back("{\"_id\": \"a" + std::to_string(i) + "\", \"n\": " +
                   std::to_string((i * 37) % 1000) + ", \"tag\": \"t" + std::to_string(i % 7) +
                   "\", \"title\": \"" + (i % 3 == 0 ? "red" : "blue") + "\"}");
  }
  std::vector<std::string> second(docs.begin() + 1000, docs.end());
  docs.resize(1000);
  const std::shared_ptr<const search::SegmentStore> s =
      testing::StoreBuilder(kMapping)
          .segment(1, docs, {0, 5, 999})
          .segment(2, second, {1, 2, 3})
          .segment(3, {R"({"_id": "m", "n": [7, 2000], "tag": "t9", "title": "red"})",
                       R"({"_id": "o", "title": "red"})",
                       R"({"_id": "q", "n": -4, "tag": "t2", "title": "blue"})"},
                   {2})
          .build();
  const std::string metrics = R"("aggs": {"s": {"stats": {"field": "n"}},
      "u": {"cardinality": {"field": "tag"}}, "p": {"percentiles": {"field": "n"}}})";
  const auto body = [](std::string_view query, std::string_view rest) {
    return "{" + std::string(query) + std::string(rest) + "}";
  };
  const char* queries[] = {"", R"("query": {"match": {"title": "red"}}, )"};
  const char* shapes[] = {
      R"("size": 3, "sort": [{"n": "asc"}])",
      R"("size": 5, "from": 2, "sort": [{"n": "desc"}, "_id"])",
      R"("size": 2, "sort": [{"tag": "asc"}])",
      R"("size": 4, "sort": [{"n": "asc"}], "search_after": [500])",
      R"("size": 0, "sort": ["_id"])",
      R"("size": 3, "sort": ["_score", {"n": "asc"}])",
      R"("size": 4, "collapse": {"field": "tag"})",
      R"("size": 2, "from": 1, "collapse": {"field": "n"})",
  };
  for (const char* query : queries) {
    Result<results::SearchResults> alone =
        search(s, body(query, std::string(R"("size": 0, )") + metrics));
    ASSERT_TRUE(alone) << alone.error().message();
    const std::string expected = json::to_string(json::Value(alone->aggregations()));
    for (const char* shape : shapes) {
      SCOPED_TRACE(std::string(query) + shape);
      Result<results::SearchResults> both =
          search(s, body(query, std::string(shape) + ", " + metrics));
      Result<results::SearchResults> hits = search(s, body(query, shape));
      if (std::string(shape).find("\"n\"}") != std::string::npos && !both) {
        // Collapsing on the multi-valued n is refused with or without
        // aggregations.
        ASSERT_FALSE(hits);
        EXPECT_EQ(both.error().message(), hits.error().message());
        continue;
      }
      ASSERT_TRUE(both) << both.error().message();
      ASSERT_TRUE(hits) << hits.error().message();
      EXPECT_EQ(json::to_string(json::Value(both->aggregations())), expected);
      EXPECT_EQ(both->total().value, alone->total().value);
      EXPECT_EQ(both->total().value, hits->total().value);
      ASSERT_EQ(both->hits().size(), hits->hits().size());
      for (size_t i = 0; i < hits->hits().size(); ++i) {
        EXPECT_EQ(both->hits()[i].segment, hits->hits()[i].segment);
        EXPECT_EQ(both->hits()[i].doc, hits->hits()[i].doc);
      }
    }
  }
}

// geo_bounds and geo_centroid: plain-degree extremes and means over every
// point of the matching live documents, merged across segments.
constexpr const char* kGeoMapping = R"({"properties": {
    "at": {"type": "geo_point"}, "tag": {"type": "keyword"}, "title": {"type": "text"}}})";

// Segment 1: (10, 20), (-5, 40), a document without points, a deleted
// (80, 100); segment 2: three points in one document and (1, 179).
std::shared_ptr<const search::SegmentStore> geo_store() {
  return testing::StoreBuilder(kGeoMapping)
      .segment(1,
               {R"({"at": {"lat": 10, "lon": 20}, "title": "red"})",
                R"({"at": {"lat": -5, "lon": 40}, "title": "blue"})",
                R"({"title": "red"})",
                R"({"at": {"lat": 80, "lon": 100}, "title": "red"})"},
               {3})
      .segment(2, {R"({"at": [{"lat": 0, "lon": -179}, {"lat": 2, "lon": 0}, {"lat": 4, "lon": 1}],
                       "title": "red"})",
                   R"({"at": {"lat": 1, "lon": 179}, "title": "green"})"})
      .build();
}

TEST(AggregationPass, GeoMetrics) {
  struct Case {
    const char* what;
    std::shared_ptr<const search::SegmentStore> store;
    std::string request;
    const char* bounds;
    const char* centroid;
  };
  const std::string geo = R"("aggs": {"b": {"geo_bounds": {"field": "at"}},
                                      "c": {"geo_centroid": {"field": "at"}}})";
  const auto two = testing::StoreBuilder(kGeoMapping)
                       .segment(1, {R"({"at": {"lat": 10, "lon": 20}})"})
                       .segment(2, {R"({"at": {"lat": -5, "lon": 40}})"})
                       .build();
  const auto lons = testing::StoreBuilder(kGeoMapping)
                        .segment(1, {R"({"at": {"lat": 0, "lon": 179}})",
                                     R"({"at": {"lat": 0, "lon": -179}})"})
                        .build();
  const auto none = testing::StoreBuilder(kGeoMapping)
                        .segment(1, {R"({"title": "red"})"})
                        .build();
  const Case cases[] = {
      {"two points in two segments", two, "{\"size\": 0, " + geo + "}",
       R"({"count":2.0,"top_left.lat":10.0,"top_left.lon":20.0,"bottom_right.lat":-5.0,"bottom_right.lon":40.0})",
       R"({"count":2.0,"lat":2.5,"lon":30.0,"sum_lat":5.0,"sum_lon":60.0})"},
      // No wrapping at the antimeridian: a box over the whole map.
      {"antimeridian", lons, "{\"size\": 0, " + geo + "}",
       R"({"count":2.0,"top_left.lat":0.0,"top_left.lon":-179.0,"bottom_right.lat":0.0,"bottom_right.lon":179.0})",
       R"({"count":2.0,"lat":0.0,"lon":0.0,"sum_lat":0.0,"sum_lon":0.0})"},
      // Whole segment, live set, per match: the deleted (80, 100) is never
      // seen and a document with three points counts three.
      {"live set", geo_store(), "{\"size\": 0, " + geo + "}",
       R"({"count":6.0,"top_left.lat":10.0,"top_left.lon":-179.0,"bottom_right.lat":-5.0,"bottom_right.lon":179.0})",
       R"({"count":6.0,"lat":2.0,"lon":10.166666666666666,"sum_lat":12.0,"sum_lon":61.0})"},
      {"per match", geo_store(), "{\"size\": 3, \"query\": {\"exists\": {\"field\": \"title\"}}, " + geo + "}",
       R"({"count":6.0,"top_left.lat":10.0,"top_left.lon":-179.0,"bottom_right.lat":-5.0,"bottom_right.lon":179.0})",
       R"({"count":6.0,"lat":2.0,"lon":10.166666666666666,"sum_lat":12.0,"sum_lon":61.0})"},
      {"filtered", geo_store(), "{\"size\": 0, \"query\": {\"match\": {\"title\": \"red\"}}, " + geo + "}",
       R"({"count":4.0,"top_left.lat":10.0,"top_left.lon":-179.0,"bottom_right.lat":0.0,"bottom_right.lon":20.0})",
       R"({"count":4.0,"lat":4.0,"lon":-39.5,"sum_lat":16.0,"sum_lon":-158.0})"},
      {"no points", none, "{\"size\": 0, " + geo + "}", R"({"value":null})", R"({"value":null})"},
      {"no segments", testing::StoreBuilder(kGeoMapping).build(), "{" + geo + "}",
       R"({"value":null})", R"({"value":null})"},
      {"unmapped field", geo_store(),
       R"({"aggs": {"b": {"geo_bounds": {"field": "nope"}}, "c": {"geo_centroid": {"field": "nope"}}}})",
       R"({"value":null})", R"({"value":null})"},
  };
  for (const Case& c : cases) {
    Result<results::SearchResults> r = search(c.store, c.request);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    const json::Object& got = r->aggregations();
    ASSERT_EQ(got.size(), 2u) << c.what;
    EXPECT_EQ(json::to_string(got.at("b")), c.bounds) << c.what;
    EXPECT_EQ(json::to_string(got.at("c")), c.centroid) << c.what;
  }
}

}  // namespace
}  // namespace kest::exec
