#include "query/geo/geo_queries.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>

#include "segment/segment_reader.h"
#include "spatial/shape_codec.h"

namespace kest::query {

namespace {

using spatial::Box;
using spatial::GeoPoint;
using spatial::ShapeRelation;

constexpr double kRadiansPerDegree = 0.017453292519943295;

void push_once(std::vector<DocId>& docs, DocId d) {
  if (docs.empty() || docs.back() != d) docs.push_back(d);
}

// A supplier whose scorer's match list is computed when it is asked for.
class ListSupplier final : public ScorerSupplier {
 public:
  ListSupplier(uint64_t cost, std::function<std::vector<DocId>()> compute)
      : cost_(cost), compute_(std::move(compute)) {}
  uint64_t cost() const override { return cost_; }
  Result<std::unique_ptr<Scorer>> scorer() && override {
    return std::unique_ptr<Scorer>(std::make_unique<GeoScorer>(compute_()));
  }

 private:
  const uint64_t cost_;
  std::function<std::vector<DocId>()> compute_;
};

template <class Store>
Result<std::shared_ptr<const Store>> store_for(const segment::SegmentReader& segment,
                                               const std::string& field);

template <>
Result<std::shared_ptr<const spatial::GeoPointStore>> store_for(
    const segment::SegmentReader& segment, const std::string& field) {
  const segment::FieldMeta* meta = segment.find_field(field);
  if (meta == nullptr) return std::shared_ptr<const spatial::GeoPointStore>();
  return segment.geo_points(meta->id);
}

template <>
Result<std::shared_ptr<const spatial::GeoShapeStore>> store_for(
    const segment::SegmentReader& segment, const std::string& field) {
  const segment::FieldMeta* meta = segment.find_field(field);
  if (meta == nullptr) return std::shared_ptr<const spatial::GeoShapeStore>();
  return segment.geo_shapes(meta->id);
}

bool holds(const Box& outer, const Box& inner) {
  return outer.min_x <= inner.min_x && outer.min_y <= inner.min_y &&
         inner.max_x <= outer.max_x && inner.max_y <= outer.max_y;
}

bool strictly_inside(const Box& outer, const Box& inner) {
  return outer.min_x < inner.min_x && outer.min_y < inner.min_y && inner.max_x < outer.max_x &&
         inner.max_y < outer.max_y;
}

}  // namespace

double haversine_km(GeoPoint a, GeoPoint b) {
  const double r = kRadiansPerDegree;
  const double s_lat = std::sin((a.lat - b.lat) * r * 0.5);
  const double s_lon = std::sin((a.lon - b.lon) * r * 0.5);
  return 2.0 *
         std::asin(std::sqrt(s_lat * s_lat + std::cos(a.lat * r) * std::cos(b.lat * r) * s_lon * s_lon)) *
         kEarthRadiusKm;
}

std::vector<DocId> bbox_matches(const spatial::GeoPointStore& store, GeoPoint top_left,
                                GeoPoint bottom_right) {
  const Box box{top_left.lon, bottom_right.lat, bottom_right.lon, top_left.lat};
  // An inverted box (west above east, or south above north) holds nothing:
  // there is no wrap-around.
  if (!(box.min_x <= box.max_x && box.min_y <= box.max_y)) return {};
  return store.docs_in_box(box, [&](double lat, double lon) {
    return box.min_x <= lon && lon <= box.max_x && box.min_y <= lat && lat <= box.max_y;
  });
}

std::vector<DocId> distance_matches(const spatial::GeoPointStore& store, GeoPoint centre,
                                    double km) {
  if (!(km >= 0.0) || std::isnan(centre.lat)) return {};
  const double band = km / kKmPerDegreeBand;
  const double inf = std::numeric_limits<double>::infinity();
  // A cap of angular radius r around a centre away from the poles spans at
  // most asin(sin r / cos lat) of longitude either side. Points beyond a
  // slightly wider span are left out before the haversine, which still
  // decides every point that is found; near a pole, or when a longitude
  // lies outside [-180, 180], the whole latitude band is searched.
  const double r = km / kEarthRadiusKm;
  const double cos_lat = std::cos(centre.lat * kRadiansPerDegree);
  std::vector<Box> boxes;
  if (store.longitudes_in_range() && std::abs(centre.lon) <= 180.0 && r < 1.5 &&
      std::abs(centre.lat) + r / kRadiansPerDegree < 89.0 && std::sin(r) < cos_lat * 0.999) {
    const double dlon = std::asin(std::sin(r) / cos_lat) / kRadiansPerDegree * 1.01 + 1e-9;
    const double west = centre.lon - dlon;
    const double east = centre.lon + dlon;
    boxes.push_back({west, centre.lat - band, east, centre.lat + band});
    if (west < -180.0) boxes.push_back({west + 360.0, centre.lat - band, 180.0, centre.lat + band});
    if (east > 180.0) boxes.push_back({-180.0, centre.lat - band, east - 360.0, centre.lat + band});
  } else {
    boxes.push_back({-inf, centre.lat - band, inf, centre.lat + band});
  }
  const auto within = [&](double lat, double lon) {
    return km >= haversine_km({lat, lon}, centre);
  };
  if (boxes.size() == 1) return store.docs_in_box(boxes[0], within);
  // The boxes do not overlap inside [-180, 180]; merge their documents.
  std::vector<DocId> docs;
  for (const Box& b : boxes) {
    std::vector<DocId> part = store.docs_in_box(b, within);
    std::vector<DocId> merged;
    std::set_union(docs.begin(), docs.end(), part.begin(), part.end(), std::back_inserter(merged));
    docs = std::move(merged);
  }
  return docs;
}

std::vector<DocId> shape_matches(const spatial::GeoShapeStore& store,
                                 const spatial::Geometry& query, ShapeRelation relation) {
  const std::optional<spatial::Rect> rect = spatial::bounding_rect(query);
  const Box q = rect ? Box{rect->min.x, rect->min.y, rect->max.x, rect->max.y} : Box{0, 0, 0, 0};
  const std::vector<uint32_t> candidates = store.shapes_in_bbox(store.rtree(), q);
  std::optional<spatial::ShapeMatcher> matcher;  // made on the first exact test
  const auto exact = [&](uint32_t i, ShapeRelation r) {
    const std::optional<std::span<const uint8_t>> bytes = store.encoding(i);
    if (!bytes) return false;
    std::optional<spatial::Geometry> shape = spatial::deserialize_shape(*bytes);
    if (!shape) return false;
    if (!matcher) matcher.emplace(query);
    return matcher->test(r, *shape);
  };

  const std::optional<spatial::ConvexArea> area = spatial::ConvexArea::of(query);
  // Whether the box lies inside the (convex) query's interior, decided
  // without GEOS; no when unsure.
  const auto box_surely_inside = [&](uint32_t i) {
    const Box s = store.box(i);
    return area && store.encoding(i) && area->surely_inside({s.min_x, s.min_y}) &&
           area->surely_inside({s.max_x, s.min_y}) && area->surely_inside({s.max_x, s.max_y}) &&
           area->surely_inside({s.min_x, s.max_y});
  };

  std::vector<DocId> docs;
  if (relation == ShapeRelation::Disjoint) {
    std::vector<DocId> touched;  // ascending: candidates come in shape order
    for (uint32_t i : candidates) {
      const DocId d = store.doc_of(i);
      if (!touched.empty() && touched.back() == d) continue;
      if (box_surely_inside(i) || exact(i, ShapeRelation::Intersects)) {
        touched.push_back(d);
      }
    }
    for (size_t i = 0; i < store.shape_count(); ++i) {
      if (std::isnan(store.box(i).min_x)) continue;
      const DocId d = store.doc_of(i);
      if (std::binary_search(touched.begin(), touched.end(), d)) continue;
      push_once(docs, d);
    }
    return docs;
  }

  const bool inside_query = relation == ShapeRelation::Within || relation == ShapeRelation::CoveredBy;
  const bool holds_query = relation == ShapeRelation::Contains ||
                           relation == ShapeRelation::Covers ||
                           relation == ShapeRelation::ContainsProperly;
  const bool rectangle_query = spatial::is_rectangle(query);
  // The corners of a box inside a convex area put the whole box there; a
  // concave area may have a notch between them.
  const bool convex_query = spatial::is_convex_area(query);
  const auto matches = [&](uint32_t i) {
    const Box s = store.box(i);
    if (std::isnan(s.min_x)) return false;
    if (holds_query && !holds(s, q)) return false;
    if (inside_query && !holds(q, s)) return false;
    // A box inside a rectangle is covered by it; it is within it only when
    // it keeps off the rectangle's edges (a line along an edge is not).
    if (inside_query && rectangle_query &&
        (relation == ShapeRelation::CoveredBy || strictly_inside(q, s))) {
      return true;
    }
    if (relation == ShapeRelation::Covers) {
      const std::optional<std::span<const uint8_t>> bytes = store.encoding(i);
      if (bytes && !bytes->empty() && (*bytes)[0] == static_cast<uint8_t>(spatial::ShapeTag::Rect)) {
        return true;  // s holds q, and s is the stored shape itself
      }
    }
    // A non-empty shape inside the query's interior intersects it, is within
    // it and is covered by it.
    if ((inside_query || relation == ShapeRelation::Intersects) && box_surely_inside(i)) {
      return true;
    }
    if (inside_query && convex_query) {
      if (!matcher) matcher.emplace(query);
      const spatial::Coord corners[4] = {
          {s.min_x, s.min_y}, {s.max_x, s.min_y}, {s.max_x, s.max_y}, {s.min_x, s.max_y}};
      bool all = true;
      for (const spatial::Coord& c : corners) {
        all = relation == ShapeRelation::Within ? matcher->query_contains_point(c)
                                                : matcher->query_covers_point(c);
        if (!all) break;
      }
      if (all) return true;
    }
    return exact(i, relation);
  };

  if (!store.multi()) {
    for (uint32_t i : candidates) {
      if (matches(i)) push_once(docs, store.doc_of(i));
    }
    return docs;
  }
  // Multi-valued: a document's candidates are adjacent; within and coveredby
  // need every shape of the document to match.
  size_t k = 0;
  while (k < candidates.size()) {
    const DocId d = store.doc_of(candidates[k]);
    uint32_t count = 0;
    for (; k < candidates.size() && store.doc_of(candidates[k]) == d; ++k) {
      if (matches(candidates[k])) ++count;
    }
    const auto [first, last] = store.shapes_of(d);
    if (inside_query ? count == last - first : count >= 1) push_once(docs, d);
  }
  return docs;
}

namespace {

// The supplier over the field's store of the segment, none without one; its
// scorer's list is match(store).
template <class Store, class Match>
Result<std::unique_ptr<ScorerSupplier>> store_supplier(const segment::SegmentReader& segment,
                                                       const std::string& field, Match match) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const Store> store, store_for<Store>(segment, field));
  if (!store) return std::unique_ptr<ScorerSupplier>();
  uint64_t cost = 0;
  if constexpr (std::is_same_v<Store, spatial::GeoPointStore>) {
    cost = store->point_count();
  } else {
    cost = store->shape_count();
  }
  return std::unique_ptr<ScorerSupplier>(std::make_unique<ListSupplier>(
      cost, [store, match = std::move(match)] { return match(*store); }));
}

}  // namespace

Result<std::unique_ptr<ScorerSupplier>> BoundGeoBBoxQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return store_supplier<spatial::GeoPointStore>(
      segment, field_, [tl = top_left_, br = bottom_right_](const spatial::GeoPointStore& s) {
        return bbox_matches(s, tl, br);
      });
}

Result<std::unique_ptr<ScorerSupplier>> BoundGeoDistanceQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return store_supplier<spatial::GeoPointStore>(
      segment, field_, [c = centre_, km = km_](const spatial::GeoPointStore& s) {
        return distance_matches(s, c, km);
      });
}

Result<std::unique_ptr<ScorerSupplier>> BoundGeoShapeQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return store_supplier<spatial::GeoShapeStore>(
      segment, field_, [shape = shape_, r = relation_](const spatial::GeoShapeStore& s) {
        return shape_matches(s, shape, r);
      });
}

}  // namespace kest::query
