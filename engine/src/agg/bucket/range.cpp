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
    if (column_) scan_.emplace(*column_);
  }
  RangeCollector(const RangeCollector&) = delete;
  RangeCollector& operator=(const RangeCollector&) = delete;

  void collect(DocId d) override {
    if (scan_) scan_->read_one(d, [&](DocId doc, double x) { count(doc, x); });
  }
  void collect_docs(std::span<const DocId> docs) override {
    if (scan_) scan_->read_sorted(docs, [&](size_t i, double x) { count(docs[i], x); });
  }
  void collect_range(DocId first, DocId end) override {
    if (scan_) scan_->read_range(first, end, [&](DocId doc, double x) { count(doc, x); });
  }
  void collect_live(std::span<const uint64_t> words) override {
    if (scan_) scan_->walk_live(words, [&](DocId doc, double x) { count(doc, x); });
  }
  Result<AggregationResult> finish() override {
    scan_.reset();
    column_.reset();
    return bucket_result(range_buckets(ranges_, counts_));
  }

 private:
  void count(DocId d, double x) noexcept {
    for (size_t i = 0; i < tests_.size(); ++i) {
      if constexpr (Multi) {
        if (last_counted_[i] == d || !tests_.takes(i, x)) continue;
        ++counts_[i];
        last_counted_[i] = d;
      } else {
        counts_[i] += tests_.takes(i, x) ? 1u : 0u;
      }
    }
  }

  std::optional<ColumnReader> column_;
  // Borrows column_.
  std::optional<columnar::ColumnScan<columnar::FloatValues>> scan_;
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
    if (buckets == nullptr) continue;
    const size_t n = std::min(buckets->buckets.size(), totals.size());
    for (size_t j = 0; j < n; ++j) totals[j] += buckets->buckets[j].doc_count;
  }
  if (budget_ != nullptr && !ranges_.empty()) KEST_TRY(budget_->charge(ranges_.size(), label_));
  return bucket_result(range_buckets(ranges_, totals));
}

}  // namespace kest::agg::bucket
