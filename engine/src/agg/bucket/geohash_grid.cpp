/*
 * Counts geohash_grid cells within one segment and merges the cells across segments. Each
 * collector reads the segment's geo point store and encodes every point of a collected document to
 * integer cell bits at the set precision. It then dedupes the document's cells and adds one per
 * cell to an integer count map. finish turns the bits into cell texts. The merge sums counts by
 * text, charges the budget for at most size buckets, sorts by count and truncates.
 */
#include "agg/bucket/geohash_grid.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "agg/bucket/bucket_order.h"
#include "agg/bucket/counts.h"
#include "spatial/geo_point_store.h"
#include "spatial/geohash.h"

namespace kest::agg::bucket {

namespace {

// Cells are counted by their bits (as i64: at most 60 bits) and turned into
// texts once, at finish.
class GeohashGridCollector final : public DocwiseAggregator<GeohashGridCollector> {
 public:
  GeohashGridCollector(std::shared_ptr<const spatial::GeoPointStore> store, size_t precision)
      : store_(std::move(store)), precision_(precision) {
    // An out-of-range precision drops the store, so every collect call does nothing and finish
    // yields no buckets.
    if (precision_ == 0 || precision_ > spatial::kMaxGeohashLength) store_.reset();
  }

  void collect(DocId doc) override {
    // A document past the store's document count has no points.
    if (!store_ || doc >= store_->num_docs()) return;
    const auto [first, last] = store_->points_of(doc);
    count_points(first, last);
  }

  // The whole segment: every document's run of points in store order, with
  // no lookup per document.
  void collect_range(DocId first, DocId end) override {
    if (!store_) return;
    // Only a range covering the whole segment takes the store walk; any partial range goes to the
    // base class's handling.
    if (first != 0 || end < store_->num_docs()) {
      Aggregator::collect_range(first, end);
      return;
    }
    for_each_run([](DocId) { return true; });
  }

  void collect_live(std::span<const uint64_t> words) override {
    if (!store_) return;
    for_each_run([words](DocId d) { return live_bit(words, d); });
  }

  Result<AggregationResult> finish() override {
    // The store is released here, so any later collect call returns at once.
    store_.reset();
    BucketResult out;
    std::vector<KeyCount> pairs = counts_.into_pairs();
    out.buckets.reserve(pairs.size());
    for (const auto& [bits, count] : pairs) {
      out.buckets.push_back(
          Bucket{spatial::geohash_text(static_cast<uint64_t>(bits), precision_), count, {}});
    }
    AggregationResult r;
    r.result = std::move(out);
    return r;
  }

 private:
  // Calls count_points for each document's points whose document passes
  // keep; a document's points are consecutive.
  template <typename Keep>
  void for_each_run(Keep&& keep) {
    const size_t n = store_->point_count();
    size_t p = 0;
    while (p < n) {
      const DocId d = store_->doc_of(p);
      size_t q = p + 1;
      while (q < n && store_->doc_of(q) == d) ++q;
      if (keep(d)) count_points(p, q);
      p = q;
    }
  }

  void count_points(size_t first, size_t last) {
    // A single point needs no dedupe, so the common one-point document skips the buffer and the
    // sort.
    if (last - first == 1) {
      if (const auto cell = encode(first)) counts_.increment(*cell);
      return;
    }
    cells_.clear();
    for (size_t p = first; p < last; ++p) {
      if (const auto cell = encode(p)) cells_.push_back(*cell);
    }
    // The document counts once per cell.
    std::sort(cells_.begin(), cells_.end());
    // E.g. points in cells 5,9,5 sort to 5,5,9 and unique leaves 5,9, so the document adds one to
    // each of two cells.
    cells_.erase(std::unique(cells_.begin(), cells_.end()), cells_.end());
    for (int64_t cell : cells_) counts_.increment(cell);
  }

  std::optional<int64_t> encode(size_t p) const {
    const std::optional<uint64_t> bits =
        spatial::geohash_bits(store_->lon(p), store_->lat(p), precision_);
    // A point that geohash_bits rejects lies in no cell and is skipped.
    if (!bits) return std::nullopt;
    return static_cast<int64_t>(*bits);
  }

  std::shared_ptr<const spatial::GeoPointStore> store_;
  size_t precision_;
  IntCountMap counts_;
  std::vector<int64_t> cells_;  // one document's cells
};

}  // namespace

Result<std::unique_ptr<Aggregator>> GeohashGridAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  std::shared_ptr<const spatial::GeoPointStore> store;
  if (const segment::FieldMeta* meta = segment.find_field(field_)) {
    KEST_ASSIGN_OR_RETURN(store, segment.geo_points(meta->id));
  }
  // A precision beyond any length is as good as 0: no cells.
  const size_t precision =
      precision_ > spatial::kMaxGeohashLength ? 0 : static_cast<size_t>(precision_);
  return std::unique_ptr<Aggregator>(
      std::make_unique<GeohashGridCollector>(std::move(store), precision));
}

Result<AggregationResult> GeohashGridAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  std::unordered_map<std::string, uint64_t> totals;
  for (AggregationResult& r : results) {
    auto* part = std::get_if<BucketResult>(&r.result);
    if (part == nullptr) continue;
    for (Bucket& b : part->buckets) {
      auto* cell = std::get_if<std::string>(&b.key);
      // A bucket whose key is not a text is ignored.
      if (cell == nullptr) continue;
      totals[std::move(*cell)] += b.doc_count;
    }
  }
  // E.g. size 10 with 25 distinct cells charges 10; all 25 buckets are built and sorted before the
  // rest are cut off.
  const uint64_t kept = std::min<uint64_t>(size_, totals.size());
  KEST_TRY(budget_->charge(kept, "geohash_grid on '" + field_ + "'"));
  BucketResult out;
  out.buckets.reserve(totals.size());
  for (auto& [cell, count] : totals) out.buckets.push_back(Bucket{cell, count, {}});
  totals.clear();
  sort_buckets_by_count(out.buckets);
  // Truncation comes after the sort, so the cells kept are those with the highest totals, with
  // ties ordered by the sort.
  out.buckets.resize(static_cast<size_t>(kept));
  AggregationResult merged;
  merged.result = std::move(out);
  return merged;
}

}  // namespace kest::agg::bucket
