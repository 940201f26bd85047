/*
 * Turns one date_histogram binding into per-segment collectors and a final merge. Each segment
 * opens its column and prefers the uniform rule, then a PreparedRule over that column's
 * CalendarTable, then plain CalendarRule rounding. top_level_, cleared by mark_sub_aggregation
 * before collectors are made, decides whether flat arrays may count. merge_results sums the
 * segments' counts under an index that means the same in every segment, selects buckets against
 * min_doc_count and the budget, and rebuilds keys through a rule.
 */
#include "agg/date_histogram/date_histogram.h"

#include <utility>

#include "agg/bucket/filled_merge.h"
#include "agg/bucket/rule_collector.h"
#include "agg/column_source.h"
#include "agg/numbers.h"

namespace kest::agg::date_histogram {

namespace {

using bucket::DenseCounts;
using bucket::IntCountMap;
using bucket::KeySpan;

}  // namespace

Result<std::unique_ptr<DateHistogramAggFactory>> DateHistogramAggFactory::make(
    std::string field, DateInterval interval, uint64_t min_doc_count,
    std::shared_ptr<bucket::BucketBudget> budget) {
  // Without this check, uniform_rule would give no rule for a bad fixed interval, and the factory
  // would take the calendar path with the interval's unit field.
  if (!interval.calendar && !is_whole_millis(interval.fixed_millis)) {
    return KestError::invalid_query("invalid fixed_interval: " + shortest(interval.fixed_millis) +
                                    "ms");
  }
  return std::unique_ptr<DateHistogramAggFactory>(new DateHistogramAggFactory(
      std::move(field), interval, min_doc_count, std::move(budget)));
}

DateHistogramAggFactory::DateHistogramAggFactory(std::string field, DateInterval interval,
                                                 uint64_t min_doc_count,
                                                 std::shared_ptr<bucket::BucketBudget> budget)
    : field_(std::move(field)),
      interval_(interval),
      min_doc_count_(min_doc_count),
      uniform_(uniform_rule(interval)),
      budget_(std::move(budget)),
      label_("date_histogram on '" + field_ + "'") {}

std::shared_ptr<const CalendarTable> DateHistogramAggFactory::table_for(
    const std::optional<columnar::ColumnReader>& column) const {
  // Uniform intervals never need a table, and a segment without the column has no statistics to
  // build one from.
  if (uniform_ || !column) return nullptr;
  return prepare_calendar_table(interval_.unit, column->stats());
}

Result<std::unique_ptr<Aggregator>> DateHistogramAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                        open_field_column(segment, field_));
  if (uniform_) {
    // Flat counts only at top level: a sub-aggregation may get one collector
    // per parent bucket.
    const std::optional<KeySpan> span =
        column && top_level_ ? bucket::stats_span(*column, *uniform_) : std::nullopt;
    // A span from the column's recorded statistics lets every index be counted in a flat array
    // from span->base; otherwise indexes are unbounded and go to a hash map.
    if (span) {
      return bucket::make_rule_collector(DenseCounts(span->base, span->width), std::move(column),
                                         *uniform_);
    }
    return bucket::make_rule_collector(IntCountMap{}, std::move(column), *uniform_);
  }
  if (std::shared_ptr<const CalendarTable> table = table_for(column)) {
    PreparedRule rule(std::move(table));
    // A PreparedRule yields only indexes 0 .. bucket_count() - 1, so a flat array of that many
    // counts covers them all: a three-month table counts under 0, 1 and 2.
    if (top_level_) {
      const uint64_t buckets = rule.bucket_count();
      return bucket::make_rule_collector(DenseCounts(0, buckets), std::move(column),
                                         std::move(rule));
    }
    return bucket::make_rule_collector(IntCountMap{}, std::move(column), std::move(rule));
  }
  // Calendar rounding indexes a bucket by its first instant in milliseconds, so indexes are sparse
  // and only a hash map fits.
  return bucket::make_rule_collector(IntCountMap{}, std::move(column),
                                     CalendarRule{interval_.unit});
}

std::unique_ptr<SubAggregator> DateHistogramAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory> self, const segment::SegmentReader& segment) const {
  self.reset();
  // An error opening the column is not returned here; the Result itself goes to the
  // sub-aggregator, and a failed open counts as no column when the rule is chosen.
  Result<std::optional<columnar::ColumnReader>> column = open_field_column(segment, field_);
  const std::optional<columnar::ColumnReader> none;
  const std::optional<columnar::ColumnReader>& opened = column ? *column : none;
  if (uniform_) {
    std::optional<KeySpan> span;
    if (opened) span = bucket::stats_span(*opened, *uniform_);
    return std::make_unique<bucket::HistogramSubAgg<UniformRule>>(std::move(column), span,
                                                                  *uniform_);
  }
  if (std::shared_ptr<const CalendarTable> table = table_for(opened)) {
    PreparedRule rule(std::move(table));
    const KeySpan span{0, rule.bucket_count()};
    return std::make_unique<bucket::HistogramSubAgg<PreparedRule>>(std::move(column), span,
                                                                   std::move(rule));
  }
  return std::make_unique<bucket::HistogramSubAgg<CalendarRule>>(
      std::move(column), std::nullopt, CalendarRule{interval_.unit});
}

Result<AggregationResult> DateHistogramAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  bucket::IndexSums sums;
  if (uniform_) {
    // Uniform indexes mean the same in every segment.
    bucket::sum_buckets(results, sums, [](const Bucket& b) { return b.key_index; });
    // select_buckets applies min_doc_count and the budget to the summed indexes, and rule_buckets
    // maps each kept index back to a key.
    KEST_ASSIGN_OR_RETURN(std::vector<bucket::KeyCount> pairs,
                          bucket::select_buckets(sums, min_doc_count_, label_, budget_.get()));
    return bucket::rule_buckets(pairs, *uniform_);
  }
  // Calendar buckets differ in length, so there is no index to fill between.
  if (min_doc_count_ == 0) {
    return KestError::invalid_query(label_ +
                                    ": min_doc_count 0 (empty buckets) is not yet supported "
                                    "for calendar_interval month, quarter or year");
  }
  // A table's index is a position in that segment's own table: buckets are
  // summed by their first instant, a whole number of days, which a float key
  // holds exactly across the whole i64 range.
  bucket::sum_buckets(results, sums, [](const Bucket& b) -> std::optional<int64_t> {
    const double* key = std::get_if<double>(&b.key);
    if (key == nullptr) return std::nullopt;
    // The float key of a bucket's first instant is truncated back to exact milliseconds: a
    // February 1970 bucket keyed 2678400000.0 sums under 2678400000 in every segment, whatever its
    // table position.
    return truncate_millis(*key);
  });
  KEST_ASSIGN_OR_RETURN(std::vector<bucket::KeyCount> pairs,
                        bucket::select_buckets(sums, min_doc_count_, label_, budget_.get()));
  return bucket::rule_buckets(pairs, CalendarRule{interval_.unit});
}

}  // namespace kest::agg::date_histogram
