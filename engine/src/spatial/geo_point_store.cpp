#include "spatial/geo_point_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::spatial {

namespace {
constexpr std::string_view kWhat = "geo point store";
}  // namespace

void GeoPointStore::append(DocId doc, double lat, double lon) {
  if (!point_docs_.empty()) {
    KEST_CHECK(point_docs_.back() <= doc);
    if (point_docs_.back() == doc) multi_ = true;
  }
  point_docs_.push_back(doc);
  lats_.push_back(lat);
  lons_.push_back(lon);
}

Result<std::vector<uint8_t>> GeoPointStore::to_bytes(uint32_t num_docs) const {
  ByteWriter out(16 + 16 * lats_.size());
  KEST_TRY(DocLayout::encode(point_docs_, multi_, num_docs, kWhat, out));
  for (double v : lats_) out.f64_le(v);
  for (double v : lons_) out.f64_le(v);
  return out.take();
}

Result<GeoPointStore> GeoPointStore::from_bytes(std::span<const uint8_t> bytes) {
  ByteReader in(bytes, kWhat);
  GeoPointStore s;
  KEST_ASSIGN_OR_RETURN(s.layout_, DocLayout::decode(in, kWhat));
  s.multi_ = s.layout_.multi;
  const size_t n = s.layout_.item_count;
  if (uint64_t{n} * 16 > in.remaining()) {
    return KestError::corrupted(std::string(kWhat) + ": coordinates run past the end");
  }
  s.lats_.resize(n);
  s.lons_.resize(n);
  const uint8_t* p = in.rest().data();
  for (size_t i = 0; i < n; ++i) s.lats_[i] = std::bit_cast<double>(load_le64(p + 8 * i));
  for (size_t i = 0; i < n; ++i) s.lons_[i] = std::bit_cast<double>(load_le64(p + 8 * (n + i)));
  for (double lat : s.lats_) {
    if (std::isnan(lat)) return KestError::corrupted(std::string(kWhat) + ": NaN latitude");
  }
  s.by_lat_.resize(n);
  for (uint32_t i = 0; i < n; ++i) s.by_lat_[i] = {s.lats_[i], s.lons_[i], i};
  std::sort(s.by_lat_.begin(), s.by_lat_.end(),
            [](const SortedPoint& a, const SortedPoint& b) { return a.lat < b.lat; });
  s.point_docs_ = s.layout_.item_docs();
  return s;
}

std::pair<uint32_t, uint32_t> GeoPointStore::points_of(DocId d) const {
  const std::optional<uint32_t> row = layout_.row(d);
  if (!row) return {0, 0};
  return layout_.items_of_row(*row);
}

std::span<const GeoPointStore::SortedPoint> GeoPointStore::band(double min_lat,
                                                              double max_lat) const {
  // A NaN bound selects nothing: every comparison with it is false.
  if (by_lat_.empty() || std::isnan(min_lat) || std::isnan(max_lat)) return {};
  const auto lo = std::partition_point(by_lat_.begin(), by_lat_.end(),
                                       [&](const SortedPoint& p) { return p.lat < min_lat; });
  const auto hi = std::partition_point(lo, by_lat_.end(),
                                       [&](const SortedPoint& p) { return p.lat <= max_lat; });
  if (hi <= lo) return {};
  return {&*lo, static_cast<size_t>(hi - lo)};
}

std::vector<PointHit> GeoPointStore::points_in_lat_range(double min_lat, double max_lat) const {
  std::vector<uint32_t> ids;
  for (const SortedPoint& p : band(min_lat, max_lat)) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  std::vector<PointHit> out;
  out.reserve(ids.size());
  for (uint32_t p : ids) out.push_back({doc_of(p), lats_[p], lons_[p]});
  return out;
}

}  // namespace kest::spatial
