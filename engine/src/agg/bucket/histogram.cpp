/*
 * Builds histogram collectors and merges their results. create_collector opens the field's column
 * and refuses values whose key index would pass the signed 64-bit range. At top level, when the
 * column's stats give a span, it counts into dense counts, otherwise into a map. The sub-collector
 * path does the same but hands any error to the sub-aggregator instead of returning it. The merge
 * sums counts by key index, then selects buckets against min_doc_count and the budget.
 */
#include "agg/bucket/histogram.h"

#include <cmath>
#include <utility>

#include "agg/bucket/filled_merge.h"
#include "agg/bucket/rule_collector.h"
#include "agg/column_source.h"
#include "agg/numbers.h"

namespace kest::agg::bucket {

namespace {

// Refuses a column holding a value whose key index, value / interval, lies
// past the signed 64-bit range: the index would saturate and the bucket be
// keyed at the saturated index times the interval, a key no value has.
// Division rounds monotonically, so the column's minimum and maximum decide.
Result<void> check_key_range(const std::optional<columnar::ColumnReader>& column,
                             const HistogramRule& rule, const std::string& label) {
  if (!column || !column->stats()) return ok();
  // 2^63, the first magnitude past int64; e.g. a maximum of 1e19 with interval 1 is refused, while
  // with interval 10 it passes.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  for (const double v : {column->stats()->min, column->stats()->max}) {
    // An empty or all-NaN column keeps its infinite starting bounds.
    if (!std::isfinite(v)) continue;
    if (std::fabs(v / rule.interval) < kTwoPow63) continue;
    return KestError::invalid_query(
        label + ": the value " + shortest(v) + " is " + shortest(v / rule.interval) +
        " intervals of " + shortest(rule.interval) +
        " from 0, past the bucket keys that can be computed exactly; use a larger interval");
  }
  return ok();
}

}  // namespace

HistogramAggFactory::HistogramAggFactory(std::string field, double interval,
                                         uint64_t min_doc_count,
                                         std::shared_ptr<BucketBudget> budget)
    : field_(std::move(field)),
      rule_{interval},
      min_doc_count_(min_doc_count),
      budget_(std::move(budget)),
      label_("histogram on '" + field_ + "'") {}

Result<std::unique_ptr<Aggregator>> HistogramAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                        open_field_column(segment, field_));
  KEST_TRY(check_key_range(column, rule_, label_));
  // Dense counts need both a column and top-level use; with no column or no span, counts go to a
  // map.
  const std::optional<KeySpan> span =
      column && top_level_ ? stats_span(*column, rule_) : std::nullopt;
  if (span) {
    return make_rule_collector(DenseCounts(span->base, span->width), std::move(column), rule_);
  }
  return make_rule_collector(IntCountMap{}, std::move(column), rule_);
}

Result<AggregationResult> HistogramAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  IndexSums sums;
  sum_buckets(results, sums, [&](const Bucket& b) -> std::optional<int64_t> {
    if (b.key_index) return b.key_index;
    // A bucket keyed only by its double gets its index back by division; e.g. key 35.0 with
    // interval 5 gives index 7.
    if (const double* key = std::get_if<double>(&b.key)) return round_to_i64(*key / rule_.interval);
    return std::nullopt;
  });
  KEST_ASSIGN_OR_RETURN(std::vector<KeyCount> pairs,
                        select_buckets(sums, min_doc_count_, label_, budget_.get()));
  return rule_buckets(pairs, rule_);
}

std::unique_ptr<SubAggregator> HistogramAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  // The factory reference passed in is not kept by the sub-collector.
  self.reset();
  Result<std::optional<columnar::ColumnReader>> column = open_field_column(segment, field_);
  if (column) {
    // A key-range failure replaces the opened column with its error, so the sub-aggregator
    // receives the failure instead of a column.
    if (Result<void> keys = check_key_range(*column, rule_, label_); !keys) {
      column = std::move(keys).error();
    }
  }
  std::optional<KeySpan> span;
  // A span is computed only when the column opened without error and the field exists in the
  // segment.
  if (column && *column) span = stats_span(**column, rule_);
  return std::make_unique<HistogramSubAgg<HistogramRule>>(std::move(column), span, rule_);
}

}  // namespace kest::agg::bucket
