#pragma once

// The bound date_histogram aggregation. Per segment it picks the bucket rule
// (date_rules.h: a uniform division for minute to week and fixed intervals;
// month, quarter and year through a CalendarTable of the segment's column
// when its span allows one, calendar rounding otherwise) and the counts
// container (a flat array for a known small span at top level, a hash map
// otherwise) of the rule-generic collectors (agg/bucket/rule_collector.h),
// and merges the segments' bucket lists into one ascending list
// filtered by min_doc_count or, for uniform buckets with min_doc_count 0,
// filled with the empty buckets between the first and the last.
//
// Errors of merge_results (InvalidQuery):
// - "date_histogram on '{field}': min_doc_count 0 (empty buckets) is not yet
//   supported for calendar_interval month, quarter or year";
// - "date_histogram on '{field}' would return {n} buckets with min_doc_count
//   0, more than the limit of 65536; raise min_doc_count or widen the
//   interval" ({n} is "more than usize" when it does not fit in 64 bits);
// - the request bucket budget's refusal (every merge, per parent bucket too,
//   charges the buckets it returns).

#include <memory>
#include <optional>
#include <string>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/date_histogram/date_rules.h"
#include "agg/expression.h"

namespace kest::agg::date_histogram {

class DateHistogramAggFactory final : public AggregatorFactory {
 public:
  // InvalidQuery "invalid fixed_interval: {millis}" for a fixed interval that
  // is not a whole number of milliseconds of at least 1 (the request parser
  // refuses those already; this keeps other callers to the same rule).
  // budget may be null (no request-wide limit).
  static Result<std::unique_ptr<DateHistogramAggFactory>> make(
      std::string field, DateInterval interval, uint64_t min_doc_count,
      std::shared_ptr<bucket::BucketBudget> budget);

  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self,
      const segment::SegmentReader& segment) const override;
  void mark_sub_aggregation() override { top_level_ = false; }

  bool top_level() const noexcept { return top_level_; }

 private:
  DateHistogramAggFactory(std::string field, DateInterval interval, uint64_t min_doc_count,
                          std::shared_ptr<bucket::BucketBudget> budget);

  // The month, quarter or year table of a segment's column, when the
  // interval is one of those and the column's span allows a table.
  std::shared_ptr<const CalendarTable> table_for(
      const std::optional<columnar::ColumnReader>& column) const;

  std::string field_;
  DateInterval interval_;
  uint64_t min_doc_count_;
  bool top_level_ = true;
  // Set for minute, hour, day, week and fixed intervals; month, quarter and
  // year take the calendar path.
  std::optional<UniformRule> uniform_;
  std::shared_ptr<bucket::BucketBudget> budget_;
  std::string label_;
};

}  // namespace kest::agg::date_histogram
