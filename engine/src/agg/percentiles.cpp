/*
 * Each segment's PercentilesCollector adds every value of the field's column to its own t-digest,
 * by one of three paths: single documents, a contiguous document range, or the documents whose
 * live bit is set; finish passes that digest to percentiles_result. merge_results rebuilds each
 * partial's digest from its sketch bytes, merges them into one digest at the factory's compression
 * and estimates the requested percents from it. A segment without the column adds nothing.
 */
#include "agg/percentiles.h"

#include <optional>

#include "agg/column_source.h"
#include "agg/tdigest.h"
#include "columnar/column_walk.h"

namespace kest::agg {

namespace {

using columnar::ColumnReader;
using columnar::ColumnWalker;
using columnar::ValueBatch;

class PercentilesCollector final : public DocwiseAggregator<PercentilesCollector> {
 public:
  PercentilesCollector(std::optional<ColumnReader> column, std::span<const double> percents,
                       double compression)
      : column_(std::move(column)), percents_(percents), digest_(compression) {
    // The walker exists only with the column; collect_range and collect_live dereference it only
    // after the same check.
    if (column_) walker_.emplace(*column_);
  }

  void collect(DocId doc) override {
    if (!column_) return;
    // buffer_ is reused across calls, so it is cleared first to keep the previous document's
    // values out of the digest.
    buffer_.clear();
    columnar::doc_values<double>(*column_, doc, buffer_);
    for (double v : buffer_) digest_.add(v);
  }
  // Values reach the digest in the order per-document calls would add them.
  void collect_range(DocId first, DocId end) override {
    if (!column_) return;
    // The end is clamped to the column's document count, so a range past its last document is not
    // walked.
    walker_->walk(first, std::min(end, column_->num_docs()), [&](const ValueBatch<double>& b) {
      // A multi-valued batch keeps per-document offsets in starts, so its documents' values are
      // starts[0] up to starts[size], e.g. starts {4, 6, 9} with size 2 adds values[4] to
      // values[8]; otherwise there is one value per document.
      const uint32_t lo = b.multi_valued() ? b.starts[0] : 0;
      const uint32_t hi = b.multi_valued() ? b.starts[b.size] : b.size;
      for (uint32_t i = lo; i < hi; ++i) digest_.add(b.values[i]);
    });
  }
  void collect_live(std::span<const uint64_t> words) override {
    if (!column_) return;
    // Every document of the column is walked and each one is filtered by its own live bit.
    walker_->walk(0, column_->num_docs(), [&](const ValueBatch<double>& b) {
      for (uint32_t i = 0; i < b.size; ++i) {
        if (!live_bit(words, b.doc(i))) continue;
        for (double v : b.values_of(i)) digest_.add(v);
      }
    });
  }
  Result<AggregationResult> finish() override {
    return AggregationResult::metric(percentiles_result(std::move(digest_), percents_, true));
  }

 private:
  std::optional<ColumnReader> column_;
  std::optional<ColumnWalker<double>> walker_;
  std::span<const double> percents_;
  TDigest digest_;
  std::vector<double> buffer_;
};

}  // namespace

Result<std::unique_ptr<Aggregator>> PercentilesAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, open_field_column(segment, field_));
  return std::unique_ptr<Aggregator>(
      std::make_unique<PercentilesCollector>(std::move(column), percents_, compression_));
}

Result<AggregationResult> PercentilesAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  TDigest merged(compression_);
  bool any = false;
  for (const AggregationResult& r : results) {
    const auto* m = std::get_if<MetricResult>(&r.result);
    if (m == nullptr || !m->sketch) continue;
    const std::optional<TDigest> digest = TDigest::from_bytes(*m->sketch);
    // An unreadable sketch is skipped instead of failing the merge.
    if (!digest) continue;
    any = true;
    merged.merge(*digest);
  }
  // With no readable sketch at all, an empty MetricResult renders {"value": null} instead of
  // estimates from an empty digest.
  if (!any) return AggregationResult::metric(MetricResult{});
  return AggregationResult::metric(percentiles_result(std::move(merged), percents_, false));
}

}  // namespace kest::agg
