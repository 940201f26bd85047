#pragma once

// Reading GeoJSON geometry objects into geometry values. Each reader answers
// a value or none; there is no partial result and no element is skipped.
// Type names are matched in their GeoJSON form or all lower case.

#include <optional>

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

}  // namespace kest::spatial
