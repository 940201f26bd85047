/*
 * Geometry helpers built on each_coord, one visitor over every written coordinate, which
 * off_globe, bounding_rect and ConvexArea::sides_of share. make_polygon and make_rect normalise
 * input. is_rectangle and is_convex_area test shape kinds. ConvexArea keeps a closed
 * counter-clockwise ring with precomputed edges and classifies points, boxes and coordinate sets
 * against it. Every side test uses a margin that grows with the edge and the distance, so a
 * "surely" answer survives rounding, and a coordinate within the margin counts as neither inside
 * nor outside.
 */
#include "spatial/geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "spatial/geo_point.h"
#include "spatial/overloaded.h"

namespace kest::spatial {

bool GeometryCollection::operator==(const GeometryCollection& other) const {
  return members == other.members;
}

namespace {

void close_ring(LineString& ring) {
  // An empty ring stays empty. Example: [(0,0),(1,0),(1,1)] gains a closing (0,0).
  if (!ring.coords.empty() && !(ring.coords.front() == ring.coords.back())) {
    ring.coords.push_back(ring.coords.front());
  }
}

// Calls f on every coordinate written in g (for a Rect, its four corners).
template <class F>
void each_coord(const Geometry& g, F& f) {
  const auto line = [&](const LineString& l) {
    for (Coord c : l.coords) f(c);
  };
  const auto polygon = [&](const Polygon& p) {
    line(p.exterior);
    for (const LineString& h : p.holes) line(h);
  };
  std::visit(Overloaded{
                 [&](const Point& p) { f(p.c); },
                 [&](const Line& l) {
                   f(l.start);
                   f(l.end);
                 },
                 [&](const LineString& l) { line(l); },
                 [&](const Polygon& p) { polygon(p); },
                 [&](const MultiPoint& m) {
                   for (const Point& p : m.points) f(p.c);
                 },
                 [&](const MultiLineString& m) {
                   for (const LineString& l : m.lines) line(l);
                 },
                 [&](const MultiPolygon& m) {
                   for (const Polygon& p : m.polygons) polygon(p);
                 },
                 [&](const GeometryCollection& c) {
                   // Collection members are visited recursively, in order.
                   for (const Geometry& member : c.members) each_coord(member, f);
                 },
                 [&](const Rect& r) {
                   // Corners are visited counter-clockwise when y points up.
                   f(r.min);
                   f(Coord{r.max.x, r.min.y});
                   f(r.max);
                   f(Coord{r.min.x, r.max.y});
                 },
                 [&](const Triangle& t) {
                   f(t.a);
                   f(t.b);
                   f(t.c);
                 },
             },
             g.v);
}

struct Extent {
  // The bounds start inverted, and any tells "no coordinates" apart from a real box. std::min and
  // std::max keep the current bound when c holds a NaN.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  bool any = false;

  void operator()(Coord c) {
    any = true;
    min_x = std::min(min_x, c.x);
    min_y = std::min(min_y, c.y);
    max_x = std::max(max_x, c.x);
    max_y = std::max(max_y, c.y);
  }
};

size_t distinct_bits(double a, double b, double c, double d) {
  // Bit patterns are compared, so 0.0 and -0.0 count as two values and equal NaNs as one.
  uint64_t v[4] = {std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b),
                   std::bit_cast<uint64_t>(c), std::bit_cast<uint64_t>(d)};
  std::sort(v, v + 4);
  return static_cast<size_t>(std::unique(v, v + 4) - v);
}

}  // namespace

Polygon make_polygon(LineString exterior, std::vector<LineString> holes) {
  close_ring(exterior);
  for (LineString& h : holes) close_ring(h);
  return Polygon{std::move(exterior), std::move(holes)};
}

Rect make_rect(Coord a, Coord b) {
  return Rect{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
}

// Only the first failing coordinate's reason is kept; y is passed as latitude and x as longitude.
std::optional<std::string> off_globe(const Geometry& g) {
  std::optional<std::string> why;
  auto check = [&](Coord c) {
    if (!why) why = off_globe(c.y, c.x);
  };
  each_coord(g, check);
  return why;
}

std::optional<Rect> bounding_rect(const Geometry& g) {
  Extent e;
  each_coord(g, e);
  // Geometries with no coordinates have no box.
  if (!e.any) return std::nullopt;
  return Rect{{e.min_x, e.min_y}, {e.max_x, e.max_y}};
}

bool is_rectangle(const Geometry& g) {
  if (std::holds_alternative<Rect>(g.v)) return true;
  const Polygon* p = std::get_if<Polygon>(&g.v);
  // Five ring coordinates means four corners plus the closing one.
  if (p == nullptr || !p->holes.empty() || p->exterior.coords.size() != 5) return false;
  const std::vector<Coord>& c = p->exterior.coords;
  // The first four corners must take exactly two x values and two y values. Example:
  // (0,0),(2,0),(2,1),(0,1),(0,0) gives x {0,2} and y {0,1}.
  return distinct_bits(c[0].x, c[1].x, c[2].x, c[3].x) == 2 &&
         distinct_bits(c[0].y, c[1].y, c[2].y, c[3].y) == 2;
}

bool is_convex_area(const Geometry& g) {
  if (std::holds_alternative<Point>(g.v) || std::holds_alternative<Rect>(g.v) ||
      std::holds_alternative<Triangle>(g.v)) {
    return true;
  }
  const Polygon* p = std::get_if<Polygon>(&g.v);
  // A closed triangle has four coordinates, the fewest accepted.
  if (p == nullptr || !p->holes.empty() || p->exterior.coords.size() < 4) return false;
  const std::vector<Coord>& c = p->exterior.coords;
  const size_t n = c.size() - 1;  // the ring is closed
  int sign = 0;
  for (size_t i = 0; i < n; ++i) {
    const Coord a = c[i];
    const Coord b = c[(i + 1) % n];
    const Coord d = c[(i + 2) % n];
    // Cross product of the edges into and out of corner b. Example: on the square
    // (0,0),(1,0),(1,1),(0,1), corner (1,0) gives 1·1 − 0·0 = 1, and every corner turns the same
    // way.
    const double cross = (b.x - a.x) * (d.y - b.y) - (b.y - a.y) * (d.x - b.x);
    if (!(cross == cross)) return false;  // NaN
    // Straight corners turn neither way and are skipped.
    if (cross == 0.0) continue;
    const int s = cross > 0.0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
  }
  // A ring that turns one way at every corner may still wind round twice
  // (a star); its turning angle then exceeds one full turn. Checking that the
  // x coordinates change direction at most twice rules that out.
  int changes = 0;
  int dir = 0;
  for (size_t i = 0; i < n; ++i) {
    // c[n] is the closing repeat of c[0], so the last edge is included.
    const double dx = c[i + 1].x - c[i].x;
    if (dx == 0.0) continue;
    const int s = dx > 0.0 ? 1 : -1;
    if (dir != 0 && s != dir) ++changes;
    dir = s;
  }
  // Closing the loop back to the first direction adds one more change when
  // it differs; a convex ring has two in all.
  return sign != 0 && changes <= 2;
}

std::optional<ConvexArea> ConvexArea::of(const Geometry& g) {
  ConvexArea a;
  if (const Rect* r = std::get_if<Rect>(&g.v)) {
    // A Rect becomes a closed five-point ring.
    a.ring_ = {r->min, {r->max.x, r->min.y}, r->max, {r->min.x, r->max.y}, r->min};
  } else if (std::holds_alternative<Polygon>(g.v) && is_convex_area(g)) {
    a.ring_ = std::get<Polygon>(g.v).exterior.coords;
  } else {
    return std::nullopt;
  }
  double twice_area = 0.0;
  for (size_t i = 0; i + 1 < a.ring_.size(); ++i) {
    // Shoelace sum of twice the signed area. Example: the rect (0,0)-(2,1) gives 0 + 2 + 2 + 0 =
    // 4, which is positive, so the ring is already counter-clockwise.
    twice_area += a.ring_[i].x * a.ring_[i + 1].y - a.ring_[i + 1].x * a.ring_[i].y;
  }
  if (!(twice_area != 0.0)) return std::nullopt;  // degenerate or NaN
  // Reversing a clockwise ring puts the inside to the left of every edge, as side_of expects.
  if (twice_area < 0.0) std::reverse(a.ring_.begin(), a.ring_.end());
  for (size_t i = 0; i + 1 < a.ring_.size(); ++i) {
    const Coord p = a.ring_[i];
    const Coord q = a.ring_[i + 1];
    const double ex = q.x - p.x, ey = q.y - p.y;
    // Each edge keeps its start, its direction and its L1 length, which sets its margin.
    a.edges_.push_back({p, ex, ey, std::abs(ex) + std::abs(ey)});
  }
  return a;
}

namespace {

// Positive when c lies left of the edge (inside a counter-clockwise ring);
// sure when beyond the margin, well above the rounding of the products.
struct EdgeSide {
  double cross;
  double margin;
};

EdgeSide side_of(const ConvexArea::Edge& e, Coord c) {
  const double px = c.x - e.a.x, py = c.y - e.a.y;
  // Example: for an edge from (0,0) with direction (2,0) and length 2, c = (1,1) gives cross 2·1 −
  // 0·1 = 2 against a margin of 1e-9·2·2 = 4e-9, so c lies surely inside.
  return {e.ex * py - e.ey * px, 1e-9 * (e.length * (std::abs(px) + std::abs(py)))};
}

}  // namespace

// True only when one edge has all four box corners surely beyond it. False does not prove the box
// and area meet.
bool ConvexArea::surely_apart(Coord lo, Coord hi) const {
  const Coord corners[4] = {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
  for (const Edge& e : edges_) {
    bool all_outside = true;
    for (const Coord& c : corners) {
      const EdgeSide s = side_of(e, c);
      if (!(s.cross < -s.margin)) {
        all_outside = false;
        break;
      }
    }
    if (all_outside) return true;
  }
  return false;
}

// Both shapes are convex, so four corners surely inside every edge put the whole box inside.
bool ConvexArea::surely_holds(Coord lo, Coord hi) const {
  const Coord corners[4] = {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
  for (const Edge& e : edges_) {
    for (const Coord& c : corners) {
      const EdgeSide s = side_of(e, c);
      if (!(s.cross > s.margin)) return false;
    }
  }
  return true;
}

namespace {

// Gathers CoordSides coordinate by coordinate.
class SidesOf {
 public:
  explicit SidesOf(std::span<const ConvexArea::Edge> edges)
      : edges_(edges), beyond_all_(edges.size() <= 64 ? ~uint64_t{0} : 0) {}

  void operator()(Coord c) {
    out_.any = true;
    bool inside = true;
    // Bit e set when c lies surely beyond edge e; past 64 edges the
    // separation is not looked for.
    uint64_t beyond = 0;
    for (size_t e = 0; e < edges_.size(); ++e) {
      const EdgeSide s = side_of(edges_[e], c);
      if (!(s.cross > s.margin)) inside = false;
      if (s.cross < -s.margin && e < 64) beyond |= uint64_t{1} << e;
    }
    // A bit survives only while every coordinate so far lies beyond that same edge.
    beyond_all_ &= beyond;
    if (inside) {
      out_.some_inside = true;
    } else {
      out_.all_inside = false;
      // A coordinate within some margin but beyond no edge leaves some_outside unchanged.
      out_.some_outside = out_.some_outside || beyond != 0;
    }
  }

  ConvexArea::CoordSides done() {
    // With no coordinates, neither all_inside nor apart is reported.
    out_.all_inside = out_.all_inside && out_.any;
    out_.apart = out_.any && beyond_all_ != 0;
    return out_;
  }

 private:
  std::span<const ConvexArea::Edge> edges_;
  uint64_t beyond_all_;
  ConvexArea::CoordSides out_;
};

}  // namespace

ConvexArea::CoordSides ConvexArea::sides_of(const Geometry& g) const {
  SidesOf sides(edges_);
  each_coord(g, sides);
  return sides.done();
}

ConvexArea::CoordSides ConvexArea::sides_of(std::span<const Coord> coords,
                                            bool until_inside) const {
  SidesOf sides(edges_);
  for (Coord c : coords) {
    // Stops at the first coordinate surely inside, and the coordinates after it are not looked at;
    // the early answer reports all_inside false.
    if (until_inside && surely_inside(c)) {
      CoordSides out;
      out.any = true;
      out.some_inside = true;
      out.all_inside = false;
      return out;
    }
    sides(c);
  }
  return sides.done();
}

bool ConvexArea::surely_outside(Coord c) const {
  for (const Edge& e : edges_) {
    const EdgeSide s = side_of(e, c);
    // One edge with c surely beyond it is enough.
    if (s.cross < -s.margin) return true;
  }
  return false;
}

bool ConvexArea::surely_inside(Coord c) const {
  for (const Edge& e : edges_) {
    const EdgeSide s = side_of(e, c);
    // Being within any edge's margin is enough to deny "surely inside".
    if (!(s.cross > s.margin)) return false;
  }
  return true;
}

}  // namespace kest::spatial
