/*
 * Counts documents into the requested ranges per segment and sums the per-segment counts by
 * position. create_collector opens the field's column and picks RangeCollector<true> for
 * multi-valued columns and RangeCollector<false> otherwise. RangeTests turns the RangeDefs into
 * flat arrays read by both the per-value test and the batched loop. Each collector keeps one count
 * per range; on finish it drops its readers and emits one bucket per range in request order, zero
 * counts included. merge_results adds counts index by index and charges the budget once for all
 * ranges.
 */
#include "agg/bucket/range.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "agg/bucket/rule.h"
#include "agg/column_source.h"
#include "columnar/column_walk.h"

namespace kest::agg::bucket {

namespace {

using columnar::ColumnReader;

// The ranges as flat tests. An open side passes every value, NaN included,
// so it is a flag rather than an infinite bound.
struct RangeTests {
  std::vector<double> from;
  std::vector<double> to;
  std::vector<uint8_t> open_from;
  std::vector<uint8_t> open_to;

  explicit RangeTests(const std::vector<RangeDef>& ranges) {
    for (const RangeDef& r : ranges) {
      // An open side stores a bound of 0. The bound is still compared in takes, but the open flag
      // ORed with it makes the side pass whatever the comparison gives.
      from.push_back(r.from.value_or(0));
      to.push_back(r.to.value_or(0));
      open_from.push_back(r.from ? 0 : 1);
      open_to.push_back(r.to ? 0 : 1);
    }
  }
  size_t size() const noexcept { return from.size(); }
  bool takes(size_t i, double x) const noexcept {
    // Bitwise | and & keep the test branch-free. For [10, 20) and x = 20: (0|1)&(0|0) = 0. For x =
    // NaN both comparisons are 0, so NaN passes a side only when that side is open.
    return (open_from[i] | static_cast<uint8_t>(from[i] <= x)) &
           (open_to[i] | static_cast<uint8_t>(x < to[i]));
  }
};

std::vector<Bucket> range_buckets(const std::vector<RangeDef>& ranges,
                                  const std::vector<uint64_t>& counts) {
  // counts is indexed like ranges and must be at least as long; both callers size it to the number
  // of ranges.
  std::vector<Bucket> out(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    out[i].key = RangeKey{ranges[i].from, ranges[i].to, ranges[i].key};
    out[i].doc_count = counts[i];
  }
  return out;
}

// The range collectors of one segment; Multi: a multi-valued column, where a
// document adds at most 1 to each range, whatever the order of its values.
template <bool Multi>
class RangeCollector final : public Aggregator {
 public:
  // column: the field's column in the segment, or none.
  RangeCollector(std::optional<ColumnReader> column, const std::vector<RangeDef>& ranges)
      : column_(std::move(column)),
        ranges_(ranges),
        tests_(ranges),
        counts_(ranges.size(), 0),
        last_counted_(Multi ? ranges.size() : 0, UINT32_MAX) {
    if (column_) {
      scan_.emplace(*column_);
      walker_.emplace(*column_);
    }
  }
  // Deleted because scan_ borrows column_, so a copied scan would read the source collector's
  // column.
  RangeCollector(const RangeCollector&) = delete;
  RangeCollector& operator=(const RangeCollector&) = delete;

  void collect(DocId d) override {
    if (scan_) scan_->read_one(d, [&](DocId doc, double x) { count(doc, x); });
  }
  void collect_docs(std::span<const DocId> docs) override {
    if (scan_) scan_->read_sorted(docs, [&](size_t i, double x) { count(docs[i], x); });
  }
  void collect_range(DocId first, DocId end) override {
    if (!scan_) return;
    if constexpr (!Multi) {
      // The batched walk is taken only for single-valued columns scanned over the whole segment.
      // There each value is a distinct document, so counting values equals counting documents.
      // Multi-valued columns need the per-document check in count.
      if (first == 0 && end >= column_->num_docs()) {
        walker_->walk(0, column_->num_docs(), [&](const columnar::ValueBatch<double>& b) {
          count_values(b.values, b.size);
        });
        return;
      }
    }
    // A partial span, or a multi-valued column, goes value by value through count.
    scan_->read_range(first, end, [&](DocId doc, double x) { count(doc, x); });
  }
  void collect_live(std::span<const uint64_t> words) override {
    if (scan_) scan_->walk_live(words, [&](DocId doc, double x) { count(doc, x); });
  }
  Result<AggregationResult> finish() override {
    // The scans are dropped before the column they borrow.
    scan_.reset();
    walker_.reset();
    column_.reset();
    return bucket_result(range_buckets(ranges_, counts_));
  }

 private:
  // A batch of single values, range by range: each range's test runs over
  // plain arrays into a local count, a loop the compiler vectorises.
  void count_values(const double* values, uint32_t n) noexcept {
    for (size_t i = 0; i < tests_.size(); ++i) {
      const double from = tests_.from[i];
      const double to = tests_.to[i];
      const uint8_t open_from = tests_.open_from[i];
      const uint8_t open_to = tests_.open_to[i];
      // One plain comparison loop per shape of range (an open side passes
      // NaN too, so it is left out rather than made infinite).
      const auto tally = [&](auto takes) {
        uint64_t c = 0;
        for (uint32_t k = 0; k < n; ++k) c += takes(values[k]);
        return c;
      };
      if (open_from && open_to) {
        // Open on both sides, every value counts, NaN included, so the whole batch is added
        // without a test.
        counts_[i] += n;
      } else if (open_from) {
        // Only the upper test applies; NaN fails it, since any comparison with NaN is false.
        counts_[i] += tally([to](double x) { return static_cast<uint64_t>(x < to); });
      } else if (open_to) {
        counts_[i] += tally([from](double x) { return static_cast<uint64_t>(from <= x); });
      } else {
        // Both tests always run (no branch to mispredict).
        counts_[i] += tally([from, to](double x) {
          return static_cast<uint64_t>(from <= x) & static_cast<uint64_t>(x < to);
        });
      }
    }
  }
  void count(DocId d, double x) noexcept {
    for (size_t i = 0; i < tests_.size(); ++i) {
      if constexpr (Multi) {
        // last_counted_ holds, per range, the last document counted there. For example, doc 7 with
        // values 3 and 4 against [0, 5): value 3 counts and records 7, and value 4 is skipped.
        if (last_counted_[i] == d || !tests_.takes(i, x)) continue;
        ++counts_[i];
        last_counted_[i] = d;
      } else {
        // Single-valued: each value is its own document, so a pass adds exactly 1.
        counts_[i] += tests_.takes(i, x) ? 1u : 0u;
      }
    }
  }

  std::optional<ColumnReader> column_;
  // Borrows column_.
  std::optional<columnar::ColumnScan<columnar::FloatValues>> scan_;
  std::optional<columnar::ColumnWalker<double>> walker_;
  std::vector<RangeDef> ranges_;
  RangeTests tests_;
  std::vector<uint64_t> counts_;
  std::vector<DocId> last_counted_;
};

}  // namespace

RangeAggFactory::RangeAggFactory(std::string_view keyword, std::string field,
                                 std::vector<RangeDef> ranges,
                                 std::shared_ptr<BucketBudget> budget)
    : field_(std::move(field)),
      ranges_(std::move(ranges)),
      budget_(std::move(budget)),
      label_(std::string(keyword) + " on '" + field_ + "'") {}

Result<std::unique_ptr<Aggregator>> RangeAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  // Without the column the collector has no scan and finishes with every range at zero.
  KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, open_field_column(segment, field_));
  if (column && columnar::is_multi_valued(column->kind())) {
    return std::unique_ptr<Aggregator>(
        std::make_unique<RangeCollector<true>>(std::move(column), ranges_));
  }
  return std::unique_ptr<Aggregator>(
      std::make_unique<RangeCollector<false>>(std::move(column), ranges_));
}

Result<AggregationResult> RangeAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::vector<uint64_t> totals(ranges_.size(), 0);
  for (const AggregationResult& r : results) {
    const auto* buckets = std::get_if<BucketResult>(&r.result);
    // Results that are not bucket lists add nothing.
    if (buckets == nullptr) continue;
    // Buckets are matched to ranges by position; entries past the shorter of the two lists are
    // ignored.
    const size_t n = std::min(buckets->buckets.size(), totals.size());
    for (size_t j = 0; j < n; ++j) totals[j] += buckets->buckets[j].doc_count;
  }
  // Charged once per merge for all ranges, and skipped when there is no budget or no range.
  if (budget_ != nullptr && !ranges_.empty()) KEST_TRY(budget_->charge(ranges_.size(), label_));
  return bucket_result(range_buckets(ranges_, totals));
}

}  // namespace kest::agg::bucket
