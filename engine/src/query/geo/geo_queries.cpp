#include "query/geo/geo_queries.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"
#include "spatial/shape_codec.h"

namespace kest::query {

namespace {

using spatial::Box;
using spatial::GeoPoint;
using spatial::ShapeRelation;

constexpr double kRadiansPerDegree = 0.017453292519943295;

using spatial::BoxClass;

void push_once(std::vector<DocId>& docs, DocId d) {
  if (docs.empty() || docs.back() != d) docs.push_back(d);
}

// A supplier whose scorer's match list is computed when it is asked for.
class ListSupplier final : public ScorerSupplier {
 public:
  ListSupplier(uint64_t cost, std::function<std::vector<DocId>()> compute)
      : cost_(cost), compute_(std::move(compute)) {}
  uint64_t cost() const override { return cost_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<GeoScorer>(compute_()));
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

// A point, a rectangle, a line of two points or more, or a polygon whose
// rings have four coordinates or more.
bool plain_shape(const spatial::Geometry& g) {
  if (std::holds_alternative<spatial::Point>(g.v) || std::holds_alternative<spatial::Rect>(g.v)) {
    return true;
  }
  if (const auto* l = std::get_if<spatial::LineString>(&g.v)) return l->coords.size() >= 2;
  if (const auto* p = std::get_if<spatial::Polygon>(&g.v)) {
    if (p->exterior.coords.size() < 4) return false;
    for (const spatial::LineString& h : p->holes) {
      if (h.coords.size() < 4) return false;
    }
    return true;
  }
  return false;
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

namespace {

bool intersects(const Box& q, const Box& c) {
  // NaN coordinates make every comparison false: such boxes are taken.
  return !(q.min_x > c.max_x || q.min_y > c.max_y || q.max_x < c.min_x || q.max_y < c.min_y);
}

bool point_in(const Box& q, double lat, double lon) {
  return q.min_x <= lon && lon <= q.max_x && q.min_y <= lat && lat <= q.max_y;
}

}  // namespace

PointFilter PointFilter::bbox(GeoPoint top_left, GeoPoint bottom_right) {
  PointFilter f;
  const Box box{top_left.lon, bottom_right.lat, bottom_right.lon, top_left.lat};
  // An inverted box (west above east, or south above north) holds nothing:
  // there is no wrap-around.
  if (box.min_x <= box.max_x && box.min_y <= box.max_y) f.boxes_.push_back(box);
  return f;
}

PointFilter PointFilter::distance(const spatial::GeoPointStore& store, GeoPoint centre,
                                  double km) {
  PointFilter f;
  if (!(km >= 0.0) || std::isnan(centre.lat)) return f;
  f.centre_ = centre;
  f.km_ = km;
  const double band = km / kKmPerDegreeBand;
  const double inf = std::numeric_limits<double>::infinity();
  // A cap of angular radius r around a centre away from the poles spans at
  // most asin(sin r / cos lat) of longitude either side. Points beyond a
  // slightly wider span are left out before the haversine, which still
  // decides every point that is found; near a pole, or when a longitude
  // lies outside [-180, 180], the whole latitude band is searched.
  const double r = km / kEarthRadiusKm;
  const double cos_lat = std::cos(centre.lat * kRadiansPerDegree);
  if (store.longitudes_in_range() && std::abs(centre.lon) <= 180.0 && r < 1.5 &&
      std::abs(centre.lat) + r / kRadiansPerDegree < 89.0 && std::sin(r) < cos_lat * 0.999) {
    const double dlon = std::asin(std::sin(r) / cos_lat) / kRadiansPerDegree * 1.01 + 1e-9;
    const double west = centre.lon - dlon;
    const double east = centre.lon + dlon;
    f.boxes_.push_back({west, centre.lat - band, east, centre.lat + band});
    if (west < -180.0) f.boxes_.push_back({west + 360.0, centre.lat - band, 180.0, centre.lat + band});
    if (east > 180.0) f.boxes_.push_back({-180.0, centre.lat - band, east - 360.0, centre.lat + band});
  } else {
    f.boxes_.push_back({-inf, centre.lat - band, inf, centre.lat + band});
  }
  return f;
}

bool PointFilter::keep(double lat, double lon) const {
  bool in_box = false;
  for (const Box& b : boxes_) in_box = in_box || point_in(b, lat, lon);
  return in_box && (!centre_ || km_ >= haversine_km({lat, lon}, *centre_));
}

uint64_t PointFilter::keep_mask(const double* lats, const double* lons, size_t n) const {
  uint64_t mask = 0;
  for (const Box& b : boxes_) {
    uint64_t in = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool hit = b.min_x <= lons[i] && lons[i] <= b.max_x && b.min_y <= lats[i] &&
                       lats[i] <= b.max_y;
      in |= uint64_t{hit} << i;
    }
    mask |= in;
  }
  if (!centre_) return mask;
  for (uint64_t m = mask; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m);
    if (!(km_ >= haversine_km({lats[i], lons[i]}, *centre_))) mask &= ~(uint64_t{1} << i);
  }
  return mask;
}

bool PointFilter::within_cap(const Box& b) const {
  const GeoPoint c = *centre_;
  if (!(std::abs(c.lat) <= 90.0 && b.min_y >= -90.0 && b.max_y <= 90.0 &&
        std::isfinite(b.min_x) && std::isfinite(b.max_x) && std::isfinite(c.lon))) {
    return false;
  }
  // Over the box, the haversine's first term grows with the latitude
  // difference, its second with cos(lat) and the longitude difference (up to
  // 180 degrees), so the box's extremes bound every point's distance from
  // above. The margin covers the rounding of the per-point formula.
  const double dlat = std::max(std::abs(b.min_y - c.lat), std::abs(b.max_y - c.lat));
  const double dlon = std::max(std::abs(b.min_x - c.lon), std::abs(b.max_x - c.lon));
  if (dlon > 180.0) return false;
  const double least_abs_lat =
      b.min_y <= 0.0 && b.max_y >= 0.0 ? 0.0 : std::min(std::abs(b.min_y), std::abs(b.max_y));
  const double r = kRadiansPerDegree;
  const double s_lat = std::sin(dlat * r * 0.5);
  const double s_lon = std::sin(dlon * r * 0.5);
  const double h =
      s_lat * s_lat + std::cos(least_abs_lat * r) * std::cos(c.lat * r) * s_lon * s_lon;
  if (!(h < 1.0)) return false;
  return 2.0 * std::asin(std::sqrt(h)) * kEarthRadiusKm * (1.0 + 1e-9) < km_;
}

spatial::BoxClass PointFilter::classify(const Box& node, bool leaf) const {
  bool any = false;
  bool inside = false;
  for (const Box& b : boxes_) {
    if (!intersects(b, node)) continue;
    any = true;
    inside = inside || (b.min_x <= node.min_x && node.max_x <= b.max_x && b.min_y <= node.min_y &&
                        node.max_y <= b.max_y);
  }
  if (!any) return spatial::BoxClass::Outside;
  // A point is decided by keep; the bound pays off only for whole nodes.
  if (!inside || (centre_ && (leaf || !within_cap(node)))) return spatial::BoxClass::Partial;
  return spatial::BoxClass::Inside;
}

std::vector<uint32_t> kept_points(const spatial::GeoPointStore& store, const PointFilter& filter) {
  std::vector<uint32_t> ids;
  if (filter.empty()) return ids;
  store.tree().search(
      [&](const Box& b, bool leaf) { return filter.classify(b, leaf); },
      [&](uint32_t p, bool inside) {
        if (inside || filter.keep(store.lat(p), store.lon(p))) ids.push_back(p);
      });
  return ids;
}

std::vector<DocId> bbox_matches(const spatial::GeoPointStore& store, GeoPoint top_left,
                                GeoPoint bottom_right) {
  return store.docs_of(kept_points(store, PointFilter::bbox(top_left, bottom_right)));
}

std::vector<DocId> distance_matches(const spatial::GeoPointStore& store, GeoPoint centre,
                                    double km) {
  return store.docs_of(kept_points(store, PointFilter::distance(store, centre, km)));
}

namespace {

// The tests of a store's shapes against one query shape, cheapest first:
// boxes, then the sides of a convex query, then GEOS (built on the first
// exact test).
class ShapeTests {
 public:
  ShapeTests(const spatial::GeoShapeStore& store, const spatial::Geometry& query)
      : store_(store),
        query_(query),
        q_(query_box(query)),
        area_(spatial::ConvexArea::of(query)),
        convex_query_(spatial::is_convex_area(query)),
        rectangle_query_(spatial::is_rectangle(query)) {}

  const Box& box() const { return q_; }
  const std::optional<spatial::ConvexArea>& area() const { return area_; }

  // Whether shape i stands in relation r to the query.
  bool exact(uint32_t i, ShapeRelation r);
  // Whether shape i stands in `relation` (not disjoint) to the query,
  // boxes first.
  bool matches(uint32_t i, ShapeRelation relation);
  // Whether the box lies wholly beyond an edge of the (convex) query: the
  // shape cannot meet it, so no relation but disjoint holds.
  bool box_surely_apart(uint32_t i) const {
    const Box s = store_.box(i);
    return area_ && area_->surely_apart({s.min_x, s.min_y}, {s.max_x, s.max_y});
  }
  // Whether the box lies inside the (convex) query's interior, decided
  // without GEOS; no when unsure.
  bool box_surely_inside(uint32_t i) const {
    const Box s = store_.box(i);
    return area_ && store_.encoding(i) &&
           area_->surely_holds({s.min_x, s.min_y}, {s.max_x, s.max_y});
  }

 private:
  static Box query_box(const spatial::Geometry& query) {
    const std::optional<spatial::Rect> rect = spatial::bounding_rect(query);
    return rect ? Box{rect->min.x, rect->min.y, rect->max.x, rect->max.y} : Box{0, 0, 0, 0};
  }
  std::optional<bool> decided_by_sides(std::span<const uint8_t> bytes, ShapeRelation r,
                                       std::optional<spatial::Geometry>& shape);
  bool corners_inside(uint32_t i, ShapeRelation r);

  const spatial::GeoShapeStore& store_;
  const spatial::Geometry& query_;
  const Box q_;
  std::optional<spatial::ShapeMatcher> matcher_;  // made on the first exact test
  const std::optional<spatial::ConvexArea> area_;
  // The corners of a box inside a convex area put the whole box there; a
  // concave area may have a notch between them.
  const bool convex_query_;
  const bool rectangle_query_;
  std::vector<spatial::Coord> coords_;  // scratch of exact
};

// Against a convex query, where the shape's coordinates lie often decides
// without GEOS: one inside the interior meets it; all inside put the shape
// within it; one outside keeps it from being within; all beyond one edge
// keep it apart. Only for shapes GEOS surely builds whole: it fails the
// others. The coordinates are read from the encoding; a collection is
// built first (into `shape`). None when undecided.
std::optional<bool> ShapeTests::decided_by_sides(std::span<const uint8_t> bytes, ShapeRelation r,
                                                 std::optional<spatial::Geometry>& shape) {
  coords_.clear();
  bool plain = false;
  spatial::ConvexArea::CoordSides sides;
  if (spatial::encoded_coords(bytes, coords_, plain)) {
    sides = area_->sides_of(std::span<const spatial::Coord>(coords_),
                            plain && r == ShapeRelation::Intersects);
  } else {
    shape = spatial::deserialize_shape(bytes);
    if (!shape) return false;
    sides = area_->sides_of(*shape);
    plain = plain_shape(*shape);
  }
  if (r == ShapeRelation::Intersects && sides.some_inside && plain) return true;
  if (sides.apart) return false;
  if (r != ShapeRelation::Intersects && sides.all_inside && plain) return true;
  if (r != ShapeRelation::Intersects && sides.some_outside) return false;
  return std::nullopt;
}

// A convex query holding the shape's box corners holds the whole box.
bool ShapeTests::corners_inside(uint32_t i, ShapeRelation r) {
  const Box s = store_.box(i);
  const spatial::Coord corners[4] = {
      {s.min_x, s.min_y}, {s.max_x, s.min_y}, {s.max_x, s.max_y}, {s.min_x, s.max_y}};
  for (const spatial::Coord& c : corners) {
    const bool in = r == ShapeRelation::Within ? matcher_->query_contains_point(c)
                                               : matcher_->query_covers_point(c);
    if (!in) return false;
  }
  return true;
}

bool ShapeTests::exact(uint32_t i, ShapeRelation r) {
  const std::optional<std::span<const uint8_t>> bytes = store_.encoding(i);
  if (!bytes) return false;
  std::optional<spatial::Geometry> shape;
  if (area_ && (r == ShapeRelation::Intersects || r == ShapeRelation::Within ||
                r == ShapeRelation::CoveredBy)) {
    if (const std::optional<bool> decided = decided_by_sides(*bytes, r, shape)) return *decided;
  }
  if (!shape) shape = spatial::deserialize_shape(*bytes);
  if (!shape) return false;
  if (!matcher_) matcher_.emplace(query_);
  if ((r == ShapeRelation::Within || r == ShapeRelation::CoveredBy) && convex_query_ &&
      corners_inside(i, r)) {
    return true;
  }
  return matcher_->test(r, *shape);
}

bool ShapeTests::matches(uint32_t i, ShapeRelation relation) {
  const bool inside_query =
      relation == ShapeRelation::Within || relation == ShapeRelation::CoveredBy;
  const bool holds_query = relation == ShapeRelation::Contains ||
                           relation == ShapeRelation::Covers ||
                           relation == ShapeRelation::ContainsProperly;
  const Box s = store_.box(i);
  if (std::isnan(s.min_x)) return false;
  if (holds_query && !holds(s, q_)) return false;
  if (inside_query && !holds(q_, s)) return false;
  // A box inside a rectangle is covered by it; it is within it only when it
  // keeps off the rectangle's edges (a line along an edge is not).
  if (inside_query && rectangle_query_ &&
      (relation == ShapeRelation::CoveredBy || strictly_inside(q_, s))) {
    return true;
  }
  if (relation == ShapeRelation::Covers) {
    const std::optional<std::span<const uint8_t>> bytes = store_.encoding(i);
    if (bytes && !bytes->empty() && (*bytes)[0] == static_cast<uint8_t>(spatial::ShapeTag::Rect)) {
      return true;  // s holds q, and s is the stored shape itself
    }
  }
  // A non-empty shape inside the query's interior intersects it, is within
  // it and is covered by it.
  if ((inside_query || relation == ShapeRelation::Intersects) && box_surely_inside(i)) {
    return true;
  }
  if (box_surely_apart(i)) return false;
  return exact(i, relation);
}

// The documents with a shape none of whose shapes meets the query.
std::vector<DocId> disjoint_docs(const spatial::GeoShapeStore& store, ShapeTests& tests) {
  std::vector<DocId> touched;  // ascending: candidates come in shape order
  for (uint32_t i : store.shapes_in_bbox(store.rtree(), tests.box())) {
    const DocId d = store.doc_of(i);
    if (!touched.empty() && touched.back() == d) continue;
    if (tests.box_surely_inside(i) ||
        (!tests.box_surely_apart(i) && tests.exact(i, ShapeRelation::Intersects))) {
      touched.push_back(d);
    }
  }
  std::vector<DocId> docs;
  for (size_t i = 0; i < store.shape_count(); ++i) {
    if (std::isnan(store.box(i).min_x)) continue;
    const DocId d = store.doc_of(i);
    if (std::binary_search(touched.begin(), touched.end(), d)) continue;
    push_once(docs, d);
  }
  return docs;
}

// The shapes in `relation` (not disjoint) to the query, ascending. Against
// a convex query, the R-tree's nodes are decided whole where their box lies
// inside the query's interior (every shape below meets it and lies within
// it) or beyond one of its edges; only the shapes of the nodes across an
// edge are tested.
std::vector<uint32_t> matched_shapes(const spatial::GeoShapeStore& store, ShapeTests& tests,
                                     ShapeRelation relation) {
  const Box& q = tests.box();
  const std::optional<spatial::ConvexArea>& area = tests.area();
  std::vector<uint32_t> matched;
  if (area && (relation == ShapeRelation::Intersects || relation == ShapeRelation::Within ||
               relation == ShapeRelation::CoveredBy)) {
    std::vector<uint32_t> partial;
    store.classify_shapes(
        [&](const Box& b, bool) {
          if (!intersects(q, b) || area->surely_apart({b.min_x, b.min_y}, {b.max_x, b.max_y})) {
            return BoxClass::Outside;
          }
          return holds(q, b) && area->surely_holds({b.min_x, b.min_y}, {b.max_x, b.max_y})
                     ? BoxClass::Inside
                     : BoxClass::Partial;
        },
        matched, partial);
    // An item below an Inside node may be a shape without coordinates.
    std::erase_if(matched, [&](uint32_t i) { return std::isnan(store.box(i).min_x); });
    const size_t whole = matched.size();
    for (uint32_t i : partial) {
      if (tests.matches(i, relation)) matched.push_back(i);
    }
    std::inplace_merge(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(whole),
                       matched.end());
  } else {
    for (uint32_t i : store.shapes_in_bbox(store.rtree(), q)) {
      if (tests.matches(i, relation)) matched.push_back(i);
    }
  }
  return matched;
}

}  // namespace

std::vector<DocId> shape_matches(const spatial::GeoShapeStore& store,
                                 const spatial::Geometry& query, ShapeRelation relation) {
  ShapeTests tests(store, query);
  if (relation == ShapeRelation::Disjoint) return disjoint_docs(store, tests);
  const std::vector<uint32_t> matched = matched_shapes(store, tests, relation);
  std::vector<DocId> docs;
  if (!store.multi()) {
    for (uint32_t i : matched) push_once(docs, store.doc_of(i));
    return docs;
  }
  // Multi-valued: a document's shapes are adjacent; within and coveredby
  // need every shape of the document to match.
  const bool inside_query =
      relation == ShapeRelation::Within || relation == ShapeRelation::CoveredBy;
  size_t k = 0;
  while (k < matched.size()) {
    const DocId d = store.doc_of(matched[k]);
    uint32_t count = 0;
    for (; k < matched.size() && store.doc_of(matched[k]) == d; ++k) ++count;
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
  const uint64_t cost = store->shape_count();
  return std::unique_ptr<ScorerSupplier>(std::make_unique<ListSupplier>(
      cost, [store, match = std::move(match)] { return match(*store); }));
}

// A document matches when one of its points is kept.
class PointCheck final : public scoring::DocCheck {
 public:
  PointCheck(std::shared_ptr<const spatial::GeoPointStore> store, PointFilter filter)
      : store_(std::move(store)), filter_(std::move(filter)) {}

 private:
  bool test(DocId doc) override {
    const auto [first, last] = store_->points_of(doc);
    for (uint32_t p = first; p < last; ++p) {
      if (filter_.keep(store_->lat(p), store_->lon(p))) return true;
    }
    return false;
  }

  const std::shared_ptr<const spatial::GeoPointStore> store_;
  const PointFilter filter_;
};

// The scorer lists the documents of the kept points. A conjunction led by a
// clause with few candidates tests each candidate's points instead, when the
// kept points outnumber them by far: a test costs several times what taking
// a kept point from the R-tree does.
class PointSupplier final : public ScorerSupplier {
 public:
  static constexpr uint64_t kCheckRatio = 8;

  PointSupplier(std::shared_ptr<const spatial::GeoPointStore> store, PointFilter filter)
      : store_(std::move(store)), filter_(std::move(filter)) {}
  uint64_t cost() const override { return store_->point_count(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    std::vector<uint32_t> ids = kept_ ? std::move(*kept_) : kept_points(*store_, filter_);
    scoring::count_choice(scoring::Choice::GeoListed);
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<GeoScorer>(store_->docs_of(std::move(ids))));
  }
  bool checks_docs() const override { return true; }
  std::unique_ptr<scoring::DocCheck> doc_check(uint64_t candidates) override {
    if (filter_.empty()) return nullptr;
    // Take the kept points up to the bound; below it they are the list.
    const uint64_t bound = candidates * kCheckRatio;
    std::vector<uint32_t> ids;
    bool over = false;
    store_->tree().search(
        [&](const Box& b, bool leaf) { return over ? BoxClass::Outside : filter_.classify(b, leaf); },
        [&](uint32_t p, bool inside) {
          if (over || !(inside || filter_.keep(store_->lat(p), store_->lon(p)))) return;
          ids.push_back(p);
          over = ids.size() > bound;
        });
    if (!over) {
      kept_ = std::move(ids);
      return nullptr;
    }
    scoring::count_choice(scoring::Choice::GeoChecked);
    return std::make_unique<PointCheck>(store_, filter_);
  }

 private:
  const std::shared_ptr<const spatial::GeoPointStore> store_;
  const PointFilter filter_;
  std::optional<std::vector<uint32_t>> kept_;
};

Result<std::unique_ptr<ScorerSupplier>> point_supplier(
    const segment::SegmentReader& segment, const std::string& field,
    const std::function<PointFilter(const spatial::GeoPointStore&)>& make_filter) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const spatial::GeoPointStore> store,
                        store_for<spatial::GeoPointStore>(segment, field));
  if (!store) return std::unique_ptr<ScorerSupplier>();
  PointFilter filter = make_filter(*store);
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<PointSupplier>(std::move(store), std::move(filter)));
}

// Offers every live document of an ascending list when the collector keeps
// any; answers how many there were.
uint64_t offer_docs(const std::vector<DocId>& docs, const deletion::LiveDocs* live,
                    scoring::TopDocsCollector& collector, SegmentId segment_id) {
  uint64_t count = 0;
  for (DocId d : docs) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    if (collector.k() > 0) collector.offer(d, segment_id, 1.0f);
  }
  return count;
}

// The first `want` live documents kept, found by testing the points in id
// (so document) order, at most kScanPointsPerDoc per document wanted; none
// when they are not among those points. A filter keeping a fair share of the
// points finds its first documents among the first few hundred, and testing
// those costs less than opening the tree's nodes down to each of them. The
// scan gives up early when the share kept so far is under half the one it
// needs, so that a selective filter loses no more than a chunk or two.
constexpr size_t kScanPointsPerDoc = 48;

std::optional<std::vector<DocId>> first_docs_by_scan(const spatial::GeoPointStore& store,
                                                     const PointFilter& filter,
                                                     const deletion::LiveDocs* live,
                                                     size_t want) {
  const std::span<const double> lats = store.lats();
  const std::span<const double> lons = store.lons();
  const size_t end = std::min(lats.size(), kScanPointsPerDoc * want);
  std::vector<DocId> docs;
  DocId last = kNoMoreDocs;
  for (size_t at = 0; at < end; at += 64) {
    const size_t n = std::min<size_t>(64, end - at);
    for (uint64_t m = filter.keep_mask(lats.data() + at, lons.data() + at, n); m != 0;
         m &= m - 1) {
      const DocId d = store.doc_of(at + static_cast<size_t>(std::countr_zero(m)));
      if (d == last) continue;
      last = d;
      if (live != nullptr && !live->is_live(d)) continue;
      docs.push_back(d);
      if (docs.size() == want) return docs;
    }
    if (end < lats.size() && 2 * docs.size() * end < want * (at + n)) return std::nullopt;
  }
  if (end == lats.size()) return docs;  // every point tested: these are all
  return std::nullopt;
}

Result<std::optional<uint64_t>> bulk_points(const segment::SegmentReader& segment,
                                            const std::string& field,
                                            scoring::TopDocsCollector& collector,
                                            SegmentId segment_id,
                                            const std::function<PointFilter(
                                                const spatial::GeoPointStore&)>& make_filter) {
  using Out = std::optional<uint64_t>;
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const spatial::GeoPointStore> store,
                        store_for<spatial::GeoPointStore>(segment, field));
  if (!store) return Out(0);
  const PointFilter filter = make_filter(*store);
  if (filter.empty()) return Out(0);
  const deletion::LiveDocs* live = segment.live_docs();
  const auto classify = [&](const Box& b, bool leaf) { return filter.classify(b, leaf); };
  const auto kept = [&](uint32_t p, bool inside) {
    return inside || filter.keep(store->lat(p), store->lon(p));
  };
  if (collector.k() == 0 && !store->multi()) {
    // One point per document: the kept points are the matches.
    uint64_t count = 0;
    store->tree().search(classify, [&](uint32_t p, bool inside) {
      if (kept(p, inside) && (live == nullptr || live->is_live(store->doc_of(p)))) ++count;
    });
    return Out(count);
  }
  if (collector.k() > 0 && !collector.counts_all() && !store->tree_min_points().empty()) {
    // Every match scores 1.0 and ties go to the smaller document, so once k
    // documents are held no later one can enter: take the points in id
    // (so document) order and stop there.
    const size_t want = collector.full() ? 1 : static_cast<size_t>(collector.k() - collector.size());
    if (std::optional<std::vector<DocId>> first = first_docs_by_scan(*store, filter, live, want)) {
      for (DocId d : *first) collector.offer(d, segment_id, 1.0f);
      // As many as wanted: there may be more, uncounted.
      if (first->size() == want) collector.note_skipped();
      return Out(first->size());
    }
    uint64_t count = 0;
    DocId last = kNoMoreDocs;
    // One live document per point: the first k kept points are the k.
    const size_t enough =
        !store->multi() && live == nullptr ? static_cast<size_t>(collector.k()) : 0;
    store->tree().search_ascending(store->tree_min_points(), classify,
                                   [&](uint32_t p, bool inside) {
                                     if (!kept(p, inside)) return true;
                                     const DocId d = store->doc_of(p);
                                     if (d == last) return true;
                                     last = d;
                                     if (live != nullptr && !live->is_live(d)) return true;
                                     ++count;
                                     collector.offer(d, segment_id, 1.0f);
                                     if (!collector.full()) return true;
                                     // The points after go uncounted.
                                     collector.note_skipped();
                                     return false;
                                   },
                                   enough);
    return Out(count);
  }
  return Out(offer_docs(store->docs_of(kept_points(*store, filter)), live, collector, segment_id));
}

}  // namespace

Result<std::optional<uint64_t>> BoundGeoBBoxQuery::bulk_score(const segment::SegmentReader& segment,
                                                              scoring::TopDocsCollector& collector,
                                                              SegmentId segment_id) const {
  return bulk_points(segment, field_, collector, segment_id,
                     [&](const spatial::GeoPointStore&) {
                       return PointFilter::bbox(top_left_, bottom_right_);
                     });
}

Result<std::optional<uint64_t>> BoundGeoDistanceQuery::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) const {
  return bulk_points(segment, field_, collector, segment_id,
                     [&](const spatial::GeoPointStore& store) {
                       return PointFilter::distance(store, centre_, km_);
                     });
}

Result<std::optional<uint64_t>> BoundGeoShapeQuery::bulk_score(const segment::SegmentReader& segment,
                                                               scoring::TopDocsCollector& collector,
                                                               SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const spatial::GeoShapeStore> store,
                        store_for<spatial::GeoShapeStore>(segment, field_));
  if (!store) return Out(0);
  return Out(offer_docs(shape_matches(*store, shape_, relation_), segment.live_docs(), collector,
                        segment_id));
}

Result<std::unique_ptr<ScorerSupplier>> BoundGeoBBoxQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return point_supplier(segment, field_, [&](const spatial::GeoPointStore&) {
    return PointFilter::bbox(top_left_, bottom_right_);
  });
}

Result<std::unique_ptr<ScorerSupplier>> BoundGeoDistanceQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  return point_supplier(segment, field_, [&](const spatial::GeoPointStore& store) {
    return PointFilter::distance(store, centre_, km_);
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
