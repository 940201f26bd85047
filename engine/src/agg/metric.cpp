/*
 * Builds the per-segment collectors behind MetricAggFactory and merges their partials. A top-level
 * aggregation gets a MetricCollector, which accumulates one RunningStats and turns it into a
 * partial in finish(). For value_count it gets a ValueCountCollector over ordinals or doubles, or
 * NoValueCounter when there is no column. Under parent buckets, create_sub_collector builds a
 * MetricSubAgg that keeps one RunningStats per bucket ordinal and updates only the statistics its
 * Needs names. merge_results adds up the counts, sums and squares of all partials, folds their
 * extremes, then picks the value for the kind.
 */
#include "agg/metric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "agg/column_source.h"
#include "agg/numbers.h"
#include "agg/sub_agg.h"
#include "columnar/column_walk.h"

namespace kest::agg {

namespace {

using columnar::ColumnReader;
using columnar::ColumnWalker;
using columnar::ValueBatch;

// Starting extremes: any real value replaces them, so min stays +inf and max -inf while no value
// has been seen.
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN enters the sums but never the minimum or maximum (both tests fail).
struct RunningStats {
  double sum = 0;
  // Sum of v*v per value; the merge turns it into a variance only for extended_stats.
  double squares = 0;
  // Number of values, not documents: a multi-valued document adds one per value.
  uint64_t count = 0;
  double min = kInf;
  double max = -kInf;

  // Per-value path, used for single documents and by sub-collectors under Needs::All.
  void add(double v) noexcept {
    sum += v;
    squares += v * v;
    ++count;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  // Every value of a batch, single- or multi-valued alike: their values lie
  // contiguously from the first entry's start to the last entry's end.
  void add_batch(const ValueBatch<double>& b) noexcept {
    // Example: a multi-valued batch of size 2 with starts {4, 6, 9} covers values 4 to 8, so count
    // grows by 5; a single-valued batch of size 3 covers 0 to 2.
    const uint32_t lo = b.multi_valued() ? b.starts[0] : 0;
    const uint32_t hi = b.multi_valued() ? b.starts[b.size] : b.size;
    // Four independent lanes keep the loop in registers and let additions
    // overlap; the lanes are summed at the end (a different rounding order,
    // which the results allow).
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    // Each lane starts at the current extremes, so folding the lanes afterwards gives the extremes
    // over earlier values and this batch together.
    double mn[4] = {min, min, min, min}, mx[4] = {max, max, max, max};
    uint32_t i = lo;
    // Four values per round; i + 4 <= hi stops before a partial group, so with 10 values the loop
    // runs over 0-3 and 4-7.
    for (; i + 4 <= hi; i += 4) {
      for (int l = 0; l < 4; ++l) {
        const double v = b.values[i + static_cast<uint32_t>(l)];
        s[l] += v;
        q[l] += v * v;
        mn[l] = v < mn[l] ? v : mn[l];
        mx[l] = v > mx[l] ? v : mx[l];
      }
    }
    // The zero to three leftover values all go into lane 0; after the fold it does not matter
    // which lane held them.
    for (; i < hi; ++i) {
      const double v = b.values[i];
      s[0] += v;
      q[0] += v * v;
      mn[0] = v < mn[0] ? v : mn[0];
      mx[0] = v > mx[0] ? v : mx[0];
    }
    sum += (s[0] + s[1]) + (s[2] + s[3]);
    squares += (q[0] + q[1]) + (q[2] + q[3]);
    for (int l = 0; l < 4; ++l) {
      if (mn[l] < min) min = mn[l];
      if (mx[l] > max) max = mx[l];
    }
    // hi - lo counts every value, NaN ones included, just as add() does.
    count += hi - lo;
  }
};

MetricResult partial(const RunningStats& s) {
  // No values gives an empty result, which merge_results skips because its values are empty.
  if (s.count == 0) return {};
  MetricResult out;
  // The mean is informative only: merge_results never reads value and recomputes from count and
  // sum.
  out.value = s.sum / static_cast<double>(s.count);
  out.values = {{"count", static_cast<double>(s.count)},
                {"min", s.min},
                {"max", s.max},
                {"sum", s.sum},
                {"sum_of_squares", s.squares}};
  return out;
}

// value_count's partial always carries its count, 0 included, so a segment with no values still
// reports 0 rather than nothing.
MetricResult value_count_result(uint64_t count) {
  MetricResult out;
  out.value = static_cast<double>(count);
  out.values = {{"count", static_cast<double>(count)}};
  return out;
}

// The numeric collectors: every kind but value_count.
class MetricCollector final : public DocwiseAggregator<MetricCollector> {
 public:
  // Without a column for the field, every hook returns at once and finish gives the empty partial;
  // walker_ exists only when column_ does.
  MetricCollector(std::optional<ColumnReader> column, bool min_max)
      : column_(std::move(column)), min_max_(min_max) {
    if (column_) walker_.emplace(*column_);
  }

  void collect(DocId doc) override {
    if (!column_) return;
    // Multi-valued columns read all of the document's values into buffer_, which is cleared first
    // so the previous document's values are not added again.
    if (columnar::is_multi_valued(column_->kind())) {
      buffer_.clear();
      columnar::doc_values<double>(*column_, doc, buffer_);
      for (double v : buffer_) stats_.add(v);
    } else if (const std::optional<double> v = columnar::doc_value<double>(*column_, doc)) {
      stats_.add(*v);
    }
  }

  void collect_range(DocId first, DocId end) override {
    if (!column_) return;
    // Only a range covering the whole column takes the walk or the header shortcut; any narrower
    // range goes to the base class's range handling.
    if (first != 0 || end < column_->num_docs()) {
      Aggregator::collect_range(first, end);
      return;
    }
    // min and max try the column header first; when it holds no stored statistics they fall back
    // to walking the values.
    if (min_max_ && take_stored_min_max()) return;
    walker_->walk(0, column_->num_docs(),
                  [&](const ValueBatch<double>& b) { stats_.add_batch(b); });
  }

  // Walks the whole column and adds the values of documents whose bit is set in words; documents
  // with a clear bit are skipped.
  void collect_live(std::span<const uint64_t> words) override {
    if (!column_) return;
    walker_->walk(0, column_->num_docs(), [&](const ValueBatch<double>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        if (!live_bit(words, b.doc(i))) continue;
        for (double v : b.values_of(i)) stats_.add(v);
      }
    });
  }

  Result<AggregationResult> finish() override { return AggregationResult::metric(partial(stats_)); }

 private:
  // The header's minimum and maximum stand for a whole segment: only the
  // count and extremes matter to min and max.
  bool take_stored_min_max() {
    const std::optional<columnar::NumericStats>& stored = column_->stats();
    if (!stored) return false;
    // Values the header's extremes cover: every value when multi-valued, present documents when
    // sparse, otherwise documents minus missing, clamped so that missing above num_docs gives 0
    // (100 docs with 3 missing gives 97).
    uint64_t n = 0;
    if (columnar::is_multi_valued(column_->kind())) {
      n = column_->num_values();
    } else if (columnar::is_sparse(column_->kind())) {
      n = column_->num_present();
    } else {
      n = column_->num_docs() - std::min(stored->missing, column_->num_docs());
    }
    // No values: nothing to add, but still true so that the walk is skipped.
    if (n == 0) return true;
    // Only count and extremes move; sum and squares are left untouched.
    stats_.count += n;
    if (stored->min < stats_.min) stats_.min = stored->min;
    if (stored->max > stats_.max) stats_.max = stored->max;
    return true;
  }

  std::optional<ColumnReader> column_;
  // Present exactly when column_ is, as set up in the constructor.
  std::optional<ColumnWalker<double>> walker_;
  const bool min_max_;
  RunningStats stats_;
  // Reused across documents by collect for multi-valued reads.
  std::vector<double> buffer_;
};

// value_count: documents with a value, or values of a multi-valued column.
// Reads keyword ordinals for keyword columns and numbers otherwise, so the
// walker's notion of "has a value" holds for every field type.
template <typename T>
class ValueCountCollector final : public DocwiseAggregator<ValueCountCollector<T>> {
 public:
  // walker_ is declared after column_, so its initialiser reads the column already moved in.
  explicit ValueCountCollector(ColumnReader column) : column_(std::move(column)), walker_(column_) {}

  void collect(DocId doc) override {
    buffer_.clear();
    // What is counted is the number doc_values returns; the values read into buffer_ are not
    // looked at.
    count_ += columnar::doc_values<T>(column_, doc, buffer_);
  }

  // As in MetricCollector, only the whole column is counted by the walk; narrower ranges go to the
  // base class.
  void collect_range(DocId first, DocId end) override {
    if (first != 0 || end < column_.num_docs()) {
      Aggregator::collect_range(first, end);
      return;
    }
    walker_.walk(0, column_.num_docs(), [&](const ValueBatch<T>& b) {
      // Multi-valued batches add values, not documents: starts {0, 2, 5} with size 2 adds 5.
      count_ += b.multi_valued() ? b.starts[b.size] - b.starts[0] : b.size;
    });
  }

  void collect_live(std::span<const uint64_t> words) override {
    walker_.walk(0, column_.num_docs(), [&](const ValueBatch<T>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        if (live_bit(words, b.doc(i))) count_ += b.values_of(i).size();
      }
    });
  }

  Result<AggregationResult> finish() override {
    return AggregationResult::metric(value_count_result(count_));
  }

 private:
  ColumnReader column_;
  ColumnWalker<T> walker_;
  uint64_t count_ = 0;
  std::vector<T> buffer_;
};

// value_count where the segment has no column for the field.
class NoValueCounter final : public Aggregator {
 public:
  // Every hook ignores its input; finish still reports a count of 0.
  void collect(DocId) override {}
  void collect_range(DocId, DocId) override {}
  void collect_live(std::span<const uint64_t>) override {}
  Result<AggregationResult> finish() override {
    return AggregationResult::metric(value_count_result(0));
  }
};

// The statistics a kind's merge reads; a sub-collector keeps only those,
// the others stay at their empty values in its partials.
enum class Needs : uint8_t { Count, Sum, Extremes, All };

// Under parent buckets. Values reach each bucket's statistics in ascending
// document order, as the per-bucket collectors would add them, so the sums
// round alike. Without a column every bucket gets the empty partial.
template <typename Policy, Needs kNeeds>
class MetricSubAgg final : public SubAggregator {
 public:
  using Value = typename Policy::Value;

  // Without a column, scan_ stays empty and both collect calls return at once.
  explicit MetricSubAgg(std::optional<ColumnReader> column) : column_(std::move(column)) {
    if (column_) scan_.emplace(*column_);
  }

  // True: the parent may hand over documents spread across several bucket ordinals through
  // collect_ordered.
  bool takes_ordered() const noexcept override { return true; }

  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    if (!scan_) return;
    // Grown before reading, so add can index stats_[ordinal] directly.
    ensure(ordinal);
    // All values go to one ordinal, so the callback's document index is ignored.
    scan_->read_sorted(docs, [&](size_t, Value v) { add(ordinal, v); });
  }

  void collect_ordered(const segment::SegmentReader&, std::span<const DocId> docs,
                       std::span<const uint32_t> ordinals) override {
    if (!scan_ || ordinals.empty()) return;
    // Grows once, to the largest ordinal in the call; the callback's index selects the ordinal
    // paired with the document that value came from.
    ensure(*std::max_element(ordinals.begin(), ordinals.end()));
    scan_->read_sorted(docs, [&](size_t i, Value v) { add(ordinals[i], v); });
  }

  Result<AggregationResult> finish_bucket(const segment::SegmentReader&,
                                          uint32_t ordinal) override {
    RunningStats s;
    // An ordinal that was never grown into has no values and reads as fresh statistics, giving the
    // empty partial or a count of 0.
    if (ordinal < stats_.size()) s = stats_[ordinal];
    // value_count keeps its count-only partial even at 0, like the top-level ValueCountCollector.
    if constexpr (kNeeds == Needs::Count) {
      return AggregationResult::metric(value_count_result(s.count));
    } else {
      return AggregationResult::metric(partial(s));
    }
  }

 private:
  void ensure(uint32_t ordinal) {
    // Grows to ordinal + 1 entries, computed in size_t so that ordinal UINT32_MAX does not wrap to
    // 0.
    if (stats_.size() <= ordinal) stats_.resize(size_t{ordinal} + 1);
  }
  void add(uint32_t ordinal, Value v) {
    RunningStats& s = stats_[ordinal];
    // Count keeps only count; Sum (avg, sum) keeps count and sum; Extremes (min, max) keeps count
    // and extremes; All calls add().
    if constexpr (kNeeds == Needs::Count) {
      ++s.count;
    } else if constexpr (kNeeds == Needs::Sum) {
      s.sum += v;
      ++s.count;
    } else if constexpr (kNeeds == Needs::Extremes) {
      if (v < s.min) s.min = v;
      if (v > s.max) s.max = v;
      ++s.count;
    } else {
      s.add(v);
    }
  }

  std::optional<ColumnReader> column_;
  std::optional<columnar::ColumnScan<Policy>> scan_;
  std::vector<RunningStats> stats_;
};

}  // namespace

std::unique_ptr<SubAggregator> MetricAggFactory::create_sub_collector(
    std::shared_ptr<const AggregatorFactory>, const segment::SegmentReader& segment) const {
  Result<std::optional<ColumnReader>> column = open_field_column(segment, field_);
  if (!column) return failed_sub_collector(column.error());
  using columnar::FloatValues;
  switch (kind_) {
    case MetricKind::Avg:
    case MetricKind::Sum:
      return std::make_unique<MetricSubAgg<FloatValues, Needs::Sum>>(std::move(*column));
    case MetricKind::Min:
    case MetricKind::Max:
      return std::make_unique<MetricSubAgg<FloatValues, Needs::Extremes>>(std::move(*column));
    case MetricKind::Stats:
    case MetricKind::ExtendedStats:
      return std::make_unique<MetricSubAgg<FloatValues, Needs::All>>(std::move(*column));
    // value_count leaves the switch, because its value type depends on the column.
    case MetricKind::ValueCount: break;
  }
  // Columns walkable as uint32_t ordinals are counted through ordinals; any other column, and a
  // missing one, reads doubles.
  if (*column && columnar::walkable_as<uint32_t>((*column)->kind())) {
    return std::make_unique<MetricSubAgg<columnar::OrdinalValues, Needs::Count>>(
        std::move(*column));
  }
  return std::make_unique<MetricSubAgg<FloatValues, Needs::Count>>(std::move(*column));
}

Result<std::unique_ptr<Aggregator>> MetricAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, open_field_column(segment, field_));
  if (kind_ == MetricKind::ValueCount) {
    if (!column) return std::unique_ptr<Aggregator>(std::make_unique<NoValueCounter>());
    if (columnar::walkable_as<uint32_t>(column->kind())) {
      return std::unique_ptr<Aggregator>(
          std::make_unique<ValueCountCollector<uint32_t>>(std::move(*column)));
    }
    return std::unique_ptr<Aggregator>(
        std::make_unique<ValueCountCollector<double>>(std::move(*column)));
  }
  // Only min and max may take the header shortcut: stats also reports min and max, but it needs
  // the sums, so it walks.
  const bool min_max = kind_ == MetricKind::Min || kind_ == MetricKind::Max;
  return std::unique_ptr<Aggregator>(std::make_unique<MetricCollector>(std::move(column), min_max));
}

Result<AggregationResult> MetricAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  // Shared accumulators for every kind; a member missing from a partial adds 0 or leaves the
  // extremes unchanged.
  uint64_t count = 0;
  double total = 0, squares = 0, minimum = kInf, maximum = -kInf;
  for (const AggregationResult& r : results) {
    const auto* m = std::get_if<MetricResult>(&r.result);
    // Non-metric results and empty partials (segments without values) are skipped.
    if (m == nullptr || m->values.empty()) continue;
    // count travels as a double; saturating_u64 turns NaN or negatives into 0 and caps overflow.
    count += saturating_u64(m->get("count").value_or(0.0));
    total += m->get("sum").value_or(0.0);
    squares += m->get("sum_of_squares").value_or(0.0);
    if (const auto v = m->get("min"); v && *v < minimum) minimum = *v;
    if (const auto v = m->get("max"); v && *v > maximum) maximum = *v;
  }
  MetricResult out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No values anywhere: avg, min and max leave value unset, sum and value_count give 0, and stats
  // reports count 0 and sum 0 with NaN for min, max and avg.
  if (count == 0) {
    switch (kind_) {
      case MetricKind::Avg:
      case MetricKind::Min:
      case MetricKind::Max: break;
      case MetricKind::Sum:
      case MetricKind::ValueCount: out.value = 0.0; break;
      case MetricKind::Stats:
      case MetricKind::ExtendedStats:
        out = MetricResult::stats(0, nan, nan, nan, 0.0);
        if (kind_ == MetricKind::ExtendedStats) {
          for (const char* name : {"sum_of_squares", "variance", "std_deviation",
                                   "std_deviation_bounds.upper", "std_deviation_bounds.lower"}) {
            out.set(name, nan);
          }
        }
        break;
    }
    return AggregationResult::metric(std::move(out));
  }
  const double n = static_cast<double>(count);
  const double mean = total / n;
  switch (kind_) {
    case MetricKind::Avg: out.value = mean; break;
    case MetricKind::Sum: out.value = total; break;
    case MetricKind::Min: out.value = minimum; break;
    case MetricKind::Max: out.value = maximum; break;
    case MetricKind::ValueCount: out.value = n; break;
    case MetricKind::Stats:
    case MetricKind::ExtendedStats:
      out = MetricResult::stats(count, minimum, maximum, mean, total);
      if (kind_ == MetricKind::ExtendedStats) {
        // Population variance; rounding may leave it slightly negative, so
        // only the deviation clamps.
        const double variance = squares / n - mean * mean;
        const double deviation = std::sqrt(std::max(variance, 0.0));
        out.set("sum_of_squares", squares);
        out.set("variance", variance);
        out.set("std_deviation", deviation);
        out.set("std_deviation_bounds.upper", mean + 2 * deviation);
        out.set("std_deviation_bounds.lower", mean - 2 * deviation);
      }
      break;
  }
  return AggregationResult::metric(std::move(out));
}

}  // namespace kest::agg
