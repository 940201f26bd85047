/*
 * Tests spatial relations between one query geometry and stored shapes in GEOS. Shapes are
 * converted by to_geos and flattened by split into owned Geom members; ShapeMatcher keeps the
 * query's members and a prepared form of each in Impl, built once in its constructor, while test
 * splits the stored shape again on each call. GEOS objects are made and destroyed through
 * context(), the calling thread's own handle, so a Geom or a matcher has to be destroyed on the
 * thread that built it. Each relation then becomes a quantified loop over member pairs.
 */
#include "spatial/shape_relation.h"

#include <geos_c.h>

#include <variant>
#include <vector>

#include "core/per_thread.h"
#include "spatial/overloaded.h"

namespace kest::spatial {

namespace {

// One GEOS context per thread, made on first use and finished when the
// thread ends. Errors and notices are dropped: every call reports failure
// through its return value, which the callers turn into "no match".
class ThreadContext {
 public:
  ThreadContext() : handle_(GEOS_init_r()) {
    GEOSContext_setNoticeMessageHandler_r(handle_, &ignore, nullptr);
    GEOSContext_setErrorMessageHandler_r(handle_, &ignore, nullptr);
  }
  ~ThreadContext() { GEOS_finish_r(handle_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GEOSContextHandle_t get() const { return handle_; }

 private:
  static void ignore(const char*, void*) {}
  GEOSContextHandle_t handle_;
};

PerThread<ThreadContext> g_context;

// Each call returns the calling thread's handle, so a GEOS object is destroyed with whichever
// thread's handle runs its destructor.
GEOSContextHandle_t context() { return g_context.get().get(); }

// An owned GEOS geometry.
class Geom {
 public:
  Geom() = default;
  explicit Geom(GEOSGeometry* g) : g_(g) {}
  // Destroys through the current thread's context, so a Geom has to die on the thread that made
  // it.
  ~Geom() {
    if (g_ != nullptr) GEOSGeom_destroy_r(context(), g_);
  }
  Geom(Geom&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
  // Swapping hands the previous geometry to o, which destroys it when o goes out of scope.
  Geom& operator=(Geom&& o) noexcept {
    std::swap(g_, o.g_);
    return *this;
  }
  GEOSGeometry* get() const { return g_; }
  // Gives up ownership without destroying; used where a GEOS constructor takes ownership, as for
  // polygon shells, holes and collection members.
  GEOSGeometry* release() {
    GEOSGeometry* g = g_;
    g_ = nullptr;
    return g;
  }
  explicit operator bool() const { return g_ != nullptr; }

 private:
  GEOSGeometry* g_ = nullptr;
};

GEOSCoordSequence* sequence(const std::vector<Coord>& coords) {
  GEOSContextHandle_t h = context();
  // Dimension 2: only x and y are set. The sequence belongs to the caller until a GEOS line or
  // ring constructor takes it.
  GEOSCoordSequence* s = GEOSCoordSeq_create_r(h, static_cast<unsigned>(coords.size()), 2);
  if (s == nullptr) return nullptr;
  for (size_t i = 0; i < coords.size(); ++i) {
    GEOSCoordSeq_setXY_r(h, s, static_cast<unsigned>(i), coords[i].x, coords[i].y);
  }
  return s;
}

Geom point(Coord c) { return Geom(GEOSGeom_createPointFromXY_r(context(), c.x, c.y)); }

Geom line(const std::vector<Coord>& coords) {
  // An empty coordinate list becomes GEOS's empty line string instead of a sequence of zero
  // coordinates.
  if (coords.empty()) return Geom(GEOSGeom_createEmptyLineString_r(context()));
  GEOSCoordSequence* s = sequence(coords);
  return s == nullptr ? Geom() : Geom(GEOSGeom_createLineString_r(context(), s));
}

// There is no empty case here; when GEOS refuses the ring (see to_geos), the null result becomes
// an empty Geom, which callers treat as failure.
Geom ring(const std::vector<Coord>& coords) {
  GEOSCoordSequence* s = sequence(coords);
  return s == nullptr ? Geom() : Geom(GEOSGeom_createLinearRing_r(context(), s));
}

Geom polygon(const std::vector<Coord>& exterior, const std::vector<const std::vector<Coord>*>& holes) {
  // An empty exterior yields GEOS's empty polygon, and its holes are not built.
  if (exterior.empty()) return Geom(GEOSGeom_createEmptyPolygon_r(context()));
  Geom shell = ring(exterior);
  if (!shell) return Geom();
  std::vector<Geom> hole_geoms;
  for (const std::vector<Coord>* h : holes) {
    hole_geoms.push_back(ring(*h));
    // On a failed hole, the shell and the holes already built are freed by their Geom destructors.
    if (!hole_geoms.back()) return Geom();
  }
  std::vector<GEOSGeometry*> raw;
  // GEOSGeom_createPolygon_r takes ownership of the shell and holes, so they are released from
  // their wrappers first.
  for (Geom& g : hole_geoms) raw.push_back(g.release());
  GEOSGeometry* p = GEOSGeom_createPolygon_r(context(), shell.release(), raw.data(),
                                             static_cast<unsigned>(raw.size()));
  return Geom(p);
}

Geom polygon(const Polygon& p) {
  std::vector<const std::vector<Coord>*> holes;
  for (const LineString& h : p.holes) holes.push_back(&h.coords);
  return polygon(p.exterior.coords, holes);
}

// type is a GEOS collection type code; each part is released because GEOSGeom_createCollection_r
// takes ownership of its members.
Geom collection(int type, std::vector<Geom> parts) {
  std::vector<GEOSGeometry*> raw;
  for (Geom& g : parts) raw.push_back(g.release());
  return Geom(GEOSGeom_createCollection_r(context(), type, raw.data(),
                                          static_cast<unsigned>(raw.size())));
}

// A non-collection geometry in GEOS; none when GEOS cannot build it (a ring
// of fewer than four coordinates or not closed, a line of one coordinate).
Geom to_geos(const Geometry& g) {
  return std::visit(
      Overloaded{
          [](const Point& p) { return point(p.c); },
          [](const Line& l) { return line({l.start, l.end}); },
          [](const LineString& l) { return line(l.coords); },
          [](const Polygon& p) { return polygon(p); },
          [](const MultiPoint& m) {
            std::vector<Geom> parts;
            for (const Point& p : m.points) {
              parts.push_back(point(p.c));
              // One member GEOS cannot build fails the whole multi geometry; the parts already
              // built are destroyed with the vector.
              if (!parts.back()) return Geom();
            }
            return collection(GEOS_MULTIPOINT, std::move(parts));
          },
          [](const MultiLineString& m) {
            std::vector<Geom> parts;
            for (const LineString& l : m.lines) {
              parts.push_back(line(l.coords));
              if (!parts.back()) return Geom();
            }
            return collection(GEOS_MULTILINESTRING, std::move(parts));
          },
          [](const MultiPolygon& m) {
            std::vector<Geom> parts;
            for (const Polygon& p : m.polygons) {
              parts.push_back(polygon(p));
              if (!parts.back()) return Geom();
            }
            return collection(GEOS_MULTIPOLYGON, std::move(parts));
          },
          [](const GeometryCollection&) { return Geom(); },  // split by the caller
          [](const Rect& r) {
            // A closed five-coordinate ring through the four corners, starting and ending at min,
            // with no holes.
            return polygon({r.min, {r.max.x, r.min.y}, r.max, {r.min.x, r.max.y}, r.min}, {});
          },
          [](const Triangle& t) { return polygon({t.a, t.b, t.c, t.a}, {}); },
      },
      g.v);
}

// The members of g with collections opened (recursively); false when a
// member cannot be built.
bool split(const Geometry& g, std::vector<Geom>& out) {
  // Nested collections are opened recursively; an empty collection adds no members and still
  // succeeds, so an empty query gives a usable matcher with no parts.
  if (const auto* c = std::get_if<GeometryCollection>(&g.v)) {
    for (const Geometry& m : c->members) {
      if (!split(m, out)) return false;
    }
    return true;
  }
  Geom built = to_geos(g);
  if (!built) return false;
  out.push_back(std::move(built));
  return true;
}

// GEOS predicates answer 1 for true, 0 for false and 2 on an exception; only 1 counts, so an error
// reads as no match.
bool yes(char r) { return r == 1; }

}  // namespace

struct ShapeMatcher::Impl {
  // When usable, prepared[k] is the prepared form of parts[k], so the two vectors stay
  // index-aligned.
  std::vector<Geom> parts;
  std::vector<const GEOSPreparedGeometry*> prepared;
  bool usable = false;

  // Runs before the members are destroyed, so each prepared geometry is freed while the geometry
  // it was built from still exists.
  ~Impl() {
    for (const GEOSPreparedGeometry* p : prepared) GEOSPreparedGeom_destroy_r(context(), p);
  }
};

ShapeMatcher::ShapeMatcher(const Geometry& query) : impl_(std::make_unique<Impl>()) {
  impl_->usable = split(query, impl_->parts);
  if (!impl_->usable) return;
  for (const Geom& g : impl_->parts) {
    const GEOSPreparedGeometry* p = GEOSPrepare_r(context(), g.get());
    if (p == nullptr) {
      // Prepared geometries made before the failure stay in prepared and are freed by ~Impl.
      impl_->usable = false;
      return;
    }
    impl_->prepared.push_back(p);
  }
}

ShapeMatcher::~ShapeMatcher() = default;

bool ShapeMatcher::usable() const { return impl_->usable; }

bool ShapeMatcher::test(ShapeRelation relation, const Geometry& stored) {
  if (!impl_->usable) return false;
  std::vector<Geom> s_parts;
  // The stored shape is converted on every call and its members are freed on return; a stored
  // shape GEOS cannot build matches no relation, Disjoint included.
  if (!split(stored, s_parts)) return false;
  GEOSContextHandle_t h = context();
  const std::vector<Geom>& q_parts = impl_->parts;
  const auto& pq = impl_->prepared;

  // With no members on either side no pair exists, so an empty side makes Intersects false and
  // Disjoint true.
  const auto any_pair = [&](auto&& pred) {
    for (const Geom& s : s_parts) {
      for (size_t k = 0; k < q_parts.size(); ++k) {
        if (pred(s.get(), k)) return true;
      }
    }
    return false;
  };
  // Every query member is related to some stored member.
  const auto each_q_by_some_s = [&](auto&& pred) {
    // An empty side fails outright, so an empty query or stored collection never contains, covers
    // or equals anything.
    if (q_parts.empty() || s_parts.empty()) return false;
    for (size_t k = 0; k < q_parts.size(); ++k) {
      bool found = false;
      for (const Geom& s : s_parts) {
        if (pred(s.get(), k)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  // Every stored member is related to some query member.
  const auto each_s_by_some_q = [&](auto&& pred) {
    if (q_parts.empty() || s_parts.empty()) return false;
    for (const Geom& s : s_parts) {
      bool found = false;
      for (size_t k = 0; k < q_parts.size(); ++k) {
        if (pred(s.get(), k)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  // Tests with the query first use its prepared form pq[k]; those with the stored member first
  // call plain GEOS predicates on q_parts[k].
  const auto intersects = [&](GEOSGeometry* s, size_t k) {
    return yes(GEOSPreparedIntersects_r(h, pq[k], s));
  };
  const auto s_covers_q = [&](GEOSGeometry* s, size_t k) {
    return yes(GEOSCovers_r(h, s, q_parts[k].get()));
  };
  const auto q_covers_s = [&](GEOSGeometry* s, size_t k) {
    return yes(GEOSPreparedCovers_r(h, pq[k], s));
  };

  switch (relation) {
    case ShapeRelation::Intersects:
      return any_pair(intersects);
    case ShapeRelation::Disjoint:
      return !any_pair(intersects);
    case ShapeRelation::Within:
      return each_s_by_some_q(
          [&](GEOSGeometry* s, size_t k) { return yes(GEOSPreparedContains_r(h, pq[k], s)); });
    case ShapeRelation::CoveredBy:
      return each_s_by_some_q(q_covers_s);
    case ShapeRelation::Contains:
      return each_q_by_some_s(
          [&](GEOSGeometry* s, size_t k) { return yes(GEOSContains_r(h, s, q_parts[k].get())); });
    case ShapeRelation::Covers:
      return each_q_by_some_s(s_covers_q);
    case ShapeRelation::ContainsProperly:
      return each_q_by_some_s([&](GEOSGeometry* s, size_t k) {
        // The DE-9IM pattern for (s, q): the interiors meet, and q's interior and boundary touch
        // neither the boundary nor the exterior of s, so q lies in the interior of s.
        return yes(GEOSRelatePattern_r(h, s, q_parts[k].get(), "T**FF*FF*"));
      });
    case ShapeRelation::Touches: {
      // Without this pass, shapes that meet nowhere would also pass the interior test below and
      // count as touching.
      if (!any_pair(intersects)) return false;
      // Interiors meet nowhere, pair by pair; a failed test counts as meeting.
      return !any_pair([&](GEOSGeometry* s, size_t k) {
        return GEOSRelatePattern_r(h, s, q_parts[k].get(), "F********") != 1;
      });
    }
    case ShapeRelation::Crosses:
      // Crosses and Overlaps hold when any single member pair does, judged pair by pair rather
      // than for the shapes as wholes.
      return any_pair(
          [&](GEOSGeometry* s, size_t k) { return yes(GEOSCrosses_r(h, s, q_parts[k].get())); });
    case ShapeRelation::Overlaps:
      return any_pair(
          [&](GEOSGeometry* s, size_t k) { return yes(GEOSOverlaps_r(h, s, q_parts[k].get())); });
    case ShapeRelation::Equals:
      // With one member on each side GEOS decides equality directly; otherwise it is mutual cover,
      // each query member covered by some stored member and each stored member by some query
      // member.
      if (s_parts.size() == 1 && q_parts.size() == 1) {
        return yes(GEOSEquals_r(h, s_parts[0].get(), q_parts[0].get()));
      }
      return each_q_by_some_s(s_covers_q) && each_s_by_some_q(q_covers_s);
  }
  // Reached only for a relation value outside the enumerators.
  return false;
}

// True when some query member contains c; a point lying only on a query boundary is not contained,
// while query_covers_point accepts it.
bool ShapeMatcher::query_contains_point(Coord c) {
  if (!impl_->usable) return false;
  Geom p = point(c);
  if (!p) return false;
  for (const GEOSPreparedGeometry* q : impl_->prepared) {
    if (yes(GEOSPreparedContains_r(context(), q, p.get()))) return true;
  }
  return false;
}

bool ShapeMatcher::query_covers_point(Coord c) {
  if (!impl_->usable) return false;
  Geom p = point(c);
  if (!p) return false;
  for (const GEOSPreparedGeometry* q : impl_->prepared) {
    if (yes(GEOSPreparedCovers_r(context(), q, p.get()))) return true;
  }
  return false;
}

}  // namespace kest::spatial
