// Merging geo_bounds and geo_centroid partials: which partials count, which
// keys are read, and the empty result.

#include "agg/geo_metric.h"

#include <gtest/gtest.h>

namespace kest::agg {
namespace {

AggregationResult named(std::vector<std::pair<std::string, double>> values) {
  MetricResult m;
  m.values = std::move(values);
  return AggregationResult::metric(std::move(m));
}

std::string merged(GeoMetricKind kind, std::vector<AggregationResult> parts) {
  const GeoMetricAggFactory factory("at", kind);
  return json::to_string(json::Value(factory.merge_results(std::move(parts)).value().to_json()));
}

TEST(GeoMetricMerge, Bounds) {
  std::vector<AggregationResult> parts;
  parts.push_back(AggregationResult::metric({}));  // a segment without points
  parts.push_back(named({{"count", 2}, {"top_left.lat", 10}, {"top_left.lon", 20},
                         {"bottom_right.lat", -5}, {"bottom_right.lon", 40}}));
  // A zero count is skipped whatever its extremes say.
  parts.push_back(named({{"count", 0}, {"top_left.lat", 89}, {"top_left.lon", -170},
                         {"bottom_right.lat", -89}, {"bottom_right.lon", 170}}));
  // Absent keys leave their extremes alone; the count truncates.
  parts.push_back(named({{"count", 1.9}, {"top_left.lat", 30}, {"bottom_right.lon", 50}}));
  EXPECT_EQ(merged(GeoMetricKind::Bounds, std::move(parts)),
            R"({"count":3.0,"top_left.lat":30.0,"top_left.lon":20.0,)"
            R"("bottom_right.lat":-5.0,"bottom_right.lon":50.0})");
  EXPECT_EQ(merged(GeoMetricKind::Bounds, {}), R"({"value":null})");
}

TEST(GeoMetricMerge, CentroidReadsSumsNotMeans) {
  std::vector<AggregationResult> parts;
  parts.push_back(named({{"count", 1}, {"lat", 99}, {"lon", 99}, {"sum_lat", 10}, {"sum_lon", 20}}));
  parts.push_back(AggregationResult::metric({}));
  parts.push_back(named({{"count", 3}, {"sum_lat", -2}, {"sum_lon", 100}}));
  EXPECT_EQ(merged(GeoMetricKind::Centroid, std::move(parts)),
            R"({"count":4.0,"lat":2.0,"lon":30.0,"sum_lat":8.0,"sum_lon":120.0})");
  std::vector<AggregationResult> zero;
  zero.push_back(named({{"count", 0}, {"sum_lat", 5}}));
  EXPECT_EQ(merged(GeoMetricKind::Centroid, std::move(zero)), R"({"value":null})");
}

}  // namespace
}  // namespace kest::agg
