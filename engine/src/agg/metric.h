#pragma once

// avg, sum, min, max, stats, extended_stats and value_count: one factory
// whose collectors gather the same running statistics (count, sum, sum of
// squares, minimum, maximum; value_count only a count); the kind decides
// which statistic becomes the value when the per-segment partials merge.
//
// Columns are read through the column walkers only: a whole segment or its
// live documents in one walk, single documents by doc_value(s). min and max
// answer a whole segment without deletions from the column header's stored
// minimum and maximum, reading no value.
//
// Partials (per segment): value_count {"value": count, "count"}; the others,
// when they saw a value, {"value": mean, "count", "min", "max", "sum",
// "sum_of_squares"} (the header shortcut leaves both sums 0, which min and
// max never read), and nothing at all otherwise.

#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/expression.h"

namespace kest::agg {

class MetricAggFactory final : public AggregatorFactory {
 public:
  MetricAggFactory(std::string field, MetricKind kind) : field_(std::move(field)), kind_(kind) {}

  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Never fails.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;
  // One column scan for every parent bucket of the segment, one set of
  // running statistics per parent bucket; documents come in ascending order
  // and are read with the scan's running cursor or a walk of their span.
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self,
      const segment::SegmentReader& segment) const override;

 private:
  std::string field_;
  MetricKind kind_;
};

}  // namespace kest::agg
