#pragma once

// Planar geometry values: what a geo_shape field stores and a geo_shape query
// asks about. Coordinates are degrees, x = longitude and y = latitude, never
// wrapped. The exact predicates run in GEOS (geos_relate.h); these types only
// carry coordinates and know their bounding rectangles.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kest::spatial {

// GeometryCollections nest; deeper values are refused, so that reading and
// decoding them cannot exhaust the stack.
inline constexpr size_t kMaxCollectionDepth = 64;

struct Coord {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Coord&) const = default;
};

struct Point {
  Coord c;
  bool operator==(const Point&) const = default;
};
struct Line {
  Coord start;
  Coord end;
  bool operator==(const Line&) const = default;
};
struct LineString {
  std::vector<Coord> coords;
  bool operator==(const LineString&) const = default;
};
struct Polygon {
  LineString exterior;
  std::vector<LineString> holes;
  bool operator==(const Polygon&) const = default;
};
struct MultiPoint {
  std::vector<Point> points;
  bool operator==(const MultiPoint&) const = default;
};
struct MultiLineString {
  std::vector<LineString> lines;
  bool operator==(const MultiLineString&) const = default;
};
struct MultiPolygon {
  std::vector<Polygon> polygons;
  bool operator==(const MultiPolygon&) const = default;
};
// Min corner and max corner; build with make_rect.
struct Rect {
  Coord min;
  Coord max;
  bool operator==(const Rect&) const = default;
};
struct Triangle {
  Coord a;
  Coord b;
  Coord c;
  bool operator==(const Triangle&) const = default;
};

class Geometry;
struct GeometryCollection {
  std::vector<Geometry> members;
  bool operator==(const GeometryCollection&) const;
};

class Geometry {
 public:
  using Variant = std::variant<Point, Line, LineString, Polygon, MultiPoint, MultiLineString,
                               MultiPolygon, GeometryCollection, Rect, Triangle>;

  Geometry() = default;
  template <typename T>
  Geometry(T value) : v(std::move(value)) {}  // NOLINT: implicit from every kind

  bool operator==(const Geometry&) const = default;

  Variant v;
};

// Closes every non-empty ring whose first coordinate differs from its last by
// appending the first; nothing else about the rings is checked.
Polygon make_polygon(LineString exterior, std::vector<LineString> holes);
// Orders the corners: min = smaller x and y, max = larger x and y.
Rect make_rect(Coord a, Coord b);

// Why a coordinate of g names no place on the globe (x as the longitude, y
// as the latitude), as off_globe of a point words it for the first such
// coordinate; none when every coordinate does.
std::optional<std::string> off_globe(const Geometry& g);

// The smallest rectangle holding every coordinate; none for a geometry
// without coordinates (an empty MultiPoint, an empty collection, ...).
std::optional<Rect> bounding_rect(const Geometry& g);

// A Rect, or a Polygon without holes whose ring has five coordinates and whose
// first four have exactly two distinct x and two distinct y values (compared
// bit for bit).
bool is_rectangle(const Geometry& g);

// Whether every point of the segment between two points of g stays in g: a
// Point, a Rect, a Triangle, or a Polygon without holes whose ring turns one
// way only. Lines and collections count as not convex.
bool is_convex_area(const Geometry& g);

// A convex query area (a Rect, or a Polygon for which is_convex_area holds)
// answering "is this point well inside" without GEOS. It only ever answers
// yes when the point is inside by a margin that rounding cannot undo; a point
// on or near the edge gets no, and the caller then asks GEOS.
class ConvexArea {
 public:
  // None when g is not a Rect or a convex Polygon.
  static std::optional<ConvexArea> of(const Geometry& g);
  bool surely_inside(Coord c) const;
  // Whether the box from lo to hi lies surely inside: its four corners do.
  bool surely_holds(Coord lo, Coord hi) const;
  // Whether the box from lo to hi lies wholly beyond one edge, so that
  // nothing inside the box meets the area. No when unsure.
  bool surely_apart(Coord lo, Coord hi) const;
  // Whether c lies surely beyond one edge, outside the area.
  bool surely_outside(Coord c) const;
  // Where the coordinates written in g lie, each one a point of g: one
  // surely inside means g meets the area's interior; all surely inside put
  // g in the interior (the area is convex); one surely outside keeps g from
  // being covered by the area; all surely beyond one same edge put g (which
  // lies in the hull of its coordinates) apart from the area.
  struct CoordSides {
    bool any = false;
    bool some_inside = false;
    bool all_inside = true;
    bool some_outside = false;
    bool apart = false;
  };
  CoordSides sides_of(const Geometry& g) const;
  // The same over coordinates listed (shape_codec's encoded_coords). With
  // until_inside, the first coordinate surely inside ends the reading: the
  // answer then says only some_inside (all_inside, some_outside and apart
  // false), all an intersection test needs.
  CoordSides sides_of(std::span<const Coord> coords, bool until_inside = false) const;

  // An edge from a along (ex, ey); length is |ex| + |ey|.
  struct Edge {
    Coord a;
    double ex;
    double ey;
    double length;
  };

 private:
  std::vector<Coord> ring_;  // closed, turning counter-clockwise
  std::vector<Edge> edges_;
};

}  // namespace kest::spatial
