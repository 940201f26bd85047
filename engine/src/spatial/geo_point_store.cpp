/*
 * Stores geo points column-wise and answers which documents hold them. Writers append in document
 * order. to_bytes writes the DocLayout, then every latitude, then every longitude, as
 * little-endian doubles. from_bytes reads that back, builds a packed R-tree over one zero-area box
 * per point and recovers each point's document from the layout. Queries map point ids to documents
 * in point-id order, which is also document order.
 */
#include "spatial/geo_point_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::spatial {

namespace {
constexpr std::string_view kWhat = "geo point store";
}  // namespace

void GeoPointStore::append(DocId doc, double lat, double lon) {
  if (!point_docs_.empty()) {
    // Documents must arrive in non-decreasing order; a repeated document marks the store
    // multi-valued, which decides whether starts are written.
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
  // All latitudes precede all longitudes, so from_bytes reads longitude i at byte 8 * (n + i) of
  // the coordinates.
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
  // Only latitudes are rejected for NaN; a NaN or out-of-range longitude instead clears
  // lons_in_range_, since its comparisons fail.
  for (double lat : s.lats_) {
    if (std::isnan(lat)) return KestError::corrupted(std::string(kWhat) + ": NaN latitude");
  }
  std::vector<Box> boxes(n);
  for (size_t i = 0; i < n; ++i) {
    // Each point is a zero-area box with longitude as x and latitude as y.
    boxes[i] = {s.lons_[i], s.lats_[i], s.lons_[i], s.lats_[i]};
    s.lons_in_range_ = s.lons_in_range_ && s.lons_[i] >= -180.0 && s.lons_[i] <= 180.0;
  }
  s.tree_ = build_packed_rtree(boxes);
  s.min_points_ = packed_rtree_min_items(s.tree_);
  // The layout stays for points_of; point_docs_ is rebuilt from it, empty for a dense
  // single-valued store.
  s.point_docs_ = s.layout_.item_docs();
  return s;
}

std::pair<uint32_t, uint32_t> GeoPointStore::points_of(DocId d) const {
  const std::optional<uint32_t> row = layout_.row(d);
  if (!row) return {0, 0};
  return layout_.items_of_row(*row);
}

std::vector<DocId> GeoPointStore::docs_of(std::vector<uint32_t> ids) const {
  std::vector<DocId> docs;
  const auto add = [&](uint32_t id) {
    const DocId d = doc_of(id);
    // Ascending ids give ascending documents, so comparing with the last document added drops
    // repeats.
    if (docs.empty() || docs.back() != d) docs.push_back(d);
  };
  // With 1,000,000 points, more than 3,906 ids take the bitmap and fewer are sorted; the bitmap
  // also merges repeated ids.
  if (ids.size() * 256 > lats_.size()) {
    // Beyond a few hundredths of the points, a bitmap over the point ids
    // (one bit each, scanned a word at a time) orders them faster than a sort.
    std::vector<uint64_t> words((lats_.size() + 63) / 64);
    for (uint32_t id : ids) words[id / 64] |= uint64_t{1} << (id % 64);
    docs.reserve(ids.size());
    for (size_t w = 0; w < words.size(); ++w) {
      // countr_zero finds the lowest set bit and bits & (bits - 1) clears it, so ids come out
      // ascending.
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        add(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    return docs;
  }
  std::sort(ids.begin(), ids.end());
  docs.reserve(ids.size());
  for (uint32_t id : ids) add(id);
  return docs;
}

std::vector<PointHit> GeoPointStore::points_in_lat_range(double min_lat, double max_lat) const {
  // A NaN bound selects nothing: every comparison with it is false.
  if (std::isnan(min_lat) || std::isnan(max_lat) || min_lat > max_lat) return {};
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<uint32_t> ids;
  search_packed_rtree(tree_, Box{-inf, min_lat, inf, max_lat}, ids);
  // Sorted so hits come out in point order, hence by document.
  std::sort(ids.begin(), ids.end());
  std::vector<PointHit> out;
  out.reserve(ids.size());
  for (uint32_t p : ids) {
    if (lats_[p] >= min_lat && lats_[p] <= max_lat) out.push_back({doc_of(p), lats_[p], lons_[p]});
  }
  return out;
}

}  // namespace kest::spatial
