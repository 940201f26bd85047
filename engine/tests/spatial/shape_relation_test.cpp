/*
 * Runs ShapeMatcher, built once from a query geometry, against stored geometries under each
 * ShapeRelation. The cases show the relation reads from the stored shape toward the query. A large
 * stored rectangle contains the square query, and the stored square is within a larger query
 * rectangle. Further tests cover invalid and unbuildable input and matchers used from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "spatial/shape_relation.h"

namespace kest::spatial {
namespace {

using R = ShapeRelation;

// The square spans 0 to 4 on both axes, so any point with x = 0 and y in [0, 4] lies on its
// boundary.
const Geometry kSquare = Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}}, {}};
// A U: the notch is x in (1, 3), y above 1.
const Geometry kU = Polygon{
    {{{0, 0}, {4, 0}, {4, 4}, {3, 4}, {3, 1}, {1, 1}, {1, 4}, {0, 4}, {0, 0}}}, {}};

TEST(ShapeMatcher, RelationsOfSimpleShapes) {
  struct Case {
    const char* name;
    Geometry query;
    Geometry stored;
    R relation;
    bool want;
  };
  // Point (0, 1) sits on the square's edge: it touches and is covered by the square but is not
  // within it. Rect (0,0)-(4,4) fills the same area as kSquare, so it equals and covers it but
  // does not contain it properly, their boundaries coinciding.
  const Case cases[] = {
      {"point inside intersects", kSquare, Point{{1, 1}}, R::Intersects, true},
      {"point outside disjoint", kSquare, Point{{5, 5}}, R::Disjoint, true},
      {"point inside within", kSquare, Point{{1, 1}}, R::Within, true},
      {"point on edge not within", kSquare, Point{{0, 1}}, R::Within, false},
      {"point on edge coveredby", kSquare, Point{{0, 1}}, R::CoveredBy, true},
      {"point on edge touches", kSquare, Point{{0, 1}}, R::Touches, true},
      {"line across crosses", kSquare, LineString{{{-1, 2}, {5, 2}}}, R::Crosses, true},
      {"line across not within", kSquare, LineString{{{-1, 2}, {5, 2}}}, R::Within, false},
      {"query holds stored: within", Geometry(Rect{{-1, -1}, {5, 5}}), kSquare, R::Within, true},
      {"query inside stored: not within", Geometry(Rect{{1, 1}, {2, 2}}), kSquare, R::Within, false},
      {"rect contains square", kSquare, Rect{{-1, -1}, {5, 5}}, R::Contains, true},
      {"rect covers square", kSquare, Rect{{-1, -1}, {5, 5}}, R::Covers, true},
      {"equal shapes equal", kSquare, Rect{{0, 0}, {4, 4}}, R::Equals, true},
      {"equal shapes cover", kSquare, Rect{{0, 0}, {4, 4}}, R::Covers, true},
      {"equal shapes not contain properly", kSquare, Rect{{0, 0}, {4, 4}}, R::ContainsProperly, false},
      {"contains properly", Geometry(Rect{{1, 1}, {2, 2}}), kSquare, R::ContainsProperly, true},
      {"overlapping squares", Geometry(Rect{{2, 2}, {6, 6}}), kSquare, R::Overlaps, true},
      {"line through the U's notch not within", kU, LineString{{{0.5, 3}, {3.5, 3}}}, R::Within, false},
      {"line in the U's base within", kU, LineString{{{0.5, 0.5}, {3.5, 0.5}}}, R::Within, true},
      // Collections are split member by member.
      {"collection intersects", kSquare,
       GeometryCollection{{Point{{10, 10}}, LineString{{{3, 3}, {5, 5}}}}}, R::Intersects, true},
      {"collection half outside not within", kSquare,
       GeometryCollection{{Point{{10, 10}}, Point{{1, 1}}}}, R::Within, false},
      {"collection inside within", kSquare,
       GeometryCollection{{Point{{2, 2}}, Point{{1, 1}}}}, R::Within, true},
      {"collection query covered", GeometryCollection{{Point{{1, 1}}, Point{{2, 2}}}}, kSquare,
       R::Covers, true},
      {"collection disjoint", kSquare, GeometryCollection{{Point{{10, 10}}}}, R::Disjoint, true},
      // GEOS cannot build a line of one coordinate: no match.
      {"unbuildable stored shape never matches", kSquare, LineString{{{1, 1}}}, R::Intersects,
       false},
  };
  for (const Case& c : cases) {
    // A fresh matcher per case keeps one query's state from reaching the next.
    ShapeMatcher m(c.query);
    EXPECT_EQ(m.test(c.relation, c.stored), c.want) << c.name;
  }
}

TEST(ShapeMatcher, InvalidPolygonsGiveAnAnswerWithoutCrashing) {
  const Geometry bow_tie = Polygon{{{{0, 0}, {2, 2}, {2, 0}, {0, 2}, {0, 0}}}, {}};
  ShapeMatcher m(bow_tie);
  // Only the absence of a crash is checked: the eleven values 0 to 10 are cast to relations and
  // each answer is discarded.
  for (int r = 0; r <= 10; ++r) {
    (void)m.test(static_cast<R>(r), kSquare);
  }
  // A one-coordinate line cannot be built as a query either; the matcher reports itself unusable
  // and answers false.
  ShapeMatcher unusable(LineString{{{1, 1}}});
  EXPECT_FALSE(unusable.usable());
  EXPECT_FALSE(unusable.test(R::Intersects, kSquare));
}

TEST(ShapeMatcher, CornersAndThreads) {
  ShapeMatcher m(kSquare);
  EXPECT_TRUE(m.query_contains_point({1, 1}));
  EXPECT_FALSE(m.query_contains_point({0, 1}));
  EXPECT_TRUE(m.query_covers_point({0, 1}));
  // Each thread works in its own GEOS context.
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (size_t t = 0; t < 4; ++t) {
    // Each thread writes only its own counter ok[t], so the vector needs no lock. (0.5, 0.5) lies
    // in the U's base and must hit every time.
    threads.emplace_back([&, t] {
      ShapeMatcher local(kU);
      for (int i = 0; i < 200; ++i) ok[t] += local.test(R::Intersects, Point{{0.5, 0.5}}) ? 1 : 0;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{200, 200, 200, 200}));
}

}  // namespace
}  // namespace kest::spatial
