/*
 * Tests how geo values are read from JSON. They cover GeoPoint::from_json's string, array and
 * object forms, parse_geojson for each geometry type, and the cap on collection nesting. They also
 * check first_foreign_member's report of members a type does not read, and the predicates
 * is_rectangle, is_convex_area and bounding_rect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "spatial/geo_point.h"
#include "spatial/geojson.h"

namespace kest::spatial {
namespace {

// Every test input is valid JSON, so the parse result is dereferenced directly.
json::Value parse(const char* text) { return *json::parse(text); }

TEST(GeoPointFromJson, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    const char* json;
    std::optional<GeoPoint> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A string is "lat,lon", with surrounding spaces trimmed, non-ASCII spaces included. An array is
  // [lon, lat] of numbers. An object needs numeric lat and lon and ignores other members. NaN, hex
  // and a third value are refused, while infinity and out-of-range numbers such as 95,200 are
  // accepted.
  const Case cases[] = {
      {R"("41.12,-71.34")", GeoPoint{41.12, -71.34}},
      {R"(" 41.12 , -71.34 ")", GeoPoint{41.12, -71.34}},
      {"\"\\u00a041.12,-71.34\\u3000\"", GeoPoint{41.12, -71.34}},
      {R"("41.12,-71.34,5")", std::nullopt},
      {R"("41.12")", std::nullopt},
      {R"("u0,1")", std::nullopt},
      {R"(".5,5.")", GeoPoint{0.5, 5.0}},
      {R"(".,5")", std::nullopt},
      {R"("1e2,-2E-1")", GeoPoint{100, -0.2}},
      {R"("1e,2")", std::nullopt},
      {R"("nan,0")", std::nullopt},
      {R"("0,NaN")", std::nullopt},
      {R"("inf,0")", GeoPoint{inf, 0}},
      {R"("-Infinity,0")", GeoPoint{-inf, 0}},
      {R"("95,200")", GeoPoint{95, 200}},
      {R"("0x10,1")", std::nullopt},
      {"[-71.34, 41.12]", GeoPoint{41.12, -71.34}},
      {"[-71, 41]", GeoPoint{41, -71}},
      {"[-71.34, 41.12, 10]", std::nullopt},
      {R"(["-71.34", "41.12"])", std::nullopt},
      {R"({"lat": 41.12, "lon": -71.34, "name": "x"})", GeoPoint{41.12, -71.34}},
      {R"({"lat": "41.12", "lon": -71.34})", std::nullopt},
      {R"({"lat": 41.12})", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeoPoint::from_json(parse(c.json)), c.want) << c.json;
  }
}

TEST(ParseGeojson, ReadsEachKind) {
  // A third coordinate is dropped, and "point" is accepted where "POINT" is not.
  EXPECT_EQ(parse_geojson(parse(R"({"type": "point", "coordinates": [1, 2, 3]})")),
            Geometry(Point{{1, 2}}));
  EXPECT_EQ(parse_geojson(parse(R"({"type": "POINT", "coordinates": [1, 2]})")), std::nullopt);
  EXPECT_EQ(parse_geojson(parse(R"({"type": "lineString", "coordinates": []})")), std::nullopt);
  EXPECT_EQ(parse_geojson(parse(R"({"type": "Point", "coordinates": [1]})")), std::nullopt);
  // An open ring is closed by repeating its first point, and an already closed three-point ring is
  // kept as is.
  EXPECT_EQ(parse_geojson(parse(R"({"type": "Polygon", "coordinates": [[[0,0],[1,0],[1,1],[0,1]]]})")),
            Geometry(Polygon{{{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}, {}}));
  EXPECT_EQ(parse_geojson(parse(R"({"type": "Polygon", "coordinates": [[[0,0],[1,0],[0,0]]]})")),
            Geometry(Polygon{{{{0, 0}, {1, 0}, {0, 0}}}, {}}));
  EXPECT_EQ(parse_geojson(parse(R"({"type": "Polygon", "coordinates": []})")), std::nullopt);
  // The corners (10, 0) and (0, 10) become a Rect from (0, 0) to (10, 10).
  EXPECT_EQ(parse_geojson(parse(R"({"type": "Envelope", "coordinates": [[10, 0], [0, 10]]})")),
            Geometry(Rect{{0, 0}, {10, 10}}));
  EXPECT_EQ(parse_geojson(parse(R"({"type": "MultiPoint", "coordinates": []})")),
            Geometry(MultiPoint{}));
  EXPECT_EQ(parse_geojson(parse(R"({"type": "MultiLineString", "coordinates": [[[0,0],[1,1]]]})")),
            Geometry(MultiLineString{{LineString{{{0, 0}, {1, 1}}}}}));
  // One bad member fails the whole collection, and a MultiPolygon with a non-array member fails as
  // well.
  EXPECT_EQ(parse_geojson(parse(R"({"type": "GeometryCollection", "geometries": [
               {"type": "Point", "coordinates": [1, 2]}, {"type": "Point", "coordinates": [1]}]})")),
            std::nullopt);
  EXPECT_EQ(parse_geojson(parse(R"({"type": "MultiPolygon", "coordinates": [[[[0,0],[1,0],[0,1]]], "x"]})")),
            std::nullopt);
  // Nothing is read without a type, or from a value that is not an object.
  EXPECT_EQ(parse_geojson(parse(R"({"coordinates": [1, 2]})")), std::nullopt);
  EXPECT_EQ(parse_geojson(parse(R"("Point")")), std::nullopt);
}

TEST(ParseGeojson, CapsCollectionNesting) {
  // Wraps one point in depth nested GeometryCollections.
  auto nested = [](size_t depth) {
    std::string text = R"({"type": "Point", "coordinates": [1, 2]})";
    for (size_t i = 0; i < depth; ++i) {
      text = R"({"type": "GeometryCollection", "geometries": [)" + text + "]}";
    }
    return parse_geojson(*json::parse(text));
  };
  // kMaxCollectionDepth wrappers still parse, and one more is refused.
  EXPECT_TRUE(nested(kMaxCollectionDepth).has_value());
  EXPECT_FALSE(nested(kMaxCollectionDepth + 1).has_value());
  // The search for foreign members stops where parsing does.
  auto foreign = [](size_t depth) {
    std::string text = R"({"type": "Point", "coordinates": [1, 2], "z": 0})";
    for (size_t i = 0; i < depth; ++i) {
      text = R"({"type": "GeometryCollection", "geometries": [)" + text + "]}";
    }
    return first_foreign_member(*json::parse(text));
  };
  ASSERT_TRUE(foreign(kMaxCollectionDepth).has_value());
  // At the allowed depth, the point's unread member "z" is found.
  EXPECT_EQ(foreign(kMaxCollectionDepth)->member, "z");
  EXPECT_FALSE(foreign(kMaxCollectionDepth + 1).has_value());
}

// Members a type does not read pass parse_geojson (GeoJSON allows foreign
// members) and are named by first_foreign_member, which queries refuse.
TEST(ParseGeojson, NamesTheFirstForeignMember) {
  struct Case {
    const char* json;
    const char* path;  // nullptr: none
    const char* member;
    const char* expected;
    bool parses = true;
  };
  // expected lists the members a type reads: the coordinate types' members, a collection's, or all
  // three for a type parse_geojson does not know.
  const char* const coordinates = "type, coordinates";
  const char* const geometries = "type, geometries";
  const char* const any = "type, coordinates, geometries";
  // path is empty for the top level and grows like ".geometries[1].geometries[0]" for nested
  // geometries. A near-miss such as "coordinate" still counts as foreign, and a non-string type or
  // a non-object value names nothing.
  const Case cases[] = {
      {R"({"type": "Point", "coordinates": [1, 2]})", nullptr, "", ""},
      {R"({"coordinates": [1, 2], "type": "point"})", nullptr, "", ""},
      {R"({"type": "Point", "coordinates": [1, 2], "coordinate": [3, 4]})", "", "coordinate",
       coordinates},
      {R"({"type": "Point", "geometries": [], "coordinates": [1, 2]})", "", "geometries",
       coordinates},
      {R"({"type": "Polygon", "orientation": "clockwise", "bbox": [0, 0, 1, 1],
           "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]})", "", "orientation", coordinates},
      {R"({"type": "envelope", "coordinates": [[0, 1], [1, 0]], "properties": {}})", "",
       "properties", coordinates},
      {R"({"type": "GeometryCollection", "geometries": [], "coordinates": []})", "",
       "coordinates", geometries},
      {R"({"type": "GeometryCollection", "geometries": [
           {"type": "Point", "coordinates": [1, 2]},
           {"type": "GeometryCollection", "geometries": [
             {"type": "LineString", "coordinates": [[0, 0], [1, 1]], "id": 7}]}]})",
       ".geometries[1].geometries[0]", "id", coordinates},
      // What parse_geojson refuses on its own, no type it knows, is held
      // against the members of every type: a misspelt "type" is named.
      {R"({"type": "Circle", "coordinates": [1, 2], "radius": 5})", "", "radius", any, false},
      {R"({"coordinates": [1, 2], "radius": 5})", "", "radius", any, false},
      {R"({"typ": "Point", "coordinates": [1, 2]})", "", "typ", any, false},
      {R"({"type": 5, "geometries": []})", nullptr, "", "", false},
      {R"([1, 2])", nullptr, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = parse(c.json);
    const std::optional<ForeignMember> found = first_foreign_member(value);
    if (c.path == nullptr) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, c.path);
    EXPECT_EQ(found->member, c.member);
    EXPECT_EQ(found->expected, c.expected);
    // A document's geometry keeps reading: the member is passed over.
    EXPECT_EQ(parse_geojson(value).has_value(), c.parses);
  }
}

TEST(GeometryShapes, RectangleAndConvexity) {
  const Geometry square = Polygon{{{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}}, {}};
  const Geometry u_shape = Polygon{
      {{{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}, {0, 0}}}, {}};
  // The star's ring crosses itself, so it is not a convex area.
  const Geometry star = Polygon{
      {{{0, 0}, {2, 4}, {4, 0}, {-1, 3}, {5, 3}, {0, 0}}}, {}};
  EXPECT_TRUE(is_rectangle(square));
  EXPECT_TRUE(is_rectangle(Geometry(Rect{{0, 0}, {1, 1}})));
  EXPECT_FALSE(is_rectangle(u_shape));
  EXPECT_TRUE(is_convex_area(square));
  EXPECT_FALSE(is_convex_area(u_shape));
  EXPECT_FALSE(is_convex_area(star));
  // A line encloses no area, so it is not a convex area.
  EXPECT_FALSE(is_convex_area(Geometry(LineString{{{0, 0}, {1, 1}}})));
  // The empty MultiPoint adds nothing, so the collection's bounding rect is the point itself; on
  // its own, an empty MultiPoint has no bounding rect.
  EXPECT_EQ(bounding_rect(Geometry(GeometryCollection{{Point{{1, 2}}, MultiPoint{}}})),
            (Rect{{1, 2}, {1, 2}}));
  EXPECT_EQ(bounding_rect(Geometry(MultiPoint{})), std::nullopt);
}

}  // namespace
}  // namespace kest::spatial
