/*
 * Tests the geo point and shape queries against brute-force answers computed in the test itself.
 * Each store is built, serialized and reloaded through the two load helpers, so the queries run on
 * the loaded form. Point queries are compared with per-point haversine and coordinate checks, and
 * shape_matches is compared with a ShapeMatcher applied shape by shape. For a document with
 * several shapes, Disjoint needs none of them to meet the query, Within and CoveredBy need every
 * shape to hit, and the other relations need one. Expected results list ascending document ids,
 * each once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "query/geo/geo_queries.h"

namespace kest::query {
namespace {

using spatial::GeoPoint;
using spatial::Geometry;
using R = spatial::ShapeRelation;

// Both the to_bytes and from_bytes results are dereferenced directly, so the test assumes the
// round trip succeeds; num_docs is passed through to to_bytes.
spatial::GeoPointStore load_points(const spatial::GeoPointStore& building, uint32_t num_docs) {
  return *spatial::GeoPointStore::from_bytes(*building.to_bytes(num_docs));
}

// The same round trip, for shape stores.
spatial::GeoShapeStore load_shapes(const spatial::GeoShapeStore& building, uint32_t num_docs) {
  return *spatial::GeoShapeStore::from_bytes(*building.to_bytes(num_docs));
}

// advance(target) returns the first listed doc at or after target, and stays put when already
// there. Past the last doc, next keeps returning kNoMoreDocs, and the score is a constant 1.
TEST(GeoScorer, WalksItsList) {
  GeoScorer s({3, 7, 9});
  EXPECT_EQ(s.doc_id(), 3u);
  EXPECT_EQ(s.advance(4), 7u);
  EXPECT_EQ(s.advance(7), 7u);
  EXPECT_EQ(s.next(), 9u);
  EXPECT_EQ(s.next(), kNoMoreDocs);
  EXPECT_EQ(s.next(), kNoMoreDocs);
  EXPECT_EQ(s.score(), 1.0f);
}

TEST(GeoPointQueries, EdgeCases) {
  spatial::GeoPointStore b;
  b.append(0, 0, -10);
  b.append(1, 10, 10);
  b.append(2, 5, 11);
  // Docs 3 and 4 lie 0.1 degree apart across the antimeridian; doc 4 also has a second, distant
  // point.
  b.append(3, 0, 179.95);
  b.append(4, 0, -179.95);
  b.append(4, 50, 50);
  b.append(5, 0, 200);  // kept as written; the haversine reads it as -160
  const spatial::GeoPointStore s = load_points(b, 6);
  // The box spans latitude 0 to 10 and longitude -10 to 10. Docs 0 and 1 sit on its corners and
  // match, so edges count as inside; doc 2, at longitude 11, is out.
  EXPECT_EQ(bbox_matches(s, {10, -10}, {0, 10}), (std::vector<DocId>{0, 1}));
  // A box whose left longitude exceeds its right one is not read as wrapping across the
  // antimeridian: it matches nothing, not even docs 3 and 4.
  EXPECT_EQ(bbox_matches(s, {10, 170}, {-10, -170}), std::vector<DocId>{});
  // Likewise, a box whose top latitude is below its bottom matches nothing.
  EXPECT_EQ(bbox_matches(s, {0, -10}, {10, 10}), std::vector<DocId>{});
  // Distance is measured across the antimeridian: 0.1 degree of longitude on the equator is about
  // 11.12 km, within 20.
  EXPECT_EQ(distance_matches(s, {0, 179.95}, 20), (std::vector<DocId>{3, 4}));
  // A negative radius matches nothing, not even doc 3, which sits exactly at the centre.
  EXPECT_EQ(distance_matches(s, {0, 179.95}, -1), std::vector<DocId>{});
  // Radius 0 still keeps a point exactly at the centre, here doc 4's first point.
  EXPECT_EQ(distance_matches(s, {0, -179.95}, 0), (std::vector<DocId>{4}));
  EXPECT_NEAR(haversine_km({0, 179.95}, {0, -179.95}), 11.12, 0.01);
  EXPECT_EQ(distance_matches(s, {0, -160}, 1), (std::vector<DocId>{5}));
  // The box compares the stored longitude 200 as written, so doc 5 misses a box around -160,
  // although the distance query above finds it.
  EXPECT_EQ(bbox_matches(s, {1, -161}, {-1, -159}), std::vector<DocId>{});
}

TEST(GeoPointQueries, EqualBruteForceOverRandomPoints) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
    std::uniform_int_distribution<int> per_doc(0, 3);
    spatial::GeoPointStore b;
    std::vector<std::pair<DocId, GeoPoint>> all;
    const uint32_t n = 3000;
    for (DocId d = 0; d < n; ++d) {
      // Each document gets 0 to 3 points, so some have none and can never match.
      for (int k = per_doc(rng); k > 0; --k) {
        // Some points near the antimeridian and the poles.
        GeoPoint p{lat(rng), lon(rng)};
        // Every seventh document is pushed next to the antimeridian. p.lon / 1e4 lies within 0.018
        // of zero, so a longitude of 100 becomes 179.91 and -100 becomes -179.91.
        if (d % 7 == 0) p.lon = p.lon > 0 ? 179.9 + p.lon / 1e4 : -179.9 + p.lon / 1e4;
        // Every eleventh document moves to latitude 89.5 or -89.5.
        if (d % 11 == 0) p.lat = p.lat > 0 ? 89.5 : -89.5;
        b.append(d, p.lat, p.lon);
        all.emplace_back(d, p);
      }
    }
    const spatial::GeoPointStore s = load_points(b, n);
    for (int q = 0; q < 40; ++q) {
      // Every third query centre sits at longitude 179.99, so its circle can reach across the
      // antimeridian.
      const GeoPoint c{lat(rng), q % 3 == 0 ? 179.99 : lon(rng)};
      const double km = std::uniform_real_distribution<double>(0, 3000)(rng);
      std::vector<DocId> want;
      for (const auto& [d, p] : all) {
        // all is filled in document order, so comparing against want.back() lists a document with
        // several points only once.
        if (haversine_km(p, c) <= km && (want.empty() || want.back() != d)) want.push_back(d);
      }
      EXPECT_EQ(distance_matches(s, c, km), want);

      const GeoPoint a{lat(rng), lon(rng)}, z{lat(rng), lon(rng)};
      // Taking the max and min of two random corners gives a box whose top is at least its bottom
      // and whose left is at most its right.
      const GeoPoint tl{std::max(a.lat, z.lat), std::min(a.lon, z.lon)};
      const GeoPoint br{std::min(a.lat, z.lat), std::max(a.lon, z.lon)};
      want.clear();
      for (const auto& [d, p] : all) {
        if (p.lat <= tl.lat && p.lat >= br.lat && p.lon >= tl.lon && p.lon <= br.lon &&
            (want.empty() || want.back() != d)) {
          want.push_back(d);
        }
      }
      EXPECT_EQ(bbox_matches(s, tl, br), want);
    }
  }
}

// Dense clusters put whole R-tree nodes inside a distance, where the node's
// bound decides for all its points: the answer must equal the per-point test
// at every radius, also across the antimeridian, near the poles and with
// longitudes outside [-180, 180].
TEST(GeoPointQueries, WholeNodesInsideEqualThePerPointTest) {
  std::mt19937_64 rng(9);
  // The centres sit on the equator, on both sides of the antimeridian, near both poles, and
  // exactly at longitude 180 and -180.
  const std::vector<GeoPoint> centres = {{0, 0},      {0, 179.97},  {-30, -179.99}, {88.7, 40},
                                         {-89.6, -120}, {60, 100}, {45, 180},     {-45, -180}};
  std::normal_distribution<double> jitter(0, 1);
  for (bool wild_longitude : {false, true}) {
    spatial::GeoPointStore b;
    std::vector<GeoPoint> all;
    for (DocId d = 0; d < 6000; ++d) {
      const GeoPoint c = centres[d % centres.size()];
      // A third of the points spread only 0.02 degrees, dense enough to fill whole nodes; the rest
      // spread 0.6.
      const double spread = d % 3 == 0 ? 0.02 : 0.6;
      // Latitude is clamped to [-90, 90], and the next two lines bring longitude back into [-180,
      // 180] by one turn.
      GeoPoint p{std::clamp(c.lat + spread * jitter(rng), -90.0, 90.0), c.lon + spread * jitter(rng)};
      if (p.lon > 180.0) p.lon -= 360.0;
      if (p.lon < -180.0) p.lon += 360.0;
      // In the second pass, doc 77 is stored at longitude 200, outside that range.
      if (wild_longitude && d == 77) p.lon = 200;
      b.append(d, p.lat, p.lon);
      all.push_back(p);
    }
    const spatial::GeoPointStore s = load_points(b, 6000);
    for (const GeoPoint& c : centres) {
      for (double km : {0.0, 0.5, 3.0, 20.0, 70.0, 300.0, 2500.0}) {
        std::vector<DocId> want;
        std::vector<uint32_t> kept_one_by_one;
        const PointFilter filter = PointFilter::distance(s, c, km);
        for (DocId d = 0; d < all.size(); ++d) {
          if (haversine_km(all[d], c) <= km) want.push_back(d);
          if (filter.keep(all[d].lat, all[d].lon)) kept_one_by_one.push_back(d);
        }
        EXPECT_EQ(distance_matches(s, c, km), want) << c.lat << " " << c.lon << " " << km;
        std::vector<uint32_t> kept = kept_points(s, filter);
        // The list is sorted because only the set of kept points is compared. Each document holds
        // one point, appended in order, so the one-by-one list is ascending by d.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, kept_one_by_one);
        // Boxes around the clusters: whole nodes inside, and the rest.
        const double w = km / 100.0;
        // The box half-width is km / 100 degrees, e.g. 25 degrees at 2500 km. Boxes around centres
        // at 179.97 or 180 therefore reach past longitude 180 and are checked on raw longitudes.
        const GeoPoint tl{c.lat + w, c.lon - w}, br{c.lat - w, c.lon + w};
        want.clear();
        for (DocId d = 0; d < all.size(); ++d) {
          const GeoPoint p = all[d];
          if (p.lat <= tl.lat && p.lat >= br.lat && p.lon >= tl.lon && p.lon <= br.lon) {
            want.push_back(d);
          }
        }
        EXPECT_EQ(bbox_matches(s, tl, br), want);
      }
    }
  }
}

// A 4 by 4 square at the origin: one closed outer ring, no holes.
const Geometry kSquare = spatial::Polygon{{{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}}, {}};
// A U shape: the square minus a notch open at the top, between x = 1 and 3, above y = 1.
const Geometry kU = spatial::Polygon{
    {{{0, 0}, {4, 0}, {4, 4}, {3, 4}, {3, 1}, {1, 1}, {1, 4}, {0, 4}, {0, 0}}}, {}};

TEST(GeoShapeQuery, RelationsOverAStore) {
  spatial::GeoShapeStore b;
  b.add(0, spatial::Rect{{1.5, 0.2}, {2, 0.8}});  // inside the square and the U
  b.add(1, spatial::LineString{{{0.5, 3}, {3.5, 3}}});                // through the U's notch
  b.add(2, spatial::Point{{1, 1}});                                   // inside
  // Doc 2 has one point inside and one outside, so it intersects the square but is not within it.
  b.add(2, spatial::Point{{9, 9}});                                   // outside
  b.add(3, spatial::Point{{20, 20}});                                 // far away
  b.add(4, spatial::MultiPoint{});                                    // empty
  b.add(5, spatial::Rect{{-1, -1}, {5, 5}});                          // holds the square
  b.add(6, spatial::Polygon{{{{-1, -1}, {5, -1}, {5, 5}, {-1, 5}, {-1, -1}}}, {}});  // the same
  const spatial::GeoShapeStore s = load_shapes(b, 7);
  // Within needs every shape of a document inside. The line at y = 3 lies inside the square, while
  // doc 2's point at (9, 9) keeps it out.
  EXPECT_EQ(shape_matches(s, kSquare, R::Within), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(shape_matches(s, kSquare, R::Intersects), (std::vector<DocId>{0, 1, 2, 5, 6}));
  // Only doc 3 matches: doc 2 has a point inside, and doc 4, with no coordinates, is left out.
  EXPECT_EQ(shape_matches(s, kSquare, R::Disjoint), (std::vector<DocId>{3}));
  // The line's box corners all lie in the U, but the line leaves it.
  EXPECT_EQ(shape_matches(s, kU, R::Within), (std::vector<DocId>{0}));
  // Doc 2 stays out of CoveredBy as well, because of its point at (9, 9).
  EXPECT_EQ(shape_matches(s, kU, R::CoveredBy), (std::vector<DocId>{0}));
  // However the stored shape was written, the answer is the same.
  EXPECT_EQ(shape_matches(s, kSquare, R::Contains), (std::vector<DocId>{5, 6}));
  // Docs 5 and 6 hold the square strictly inside, so Covers and Contains agree for them.
  EXPECT_EQ(shape_matches(s, kSquare, R::Covers), (std::vector<DocId>{5, 6}));
  // A query on the stored rectangle's edge is covered, not contained.
  const Geometry edge = spatial::LineString{{{-1, 0}, {-1, 2}}};
  EXPECT_EQ(shape_matches(s, edge, R::Covers), (std::vector<DocId>{5, 6}));
  // Contains needs the interiors to meet, and a line along the rectangle's edge has no point in
  // its interior.
  EXPECT_EQ(shape_matches(s, edge, R::Contains), std::vector<DocId>{});
}

// A rectangle query covers every box inside it, but a shape along its edge is
// not within it: the interiors must meet.
TEST(GeoShapeQuery, RectangleQueryAndShapesOnItsEdge) {
  spatial::GeoShapeStore b;
  // This line lies along the square's left edge: it is covered by the square but never enters its
  // interior.
  b.add(0, spatial::LineString{{{0, 0}, {0, 2}}});
  b.add(1, spatial::Point{{4, 1}});
  b.add(2, spatial::LineString{{{0, 0}, {2, 2}}});
  const spatial::GeoShapeStore s = load_shapes(b, 3);
  // Only the diagonal from (0, 0) to (2, 2) passes through the interior.
  EXPECT_EQ(shape_matches(s, kSquare, R::Within), (std::vector<DocId>{2}));
  EXPECT_EQ(shape_matches(s, kSquare, R::CoveredBy), (std::vector<DocId>{0, 1, 2}));
  EXPECT_EQ(shape_matches(s, Geometry(spatial::Rect{{0, 0}, {4, 4}}), R::Within),
            (std::vector<DocId>{2}));
}

// The R-tree, the box prefilters and every shortcut leave the answer of the
// exact test unchanged: random small polygons against convex, concave and
// rectangular queries, single- and multi-valued.
TEST(GeoShapeQuery, ShortcutsEqualTheExactTestEverywhere) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> pos(-6, 6), size(0.01, 2.5);
  spatial::GeoShapeStore b;
  std::vector<std::pair<DocId, Geometry>> all;
  for (DocId d = 0; d < 400; ++d) {
    for (int k = (d % 3 == 0) ? 2 : 1; k > 0; --k) {
      const double x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      // By d % 4, the shape is a rectangle, a diagonal line, or a right triangle with its right
      // angle at (x, y).
      Geometry g = d % 4 == 0 ? Geometry(spatial::Rect{{x, y}, {x + w, y + h}})
                 : d % 4 == 1 ? Geometry(spatial::LineString{{{x, y}, {x + w, y + h}}})
                              : Geometry(spatial::Polygon{{{{x, y}, {x + w, y}, {x, y + h}, {x, y}}}, {}});
      // Collections and points.
      if (d % 13 == 5) {
        // When d % 13 is 5, 7 or 9, the shape is replaced by a point-and-line collection, a
        // two-point collection, or a single point.
        g = spatial::GeometryCollection{
            {spatial::Point{{x, y}}, spatial::LineString{{{x, y + h}, {x + w, y}}}}};
      } else if (d % 13 == 7) {
        g = spatial::GeometryCollection{{spatial::Point{{x, y}}, spatial::Point{{x + w, y}}}};
      } else if (d % 13 == 9) {
        g = spatial::Point{{x, y}};
      }
      b.add(d, g);
      all.emplace_back(d, std::move(g));
    }
  }
  const spatial::GeoShapeStore s = load_shapes(b, 400);
  const Geometry queries[] = {
      kSquare, kU, Geometry(spatial::Rect{{-3, -2}, {1, 5}}),
      spatial::Polygon{{{{-4, -4}, {3, -5}, {5, 2}, {-1, 4}, {-4, -4}}}, {}},
      // A thin diagonal band: it holds rectangles' lower-left and upper-right
      // corners but not the other two.
      spatial::Polygon{
          {{{-5, -5}, {-4.6, -5}, {5, 4.6}, {5, 5}, {4.6, 5}, {-5, -4.6}, {-5, -5}}}, {}}};
  for (const Geometry& q : queries) {
    // One matcher per query gives the per-shape reference answer for every relation.
    spatial::ShapeMatcher m(q);
    for (R r : {R::Intersects, R::Within, R::CoveredBy, R::Disjoint, R::Contains, R::Covers}) {
      std::vector<DocId> want;
      for (DocId d = 0; d < 400; ++d) {
        size_t shapes = 0, hits = 0;
        for (const auto& [doc, g] : all) {
          if (doc != d) continue;
          ++shapes;
          // For Disjoint, hits counts the shapes that meet the query, and a document matches only
          // if none does.
          const bool meets = m.test(R::Intersects, g);
          hits += r == R::Disjoint ? (meets ? 1u : 0u) : (m.test(r, g) ? 1u : 0u);
        }
        // Within and CoveredBy need every shape of the document to hit; Intersects, Contains and
        // Covers need just one.
        const bool match = r == R::Disjoint                          ? hits == 0
                           : (r == R::Within || r == R::CoveredBy) ? hits == shapes
                                                                    : hits > 0;
        // Documents with no shapes never match, whatever the relation.
        if (shapes > 0 && match) want.push_back(d);
      }
      // On failure, the message gives the relation's enum value and the query's index in queries.
      EXPECT_EQ(shape_matches(s, q, r), want) << static_cast<int>(r) << " query " << (&q - queries);
    }
  }
}


// Enough shapes for whole R-tree nodes to fall inside a query or beyond one
// of its edges, and shapes whose coordinates the query's edges separate:
// polygons with holes, multipolygons, degenerate lines, empty shapes,
// multi-valued documents and coordinates past the antimeridian (never
// wrapped) give the exact test's answer.
TEST(GeoShapeQuery, WholeNodesAndSeparatedShapesEqualTheExactTest) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> pos(-12, 12), size(0.05, 1.5), unit(0, 1);
  spatial::GeoShapeStore b;
  std::vector<std::pair<DocId, Geometry>> all;
  const uint32_t docs = 3000;
  for (DocId d = 0; d < docs; ++d) {
    for (int k = (d % 5 == 0) ? 2 : 1; k > 0; --k) {
      double x = pos(rng);
      const double y = pos(rng), w = size(rng), h = size(rng);
      // Every ninth document starts at an x between 178 and 182, some past 180, and is not
      // wrapped.
      if (d % 9 == 0) x = 178 + unit(rng) * 4;  // around x = 180
      const spatial::LineString ring{{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}}};
      // The hole is the middle half of the ring, wound in the opposite direction.
      const spatial::LineString hole{{{x + w * 0.25, y + h * 0.25},
                                      {x + w * 0.25, y + h * 0.75},
                                      {x + w * 0.75, y + h * 0.75},
                                      {x + w * 0.75, y + h * 0.25},
                                      {x + w * 0.25, y + h * 0.25}}};
      Geometry g;
      // d % 8 picks the kind: holed polygon, two-part multipolygon, line with a repeated first
      // point, multipoint, point or empty multipoint, rectangle, collection, or a concave dart.
      switch (d % 8) {
        case 0: g = spatial::Polygon{ring, {hole}}; break;
        case 1:
          g = spatial::MultiPolygon{{spatial::Polygon{ring, {}},
                                     spatial::Polygon{{{{x + 2, y}, {x + 2 + w, y}, {x + 2, y + h},
                                                        {x + 2, y}}},
                                                      {}}}};
          break;
        case 2: g = spatial::LineString{{{x, y}, {x, y}, {x + w, y + h}}}; break;  // a repeat
        case 3: g = spatial::MultiPoint{{spatial::Point{{x, y}}, spatial::Point{{x + w, y + h}}}}; break;
        // When d % 16 == 4 (half of this case), both of the document's shapes are empty
        // MultiPoints.
        case 4: g = d % 16 == 4 ? Geometry(spatial::MultiPoint{}) : Geometry(spatial::Point{{x, y}}); break;
        case 5: g = spatial::Rect{{x, y}, {x + w, y + h}}; break;
        case 6:
          // The collection's line runs from the ring's corner out to (x + 3w, y - h), beyond the
          // polygon.
          g = spatial::GeometryCollection{
              {spatial::Polygon{ring, {}}, spatial::LineString{{{x, y}, {x + 3 * w, y - h}}}}};
          break;
        default: g = spatial::Polygon{{{{x, y}, {x + w, y + h * 0.5}, {x, y + h}, {x + w * 0.3, y + h * 0.5}, {x, y}}}, {}}; break;
      }
      b.add(d, g);
      all.emplace_back(d, std::move(g));
    }
  }
  const spatial::GeoShapeStore s = load_shapes(b, docs);
  const Geometry queries[] = {
      spatial::Polygon{{{{-11, -10}, {10, -11.5}, {11, 9}, {-9, 11}, {-11, -10}}}, {}},
      Geometry(spatial::Rect{{-8, -3}, {9, 6}}),
      spatial::Polygon{{{{-2, -2}, {2.5, -1.5}, {2, 2}, {-1.5, 2.2}, {-2, -2}}}, {}},
      spatial::Polygon{{{{177, -10}, {183, -10}, {183, 10}, {177, 10}, {177, -10}}}, {}},
      kU};
  for (const Geometry& q : queries) {
    spatial::ShapeMatcher m(q);
    for (R r : {R::Intersects, R::Within, R::CoveredBy, R::Disjoint}) {
      std::vector<DocId> want;
      // at walks through all once, in step with d, because all is ordered by document.
      size_t at = 0;
      for (DocId d = 0; d < docs; ++d) {
        size_t shapes = 0, hits = 0;
        for (; at < all.size() && all[at].first == d; ++at) {
          ++shapes;
          const bool meets = m.test(R::Intersects, all[at].second);
          hits += r == R::Disjoint ? (meets ? 1u : 0u) : (m.test(r, all[at].second) ? 1u : 0u);
        }
        const bool match = r == R::Disjoint                          ? hits == 0
                           : (r == R::Within || r == R::CoveredBy) ? hits == shapes
                                                                    : hits > 0;
        // Disjoint leaves out documents whose shapes have no coordinates.
        const bool empty = d % 16 == 4;
        if (shapes > 0 && match && !(r == R::Disjoint && empty)) want.push_back(d);
      }
      EXPECT_EQ(shape_matches(s, q, r), want) << static_cast<int>(r) << " query " << (&q - queries);
    }
  }
}

}  // namespace
}  // namespace kest::query
