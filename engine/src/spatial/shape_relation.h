#pragma once

// Exact tests between a query geometry and stored shapes, run in GEOS through
// its reentrant C API. A ShapeMatcher converts and prepares the query once and
// then tests any number of stored shapes; it belongs to the thread that made
// it (each thread has its own GEOS context).
//
// GEOS refuses GeometryCollections in its relate predicates, so both sides
// are split into their members and the relation is decided member by member:
// a collection intersects when any member does, and covers (or contains)
// another geometry when each of that geometry's members is covered (or
// contained) by some member of the collection. Any GEOS failure, such as a
// topology error on an invalid polygon or a ring GEOS cannot build, makes the
// test answer false: the shape does not match.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "spatial/geometry.h"

namespace kest::spatial {

// The relation byte of a geo_shape query; codes are fixed.
enum class ShapeRelation : uint8_t {
  Intersects = 0,
  Within = 1,
  Contains = 2,
  Disjoint = 3,
  Touches = 4,
  Crosses = 5,
  Overlaps = 6,
  Equals = 7,
  Covers = 8,
  CoveredBy = 9,
  ContainsProperly = 10,
};

class ShapeMatcher {
 public:
  explicit ShapeMatcher(const Geometry& query);
  ~ShapeMatcher();
  ShapeMatcher(const ShapeMatcher&) = delete;
  ShapeMatcher& operator=(const ShapeMatcher&) = delete;

  // Whether the query geometry could be built in GEOS; when not, nothing
  // matches.
  bool usable() const;

  // The relation with the stored shape s first (s contains the query for
  // Contains; the query contains s for Within). Disjoint is !intersects.
  bool test(ShapeRelation relation, const Geometry& stored);
  // Whether the query contains (or covers) the point.
  bool query_contains_point(Coord c);
  bool query_covers_point(Coord c);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kest::spatial
