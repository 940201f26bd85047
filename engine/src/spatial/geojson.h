#pragma once

// Reading GeoJSON geometry objects into geometry values. Each reader answers
// a value or none; there is no partial result and no element is skipped.
// Type names are matched in their GeoJSON form or all lower case.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "spatial/geometry.h"

namespace kest::spatial {

// Point .. GeometryCollection and Envelope (a Rect from two corners). None
// also for collections nested deeper than kMaxCollectionDepth.
std::optional<Geometry> parse_geojson(const json::Value& value);
// The "coordinates" of a Polygon: rings of positions, exterior first.
std::optional<Polygon> parse_polygon(const json::Value& value);
// The "coordinates" of a LineString.
std::optional<LineString> parse_linestring(const json::Value& value);
// One position: at least two numbers, x (longitude) then y (latitude).
std::optional<Coord> parse_coord(const json::Value& value);

// A member of a geometry object that its type does not read. GeoJSON lets a
// stored geometry carry such foreign members, and parse_geojson passes over
// them; a query's shape refuses them, since each is a value nothing uses (a
// misspelt "coordinate", an "orientation" the rings do not follow).
struct ForeignMember {
  // Where the object stands: empty for the value itself, then one
  // ".geometries[i]" step per collection it lies in.
  std::string path;
  std::string member;
  // The members its type reads: "type, coordinates" or "type, geometries";
  // "type, coordinates, geometries" when it has no type parse_geojson knows.
  std::string_view expected;
};

// The first foreign member in member order, depth first through
// collections; none when there is none. An object without a type
// parse_geojson knows is held against the members of every type; none is
// looked for below kMaxCollectionDepth (parse_geojson refuses those
// itself).
std::optional<ForeignMember> first_foreign_member(const json::Value& value);

}  // namespace kest::spatial
