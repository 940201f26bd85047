#pragma once

// The range and date_range aggregations: one bucket per requested interval
// [from, to) (either side open), in request order, whether or not a document
// falls into it. Intervals may overlap, leave gaps or be empty; each is tested
// on its own. date_range bounds are epoch milliseconds by the time they get
// here, so both aggregations share this factory. A multi-valued document adds
// at most 1 to each range.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/expression.h"

namespace kest::agg::bucket {

class RangeAggFactory final : public AggregatorFactory {
 public:
  // keyword: "range" or "date_range", for messages. budget: the request's
  // (may be null in tests).
  RangeAggFactory(std::string_view keyword, std::string field, std::vector<RangeDef> ranges,
                  std::shared_ptr<BucketBudget> budget);

  // Errors: IndexCorrupted from opening the column.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Per-segment buckets are matched by position. Errors: the request budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::string field_;
  std::vector<RangeDef> ranges_;
  std::shared_ptr<BucketBudget> budget_;
  std::string label_;
};

}  // namespace kest::agg::bucket
