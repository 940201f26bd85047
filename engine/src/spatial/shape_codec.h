#pragma once

// The binary encoding of one shape inside a geo_shape store: a tag byte, then
// the payload, little-endian, coordinates as (x, y) f64 pairs, rings and lines
// as a u32 count and their coordinates.
//
//   0 Point x y                      4 Polygon u32 rings, rings (exterior first)
//   1 MultiPoint u32 n, coords       5 MultiPolygon u32 n, Polygon payloads
//   2 LineString u32 n, coords       6 GeometryCollection u32 n, n x (u32 L, L bytes)
//   3 MultiLineString u32 n, lines   7 Rect min x, min y, max x, max y
//
// A Line is written as a LineString and a Triangle as a one-ring Polygon.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spatial/geometry.h"

namespace kest::spatial {

enum class ShapeTag : uint8_t {
  Point = 0,
  MultiPoint = 1,
  LineString = 2,
  MultiLineString = 3,
  Polygon = 4,
  MultiPolygon = 5,
  GeometryCollection = 6,
  Rect = 7,
};

void serialize_shape(const Geometry& g, std::vector<uint8_t>& out);
std::vector<uint8_t> serialize_shape(const Geometry& g);

// Reads one shape from the start of bytes (later bytes are ignored). None for
// empty input, an unknown tag, a payload past the end, a Polygon without
// rings, or collections nested deeper than kMaxCollectionDepth.
std::optional<Geometry> deserialize_shape(std::span<const uint8_t> bytes);

// The coordinates deserialize_shape(bytes) would hold (a Rect's four
// corners; a ring left open read as closed), appended to `out` without
// building the shape, for every kind but a GeometryCollection. `plain`: the
// shape is one Point, Rect, LineString of two coordinates or more, or
// Polygon whose rings have four or more once closed. False, with `out` in
// any state, for a collection or bytes deserialize_shape refuses.
bool encoded_coords(std::span<const uint8_t> bytes, std::vector<Coord>& out, bool& plain);

}  // namespace kest::spatial
