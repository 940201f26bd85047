#pragma once

// geo_bounding_box and geo_distance over geo_point fields, geo_shape over
// geo_shape fields. Each segment's whole match list is computed when its
// scorer is made, from the segment's decoded store (shared read-only), and
// every match scores 1.0. Searches that need less go around the list: a
// count counts the kept points, a top-k takes points in id order and stops
// after k documents, and a conjunction with few candidates tests their
// points.
//
// Coordinates are planar degrees (x = longitude, y = latitude). Nothing wraps
// at the antimeridian except the haversine distance, which measures 179.9 and
// -179.9 as 0.2 degrees apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "query/query.h"
#include "scoring/scorer.h"
#include "spatial/geo_point.h"
#include "spatial/geo_point_store.h"
#include "spatial/geo_shape_store.h"
#include "spatial/geometry.h"
#include "spatial/shape_relation.h"

namespace kest::query {

inline constexpr double kEarthRadiusKm = 6371.0;
// The latitude band searched around a distance query's centre: d / 111
// degrees each side, a little wider than d (a degree is about 111.2 km).
inline constexpr double kKmPerDegreeBand = 111.0;

// Great-circle distance in km between two points in degrees.
double haversine_km(spatial::GeoPoint a, spatial::GeoPoint b);

// Which points a geo_bounding_box or geo_distance query keeps: those inside
// one of its boxes (inclusive) and, for a distance, within the distance of
// the centre by haversine_km.
class PointFilter {
 public:
  static PointFilter bbox(spatial::GeoPoint top_left, spatial::GeoPoint bottom_right);
  // The boxes depend on the store: its longitudes may lie outside [-180, 180].
  static PointFilter distance(const spatial::GeoPointStore& store, spatial::GeoPoint centre,
                              double km);

  // Whether the filter keeps no point at all, whatever the store.
  bool empty() const noexcept { return boxes_.empty(); }
  bool keep(double lat, double lon) const;
  // Bit i set when keep(lats[i], lons[i]); n at most 64. The boxes are
  // tested for all n at once, without branches, and the distance only for
  // the points inside one.
  uint64_t keep_mask(const double* lats, const double* lons, size_t n) const;
  // A node box of the point R-tree: Outside when no box meets it, Inside
  // when every point within it is kept (decided on the box alone, never for
  // a leaf of a distance), else Partial.
  spatial::BoxClass classify(const spatial::Box& node, bool leaf) const;

 private:
  // Whether every point of the box lies within the distance, by an upper
  // bound of the haversine over the box.
  bool within_cap(const spatial::Box& b) const;

  std::vector<spatial::Box> boxes_;
  std::optional<spatial::GeoPoint> centre_;
  double km_ = 0.0;
};

// The point ids a filter keeps, in no set order.
std::vector<uint32_t> kept_points(const spatial::GeoPointStore& store, const PointFilter& filter);

// The documents (ascending, once each) a query matches in one store.
std::vector<DocId> bbox_matches(const spatial::GeoPointStore& store, spatial::GeoPoint top_left,
                                spatial::GeoPoint bottom_right);
std::vector<DocId> distance_matches(const spatial::GeoPointStore& store, spatial::GeoPoint centre,
                                    double km);
std::vector<DocId> shape_matches(const spatial::GeoShapeStore& store,
                                 const spatial::Geometry& query, spatial::ShapeRelation relation);

// An ascending list of distinct documents.
class GeoScorer final : public scoring::Scorer {
 public:
  explicit GeoScorer(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId doc_id() const override { return at_ < docs_.size() ? docs_[at_] : kNoMoreDocs; }
  DocId next() override {
    if (at_ < docs_.size()) ++at_;
    return doc_id();
  }
  DocId advance(DocId target) override {
    while (at_ < docs_.size() && docs_[at_] < target) ++at_;
    return doc_id();
  }
  float score() override { return 1.0f; }

 private:
  std::vector<DocId> docs_;
  size_t at_ = 0;
};

class BoundGeoBBoxQuery final : public BoundQuery {
 public:
  BoundGeoBBoxQuery(std::string field, spatial::GeoPoint top_left, spatial::GeoPoint bottom_right)
      : field_(std::move(field)), top_left_(top_left), bottom_right_(bottom_right) {}
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Counts without listing the matches, and stops a top-k of the point
  // queries after its first k documents.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::string field_;
  const spatial::GeoPoint top_left_;
  const spatial::GeoPoint bottom_right_;
};

class BoundGeoDistanceQuery final : public BoundQuery {
 public:
  BoundGeoDistanceQuery(std::string field, spatial::GeoPoint centre, double km)
      : field_(std::move(field)), centre_(centre), km_(km) {}
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Counts without listing the matches, and stops a top-k of the point
  // queries after its first k documents.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::string field_;
  const spatial::GeoPoint centre_;
  const double km_;
};

class BoundGeoShapeQuery final : public BoundQuery {
 public:
  BoundGeoShapeQuery(std::string field, spatial::Geometry shape, spatial::ShapeRelation relation)
      : field_(std::move(field)), shape_(std::move(shape)), relation_(relation) {}
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Counts without listing the matches, and stops a top-k of the point
  // queries after its first k documents.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::string field_;
  const spatial::Geometry shape_;
  const spatial::ShapeRelation relation_;
};

}  // namespace kest::query
