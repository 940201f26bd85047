#pragma once

// geo_bounds and geo_centroid over a geo_point field: the component-wise
// extremes, respectively the component-wise mean, of every point of the
// collected documents, on plain degrees (no wrapping at the antimeridian, no
// spherical averaging).
//
// Collectors read the segment's decoded point store, which the segment shares
// read-only among all its readers: under a bucket parent every bucket's
// collector holds the same store, never a copy.
//
// Partials (per segment, per parent bucket): geo_bounds {"count",
// "top_left.lat", "top_left.lon", "bottom_right.lat", "bottom_right.lon"},
// geo_centroid {"count", "lat", "lon", "sum_lat", "sum_lon"}; nothing at all
// without points. Only the counts, extremes and sums are read by the merge.

#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"

namespace kest::agg {

enum class GeoMetricKind { Bounds, Centroid };

class GeoMetricAggFactory final : public AggregatorFactory {
 public:
  GeoMetricAggFactory(std::string field, GeoMetricKind kind)
      : field_(std::move(field)), kind_(kind) {}

  // IndexCorrupted: the segment's point store is damaged.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Never fails.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::string field_;
  GeoMetricKind kind_;
};

}  // namespace kest::agg
