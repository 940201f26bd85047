#pragma once

// geohash_grid: the matching documents of a geo_point field grouped by the
// geohash cell of their points, one bucket per cell keyed by its text. A
// document counts once in every cell that holds at least one of its points;
// points outside the valid ranges (kept as indexed) lie in no cell, and a
// precision outside 1..12 gives no cells at all.
//
// Per-segment results keep every cell, in ascending cell order, so that the
// merge adds exact totals before it orders the cells (doc_count descending,
// then cell text) and keeps the first `size`.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"

namespace kest::agg::bucket {

class GeohashGridAggFactory final : public AggregatorFactory {
 public:
  GeohashGridAggFactory(std::string field, uint64_t precision, uint64_t size,
                        std::shared_ptr<BucketBudget> budget)
      : field_(std::move(field)), precision_(precision), size_(size), budget_(std::move(budget)) {}

  // Every collector of a segment (one per parent bucket under a bucket
  // aggregation) shares the segment's decoded point store.
  // IndexCorrupted: the segment's point store is damaged.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // InvalidQuery: the buckets kept would pass the request's bucket budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::string field_;
  uint64_t precision_;
  uint64_t size_;
  std::shared_ptr<BucketBudget> budget_;
};

}  // namespace kest::agg::bucket
