/*
 * Computes geo_bounds and geo_centroid metrics from a segment's stored geo points.
 * create_collector fetches the field's point store and wraps it in a GeoCollector over a Bounds or
 * Centroid accumulator, which each collect path feeds point by point. finish releases the store
 * and reports the accumulator's named values. merge_results rebuilds an accumulator from those
 * values: extremes for bounds, summed counts and coordinates for the centroid.
 */
#include "agg/geo_metric.h"

#include <limits>

#include "agg/numbers.h"
#include "spatial/geo_point_store.h"

namespace kest::agg {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A NaN longitude (which stores accept) enters the centroid's sum but never
// an extreme: both comparisons fail.
struct Bounds {
  // The infinite start values let the first point set every extreme.
  double south = kInf, north = -kInf, west = kInf, east = -kInf;
  uint64_t count = 0;

  void add(double lat, double lon) noexcept {
    if (lat < south) south = lat;
    if (lat > north) north = lat;
    if (lon < west) west = lon;
    if (lon > east) east = lon;
    ++count;
  }
  MetricResult result() const {
    MetricResult out;
    // With no points the result has no values, which named_metric later treats as an absent
    // segment.
    if (count == 0) return out;
    // The north-west corner is top_left and the south-east corner is bottom_right.
    out.values = {{"count", static_cast<double>(count)},
                  {"top_left.lat", north},
                  {"top_left.lon", west},
                  {"bottom_right.lat", south},
                  {"bottom_right.lon", east}};
    return out;
  }
};

struct Centroid {
  double sum_lat = 0, sum_lon = 0;
  uint64_t count = 0;

  void add(double lat, double lon) noexcept {
    sum_lat += lat;
    sum_lon += lon;
    ++count;
  }
  MetricResult result() const {
    MetricResult out;
    if (count == 0) return out;
    const double n = static_cast<double>(count);
    // The sums are reported so a merge can form a weighted mean: 1 point at latitude 10 and 3
    // points summing 60 give 70 / 4 = 17.5, not the 15 of averaged averages.
    out.values = {{"count", n},
                  {"lat", sum_lat / n},
                  {"lon", sum_lon / n},
                  {"sum_lat", sum_lat},
                  {"sum_lon", sum_lon}};
    return out;
  }
};

template <typename Acc>
class GeoCollector final : public DocwiseAggregator<GeoCollector<Acc>> {
 public:
  explicit GeoCollector(std::shared_ptr<const spatial::GeoPointStore> store)
      : store_(std::move(store)) {}

  void collect(DocId doc) override {
    // A segment without the field has no store, and a document past the store's end has no points.
    if (!store_ || doc >= store_->num_docs()) return;
    const auto [first, last] = store_->points_of(doc);
    for (uint32_t p = first; p < last; ++p) acc_.add(store_->lat(p), store_->lon(p));
  }

  // A whole segment (all live): every point, in store order, without
  // looking documents up.
  void collect_range(DocId first, DocId end) override {
    if (!store_) return;
    // Only a range from 0 that covers all the store's documents walks the points directly;
    // narrower ranges go through the base class.
    if (first != 0 || end < store_->num_docs()) {
      Aggregator::collect_range(first, end);
      return;
    }
    const size_t n = store_->point_count();
    for (size_t p = 0; p < n; ++p) acc_.add(store_->lat(p), store_->lon(p));
  }

  void collect_live(std::span<const uint64_t> words) override {
    if (!store_) return;
    const size_t n = store_->point_count();
    for (size_t p = 0; p < n; ++p) {
      // Walks every stored point and tests its document's bit, so the cost follows the number of
      // points.
      if (live_bit(words, store_->doc_of(p))) acc_.add(store_->lat(p), store_->lon(p));
    }
  }

  Result<AggregationResult> finish() override {
    store_.reset();
    return AggregationResult::metric(acc_.result());
  }

 private:
  std::shared_ptr<const spatial::GeoPointStore> store_;
  Acc acc_;
};

const MetricResult* named_metric(const AggregationResult& r) {
  const auto* m = std::get_if<MetricResult>(&r.result);
  // Both merges skip non-metric results and results without values.
  return m == nullptr || m->values.empty() ? nullptr : m;
}

}  // namespace

Result<std::unique_ptr<Aggregator>> GeoMetricAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  std::shared_ptr<const spatial::GeoPointStore> store;
  if (const segment::FieldMeta* meta = segment.find_field(field_)) {
    // An error reading the points is returned; a missing field leaves the store null.
    KEST_ASSIGN_OR_RETURN(store, segment.geo_points(meta->id));
  }
  if (kind_ == GeoMetricKind::Bounds) {
    return std::unique_ptr<Aggregator>(std::make_unique<GeoCollector<Bounds>>(std::move(store)));
  }
  return std::unique_ptr<Aggregator>(std::make_unique<GeoCollector<Centroid>>(std::move(store)));
}

Result<AggregationResult> GeoMetricAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  if (kind_ == GeoMetricKind::Bounds) {
    Bounds total;
    for (const AggregationResult& r : results) {
      const MetricResult* m = named_metric(r);
      if (m == nullptr) continue;
      const double count = m->get("count").value_or(0.0);
      // Written so that a NaN count also skips the segment.
      if (!(count > 0)) continue;
      if (const auto v = m->get("top_left.lat"); v && *v > total.north) total.north = *v;
      if (const auto v = m->get("bottom_right.lat"); v && *v < total.south) total.south = *v;
      if (const auto v = m->get("top_left.lon"); v && *v < total.west) total.west = *v;
      if (const auto v = m->get("bottom_right.lon"); v && *v > total.east) total.east = *v;
      total.count += saturating_u64(count);
    }
    return AggregationResult::metric(total.result());
  }
  Centroid total;
  for (const AggregationResult& r : results) {
    const MetricResult* m = named_metric(r);
    if (m == nullptr) continue;
    // Counts and sums add across segments, and result divides once at the end.
    total.count += saturating_u64(m->get("count").value_or(0.0));
    total.sum_lat += m->get("sum_lat").value_or(0.0);
    total.sum_lon += m->get("sum_lon").value_or(0.0);
  }
  return AggregationResult::metric(total.result());
}

}  // namespace kest::agg
