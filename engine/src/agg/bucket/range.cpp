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
      from.push_back(r.from.value_or(0));
      to.push_back(r.to.value_or(0));
      open_from.push_back(r.from ? 0 : 1);
      open_to.push_back(r.to ? 0 : 1);
    }
  }
  size_t size() const noexcept { return from.size(); }
  bool takes(size_t i, double x) const noexcept {
    return (open_from[i] | static_cast<uint8_t>(from[i] <= x)) &
           (open_to[i] | static_cast<uint8_t>(x < to[i]));
  }
};

std::vector<Bucket> range_buckets(const std::vector<RangeDef>& ranges,
                                  const std::vector<uint64_t>& counts) {
  std::vector<Bucket> out(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    out[i].key = RangeKey{ranges[i].from, ranges[i].to};
    out[i].doc_count = counts[i];
  }
  return out;
}

// Walks the documents holding a value (only the live ones when live is
// given), handing f(doc, values) their values as f64.
template <typename F>
void walk_values(const ColumnReader& column, const std::span<const uint64_t>* live, F&& f) {
  columnar::ColumnWalker<double> walker(column);
  walker.walk(0, column.num_docs(), [&](const columnar::ValueBatch<double>& b) {
    for (uint32_t i = 0; i < b.size; ++i) {
      const DocId d = b.doc(i);
      if (live != nullptr && !live_bit(*live, d)) continue;
      f(d, b.values_of(i));
    }
  });
}

// Single-valued (or missing) column: every range taking the value gains 1.
class RangeCollector final : public DocwiseAggregator<RangeCollector> {
 public:
  RangeCollector(std::optional<ColumnReader> column, const std::vector<RangeDef>& ranges)
      : column_(std::move(column)), ranges_(ranges), tests_(ranges), counts_(ranges.size(), 0) {
    if (column_ && !columnar::walkable_as<double>(column_->kind())) column_.reset();
  }

  void collect(DocId d) override {
    if (!column_) return;
    if (const std::optional<double> v = columnar::doc_value<double>(*column_, d)) count(*v);
  }
  void collect_range(DocId first, DocId end) override {
    if (!column_) return;
    if (first == 0 && end >= column_->num_docs()) {
      walk_values(*column_, nullptr, [&](DocId, std::span<const double> v) { count(v[0]); });
      return;
    }
    for (DocId d = first; d < end; ++d) collect(d);
  }
  void collect_live(std::span<const uint64_t> words) override {
    if (!column_) return;
    walk_values(*column_, &words, [&](DocId, std::span<const double> v) { count(v[0]); });
  }
  Result<AggregationResult> finish() override {
    column_.reset();
    return bucket_result(range_buckets(ranges_, counts_));
  }

 private:
  void count(double x) noexcept {
    for (size_t i = 0; i < tests_.size(); ++i) counts_[i] += tests_.takes(i, x) ? 1u : 0u;
  }

  std::optional<ColumnReader> column_;
  std::vector<RangeDef> ranges_;
  RangeTests tests_;
  std::vector<uint64_t> counts_;
};

// Multi-valued column: a document adds at most 1 to each range, whatever
// the order of its values.
class MultiRangeCollector final : public DocwiseAggregator<MultiRangeCollector> {
 public:
  MultiRangeCollector(ColumnReader column, const std::vector<RangeDef>& ranges)
      : column_(std::move(column)),
        ranges_(ranges),
        tests_(ranges),
        counts_(ranges.size(), 0),
        last_counted_(ranges.size(), UINT32_MAX),
        readable_(columnar::walkable_as<double>(column_.kind())) {}

  void collect(DocId d) override {
    if (!readable_) return;
    buffer_.clear();
    columnar::doc_values<double>(column_, d, buffer_);
    count(d, buffer_);
  }
  void collect_range(DocId first, DocId end) override {
    if (!readable_) return;
    if (first == 0 && end >= column_.num_docs()) {
      walk_values(column_, nullptr, [&](DocId d, std::span<const double> vs) { count(d, vs); });
      return;
    }
    for (DocId d = first; d < end; ++d) collect(d);
  }
  void collect_live(std::span<const uint64_t> words) override {
    if (!readable_) return;
    walk_values(column_, &words, [&](DocId d, std::span<const double> vs) { count(d, vs); });
  }
  Result<AggregationResult> finish() override {
    return bucket_result(range_buckets(ranges_, counts_));
  }

 private:
  void count(DocId d, std::span<const double> values) noexcept {
    for (const double x : values) {
      for (size_t i = 0; i < tests_.size(); ++i) {
        if (last_counted_[i] == d || !tests_.takes(i, x)) continue;
        ++counts_[i];
        last_counted_[i] = d;
      }
    }
  }

  ColumnReader column_;
  std::vector<RangeDef> ranges_;
  RangeTests tests_;
  std::vector<uint64_t> counts_;
  std::vector<DocId> last_counted_;
  bool readable_;
  std::vector<double> buffer_;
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
  KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, open_field_column(segment, field_));
  if (column && columnar::is_multi_valued(column->kind())) {
    return std::unique_ptr<Aggregator>(
        std::make_unique<MultiRangeCollector>(std::move(*column), ranges_));
  }
  return std::unique_ptr<Aggregator>(std::make_unique<RangeCollector>(std::move(column), ranges_));
}

Result<AggregationResult> RangeAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::vector<uint64_t> totals(ranges_.size(), 0);
  for (const AggregationResult& r : results) {
    const auto* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    const size_t n = std::min(buckets->buckets.size(), totals.size());
    for (size_t j = 0; j < n; ++j) totals[j] += buckets->buckets[j].doc_count;
  }
  if (budget_ != nullptr && !ranges_.empty()) KEST_TRY(budget_->charge(ranges_.size(), label_));
  return bucket_result(range_buckets(ranges_, totals));
}

}  // namespace kest::agg::bucket
