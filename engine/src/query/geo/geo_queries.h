#pragma once

// geo_bounding_box and geo_distance over geo_point fields, geo_shape over
// geo_shape fields. Each segment's whole match list is computed when its
// scorer is made, from the segment's decoded store (shared read-only), and
// every match scores 1.0.
//
// Coordinates are planar degrees (x = longitude, y = latitude). Nothing wraps
// at the antimeridian except the haversine distance, which measures 179.9 and
// -179.9 as 0.2 degrees apart.

#include <cstdint>
#include <memory>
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

// The documents (ascending, once each) a query matches in one store.
std::vector<DocId> bbox_matches(const spatial::GeoPointStore& store, spatial::GeoPoint top_left,
                                spatial::GeoPoint bottom_right);
std::vector<DocId> distance_matches(const spatial::GeoPointStore& store, spatial::GeoPoint centre,
                                    double km);
std::vector<DocId> shape_matches(const spatial::GeoShapeStore& store,
                                 const spatial::Geometry& query, spatial::ShapeRelation relation);

// An ascending list of distinct documents.
class GeoScorer final : public Scorer {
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
  TwoPhaseView* two_phase() override { return nullptr; }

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

 private:
  const std::string field_;
  const spatial::Geometry shape_;
  const spatial::ShapeRelation relation_;
};

}  // namespace kest::query
