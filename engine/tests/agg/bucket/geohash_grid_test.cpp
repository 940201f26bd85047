// geohash_grid end to end over small stores: cells per document, every way
// collectors are fed, the merge across segments and its cut, the request
// options that give no cells, the bucket budget and the refusals.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agg/bucket/geohash_grid.h"
#include "exec/store_fixture.h"

namespace kest::exec {
namespace {

// at is the grid field. tag serves the keyword-field refusal, title the filtered case and n the
// sub-aggregation refusal.
constexpr const char* kMapping = R"({"properties": {
    "at": {"type": "geo_point"}, "tag": {"type": "keyword"}, "title": {"type": "text"},
    "n": {"type": "long"}}})";

// Aalborg (57.64911, 10.40744) lies in u4pru, the two Paris points in u09tu.
constexpr const char* kAalborg = R"({"lat": 57.64911, "lon": 10.40744})";
constexpr const char* kParis1 = R"({"lat": 48.84, "lon": 2.30})";
constexpr const char* kParis2 = R"({"lat": 48.83, "lon": 2.29})";

// Builds one document as JSON text. An empty at leaves the field out, giving a document with no
// point.
std::string doc(const std::string& at, const std::string& title) {
  return "{" + (at.empty() ? std::string() : "\"at\": " + at + ", ") + "\"title\": \"" + title +
         "\"}";
}

// Segment 1: Aalborg; Paris, Aalborg, Paris in one document; no point; a
// deleted Paris; (0, 0). Segment 2: Paris; no point. (Points off the globe
// are refused when added, so none can be stored.)
std::shared_ptr<const search::SegmentStore> store() {
  // Only two documents have the title blue: the (0, 0) one and segment 2's Paris. The filtered
  // case relies on this.
  return testing::StoreBuilder(kMapping)
      .segment(1,
               {doc(kAalborg, "red"),
                doc("[" + std::string(kParis1) + ", " + kAalborg + ", " + kParis2 + "]", "red"),
                doc("", "red"), doc(kParis1, "red"),
                doc(R"([{"lat": 0, "lon": 0}])", "blue")},
               {3})
      .segment(2, {doc(kParis2, "blue"), doc("", "red")})
      .build();
}

using testing::search_request;

// Runs the request and renders only the aggregation named g, or the error text behind an "error: "
// prefix.
std::string grid(const std::shared_ptr<const search::SegmentStore>& s, const std::string& request) {
  Result<results::SearchResults> r = search_request(s, request);
  if (!r) return "error: " + r.error().message();
  return json::to_string(r->aggregations().at("g"));
}

TEST(GeohashGrid, CellsPerDocumentAndOrder) {
  struct Case {
    const char* what;
    std::string request;
    const char* want;
  };
  const std::string g = R"("aggs": {"g": {"geohash_grid": {"field": "at")";
  // Counts over live documents only. u09tu comes from the three-point document and segment 2's
  // Paris, u4pru from the Aalborg document and the three-point one, and s0000 from the (0, 0)
  // point.
  const char* all = R"({"buckets":[{"key":"u09tu","doc_count":2},{"key":"u4pru","doc_count":2},)"
                    R"({"key":"s0000","doc_count":1}]})";
  // The filtered case keeps only red documents. Segment 2's Paris is blue and the deleted one is
  // gone, so u09tu drops to 1 while u4pru stays at 2. At precision 1 the three-point document
  // counts once for u even though both of its cells start with u, giving u 3 and s 1.
  const Case cases[] = {
      // Paris twice in one document counts once; equal counts order by text.
      {"whole segments", "{\"size\": 0, " + g + "}}}}", all},
      {"per match", "{\"size\": 2, \"query\": {\"exists\": {\"field\": \"title\"}}, " + g + "}}}}",
       all},
      {"filtered", "{\"query\": {\"match\": {\"title\": \"red\"}}, " + g + "}}}}",
       R"({"buckets":[{"key":"u4pru","doc_count":2},{"key":"u09tu","doc_count":1}]})"},
      {"size 1", "{\"size\": 0, " + g + ", \"size\": 1}}}}",
       R"({"buckets":[{"key":"u09tu","doc_count":2}]})"},
      {"precision 11", "{\"size\": 0, " + g + ", \"precision\": 11, \"size\": 2}}}}",
       R"({"buckets":[{"key":"u09tu15x2ge","doc_count":2},{"key":"u4pruydqqvj","doc_count":2}]})"},
      {"precision 1", "{\"size\": 0, " + g + ", \"precision\": 1}}}}",
       R"({"buckets":[{"key":"u","doc_count":3},{"key":"s","doc_count":1}]})"},
      {"precision 12", "{\"size\": 0, " + g + ", \"precision\": 12, \"size\": 1}}}}",
       R"({"buckets":[{"key":"u09tu15x2gez","doc_count":2}]})"},
      // A precision outside the cell lengths would count every point nowhere.
      {"precision 13", "{\"size\": 0, " + g + ", \"precision\": 13}}}}",
       "error: g.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got 13"},
      {"precision 0", "{\"size\": 0, " + g + ", \"precision\": 0}}}}",
       "error: g.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got 0"},
      {"huge precision", "{\"size\": 0, " + g + ", \"precision\": 18446744073709551615}}}}",
       "error: g.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got "
       "18446744073709551615"},
      {"size 0", "{\"size\": 0, " + g + ", \"size\": 0}}}}", R"({"buckets":[]})"},
      {"huge size", "{\"size\": 0, " + g + ", \"size\": 18446744073709551615}}}}", all},
      {"unmapped field", R"({"aggs": {"g": {"geohash_grid": {"field": "nope"}}}})",
       R"({"buckets":[]})"},
  };
  // Each case builds a fresh store.
  for (const Case& c : cases) {
    EXPECT_EQ(grid(store(), c.request), c.want) << c.what;
  }
  // A store with no segments gives an empty bucket list, not an error.
  EXPECT_EQ(grid(testing::StoreBuilder(kMapping).build(),
                 R"({"aggs": {"g": {"geohash_grid": {"field": "at"}}}})"),
            R"({"buckets":[]})");
}

// Every segment keeps every cell: a cell that is last in each segment can
// still lead the merged list.
TEST(GeohashGrid, MergesExactTotalsBeforeTheCut) {
  // The totals are u09tu 4 from the first segment, s0000 4 from the second, and u4pru 3 + 3 = 6
  // across both.
  std::vector<std::string> first, second;
  for (int i = 0; i < 4; ++i) first.push_back(doc(kParis1, "a"));
  for (int i = 0; i < 4; ++i) second.push_back(doc(R"({"lat": 0, "lon": 0})", "a"));
  for (int i = 0; i < 3; ++i) {
    first.push_back(doc(kAalborg, "a"));
    second.push_back(doc(kAalborg, "a"));
  }
  const auto s = testing::StoreBuilder(kMapping).segment(1, first).segment(2, second).build();
  // With size 1, each segment on its own would lead with its four-point cell. Only the merged
  // totals put u4pru on top at 6.
  EXPECT_EQ(grid(s, R"({"size": 0, "aggs": {"g": {"geohash_grid": {"field": "at", "size": 1}}}})"),
            R"({"buckets":[{"key":"u4pru","doc_count":6}]})");
}

TEST(GeohashGrid, MergeChargesTheBucketBudget) {
  auto budget = std::make_shared<agg::bucket::BucketBudget>(3);
  const agg::bucket::GeohashGridAggFactory factory("at", 5, 2, budget);
  // Per-segment results key cells by their bits.
  const auto bits = [](const char* cell) {
    // The geohash base-32 alphabet. Each character adds five bits, so s0000, with s at index 24,
    // becomes 24 << 20 = 25165824.
    static const std::string alphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
    int64_t out = 0;
    for (const char* c = cell; *c != 0; ++c) {
      out = out << 5 | static_cast<int64_t>(alphabet.find(*c));
    }
    return out;
  };
  const auto part = [&](std::vector<std::pair<const char*, uint64_t>> cells) {
    agg::BucketResult r;
    for (auto& [cell, count] : cells) r.buckets.push_back(agg::Bucket{bits(cell), count, {}});
    agg::AggregationResult out;
    out.result = std::move(r);
    return out;
  };
  std::vector<agg::AggregationResult> parts;
  parts.push_back(part({{"s0000", 1}, {"u09tu", 2}, {"u4pru", 1}}));
  parts.push_back(agg::AggregationResult::metric({}));  // another kind: ignored
  parts.push_back(part({{"u4pru", 3}}));
  // The totals are s0000 1 + 5 = 6, u09tu 2 and u4pru 1 + 3 + 1 = 5. The two largest are kept.
  parts.push_back(part({{"u4pru", 1}, {"s0000", 5}}));  // out of order: sorted first
  agg::AggregationResult texts = part({});
  std::get<agg::BucketResult>(texts.result).buckets.push_back(agg::Bucket{std::string("u09tu"), 9, {}});
  parts.push_back(std::move(texts));  // text keys are no segment's: ignored
  Result<agg::AggregationResult> merged = factory.merge_results(std::move(parts));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(json::to_string(json::Value(merged->to_json())),
            R"({"buckets":[{"key":"s0000","doc_count":6},{"key":"u4pru","doc_count":5}]})");
  EXPECT_EQ(budget->used(), 2u);  // the kept buckets, not the three cells
  std::vector<agg::AggregationResult> again;
  again.push_back(part({{"s0000", 1}, {"u09tu", 2}}));
  // Two more kept buckets on top of the 2 already charged make 4, past the limit of 3, so the
  // merge fails.
  Result<agg::AggregationResult> over = factory.merge_results(std::move(again));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "geohash_grid on 'at' would bring the request to 4 buckets, more than the limit of 3; "
            "lower size or narrow the aggregation");
}

TEST(GeohashGrid, Refusals) {
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {R"({"aggs": {"g": {"geohash_grid": {"field": "tag"}}}})",
       "aggregation 'geohash_grid' does not support field 'tag' of type keyword"},
      {R"({"aggs": {"g": {"geohash_grid": {"field": "at"}, "aggs": {"m": {"max": {"field": "n"}}}}}})",
       "sub-aggregations under a `geohash_grid` aggregation are not yet supported"},
      {R"({"aggs": {"g": {"geohash_grid": {"field": "at", "precision": -1}}}})", "precision"},
      {R"({"aggs": {"g": {"geohash_grid": {"field": "at", "size": "3"}}}})", "size"},
      {R"({"aggs": {"g": {"geohash_grid": {"precision": 3}}}})", "requires 'field'"},
  };
  // Messages are matched as substrings, and some cases match only on the option they name.
  for (const Case& c : cases) {
    const std::string got = grid(store(), c.request);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.request << " gave " << got;
    // rfind starting at position 0 can only match at the start, so this checks the error prefix.
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  }
}

}  // namespace
}  // namespace kest::exec
