/*
 * Renders each kind of AggregationResult (metric, buckets, hits) to JSON text through render and
 * compares the exact string, so key order and number formatting, such as 3.0 for a metric against
 * 7 for an integer key, are pinned. It also checks that MetricResult::set overwrites a name in its
 * original position.
 */
#include "agg/result.h"

#include <gtest/gtest.h>

#include <limits>

namespace kest::agg {
namespace {

std::string render(const AggregationResult& r) { return json::to_string(r.to_json()); }

TEST(AggResultJson, RendersEachKind) {
  const double inf = std::numeric_limits<double>::infinity();
  MetricResult percentiles;
  percentiles.set("count", 3);
  percentiles.set("50", 2.5);
  MetricResult with_sketch;
  with_sketch.value = 3;
  // The sketch bytes are not rendered; only the value shows in the output.
  with_sketch.sketch = std::vector<uint8_t>{1, 2};
  Bucket nested{std::string("a"), 2, {}};
  nested.subs.emplace_back("s", AggregationResult{MetricResult{}});
  // A sub-aggregation named like a member replaces it where it stands.
  Bucket shadowing{int64_t{1}, 5, {}};
  shadowing.subs.emplace_back("doc_count", AggregationResult{MetricResult{}});
  shadowing.subs.emplace_back("key", AggregationResult{BucketResult{}});
  struct Case {
    AggregationResult result;
    const char* json;
  };
  // A missing or infinite value renders as null. Range buckets drop an absent side but write an
  // infinite one as null, and a bool key renders as 0 with key_as_string "false".
  const Case cases[] = {
      {{MetricResult{}}, R"({"value":null})"},
      {{MetricResult{inf, std::nullopt, {}}}, R"({"value":null})"},
      {{MetricResult::stats(3, 1, 5, 3, 9)},
       R"({"value":3.0,"count":3.0,"min":1.0,"max":5.0,"sum":9.0})"},
      {{percentiles}, R"({"count":3.0,"50":2.5})"},
      {{with_sketch}, R"({"value":3.0})"},
      {{BucketResult{}}, R"({"buckets":[]})"},
      {{BucketResult{{Bucket{RangeKey{std::nullopt, 10.0, std::nullopt}, 4, {}}}}},
       R"({"buckets":[{"to":10.0,"doc_count":4}]})"},
      {{BucketResult{{Bucket{RangeKey{-inf, 1.0, std::nullopt}, 0, {}}}}},
       R"({"buckets":[{"from":null,"to":1.0,"doc_count":0}]})"},
      {{BucketResult{{Bucket{RangeKey{1.0, std::nullopt, std::string("high")}, 2, {}}}}},
       R"({"buckets":[{"key":"high","from":1.0,"doc_count":2}]})"},
      {{BucketResult{{Bucket{false, 1, {}}}}},
       R"({"buckets":[{"key":0,"key_as_string":"false","doc_count":1}]})"},
      {{BucketResult{{Bucket{int64_t{7}, 1, {}}, Bucket{2.5, 1, {}}}}},
       R"({"buckets":[{"key":7,"doc_count":1},{"key":2.5,"doc_count":1}]})"},
      {{BucketResult{{nested}}},
       R"({"buckets":[{"key":"a","doc_count":2,"s":{"value":null}}]})"},
      {{BucketResult{{shadowing}}},
       R"({"buckets":[{"key":{"buckets":[]},"doc_count":{"value":null}}]})"},
      {{HitsResult{}}, R"({"hits":{"hits":[]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.result), c.json);
}

TEST(AggResultJson, SetReplacesInPlace) {
  MetricResult m;
  m.set("a", 1);
  m.set("b", 2);
  m.set("a", 3);
  // Setting "a" again leaves two entries with "a" still first; get returns an empty optional for
  // an absent name.
  ASSERT_EQ(m.values.size(), 2u);
  EXPECT_EQ(m.values[0].first, "a");
  EXPECT_EQ(m.get("a"), 3.0);
  EXPECT_FALSE(m.get("c"));
}

}  // namespace
}  // namespace kest::agg
