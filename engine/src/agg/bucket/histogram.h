#pragma once

// The histogram aggregation: fixed-width buckets of a numeric, date or
// boolean field, keyed by floor(value / interval) × interval. Per segment a
// rule collector (rule_collector.h) counts per key index, densely when the
// column's statistics promise few indexes and the histogram is at the top
// of the request; the merge sums by key index and applies min_doc_count and
// empty-bucket filling (filled_merge.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/bucket/rule.h"
#include "agg/sub_agg.h"

namespace kest::agg::bucket {

class HistogramAggFactory final : public AggregatorFactory {
 public:
  // REQUIRES: interval positive and finite. budget: the request's (may be
  // null in tests).
  HistogramAggFactory(std::string field, double interval, uint64_t min_doc_count,
                      std::shared_ptr<BucketBudget> budget);

  // Errors: IndexCorrupted from opening the column; InvalidQuery "histogram
  // on '{field}': the value {v} is {q} intervals of {interval} from 0, past
  // the bucket keys that can be computed exactly; use a larger interval"
  // when a value of the column lies 2^63 intervals or more from 0 (the
  // sub-aggregation form fails with it when it runs).
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Sums by the buckets' key indexes (a bucket without one: its key divided
  // by the interval, rounded). Errors: the filled-merge limit and the
  // request budget (select_buckets).
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self,
      const segment::SegmentReader& segment) const override;
  void mark_sub_aggregation() override { top_level_ = false; }

 private:
  std::string field_;
  HistogramRule rule_;
  uint64_t min_doc_count_;
  std::shared_ptr<BucketBudget> budget_;
  std::string label_;
  // Dense counts are sized for a whole segment; only a top-level histogram,
  // of which a segment has exactly one collector, may use them.
  bool top_level_ = true;
};

}  // namespace kest::agg::bucket
