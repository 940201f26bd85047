#pragma once

// Every point of one geo_point field of one segment. A store being built is
// filled with append (documents non-decreasing) and encoded with to_bytes; a
// loaded store (from_bytes) also keeps its points ordered by latitude, which
// the distance and bounding-box queries search by band.
//
// Stored form: the document layout (doc_layout.h), then every latitude, then
// every longitude, as f64.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "spatial/doc_layout.h"
#include "spatial/packed_rtree.h"

namespace kest::spatial {

struct PointHit {
  DocId doc;
  double lat;
  double lon;
};

class GeoPointStore {
 public:
  // Building. REQUIRES: doc not below the previous one.
  void append(DocId doc, double lat, double lon);
  // InvalidValue when num_docs exceeds kMaxGeoStoreDocs. REQUIRES: every
  // appended document below num_docs.
  Result<std::vector<uint8_t>> to_bytes(uint32_t num_docs) const;

  // IndexCorrupted for damaged bytes, among them a NaN latitude.
  static Result<GeoPointStore> from_bytes(std::span<const uint8_t> bytes);

  uint32_t num_docs() const noexcept { return layout_.num_docs; }
  bool multi() const noexcept { return multi_; }
  size_t point_count() const noexcept { return lats_.size(); }
  double lat(size_t p) const { return lats_[p]; }
  double lon(size_t p) const { return lons_[p]; }
  std::span<const double> lats() const noexcept { return lats_; }
  std::span<const double> lons() const noexcept { return lons_; }
  DocId doc_of(size_t p) const {
    if (!point_docs_.empty()) return point_docs_[p];
    return static_cast<DocId>(p);
  }
  // Loaded stores: the points of d as [first, last) point ids.
  std::pair<uint32_t, uint32_t> points_of(DocId d) const;
  std::vector<DocId> present_docs() const { return layout_.present_docs(); }

  // Points with min_lat <= lat <= max_lat in ascending point id order.
  std::vector<PointHit> points_in_lat_range(double min_lat, double max_lat) const;
  // The two-dimensional index of the points (item k = point k; NaN
  // longitudes are items whose boxes every search takes) and, per node, its
  // smallest point id, for searches in point order.
  PackedRtreeView tree() const { return PackedRtreeView(tree_); }
  std::span<const uint32_t> tree_min_points() const { return min_points_; }
  // Ascending documents, once each, of point ids in any order (repeats
  // allowed).
  std::vector<DocId> docs_of(std::vector<uint32_t> ids) const;
  // Whether every longitude is finite and within [-180, 180], so that a box
  // split at the antimeridian finds every point near it.
  bool longitudes_in_range() const noexcept { return lons_in_range_; }

 private:
  DocLayout layout_;  // loaded stores
  bool multi_ = false;
  // The document of each point: every point while building; loaded stores
  // unless dense and single-valued.
  std::vector<DocId> point_docs_;
  std::vector<double> lats_;
  std::vector<double> lons_;
  // Loaded stores: a packed R-tree over the points (item k = point k),
  // built when the store is decoded and never stored.
  std::vector<uint8_t> tree_;
  std::vector<uint32_t> min_points_;
  bool lons_in_range_ = true;
};

}  // namespace kest::spatial
