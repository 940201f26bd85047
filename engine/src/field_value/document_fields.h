#pragma once

// What one document (or one nested child document) contributes to a
// segment: per-field tokens, column values, geo values, vectors and the
// fields whose presence is recorded explicitly. Made by the document walk,
// consumed by the segment builder.

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/token.h"
#include "columnar/column_value.h"
#include "core/ids.h"

namespace kest::spatial {
class Geometry;
}  // namespace kest::spatial

namespace kest::field_value {

struct FieldTokens {
  FieldId field;
  std::vector<analysis::Token> tokens;
};

struct FieldColumnValue {
  FieldId field;
  columnar::ColumnValue value;
};

// Latitude and longitude in degrees.
struct GeoPointValue {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const GeoPointValue&) const = default;
};

struct FieldGeoPoint {
  FieldId field;
  GeoPointValue point;
};

struct FieldGeoShape {
  FieldId field;
  std::shared_ptr<const spatial::Geometry> shape;
};

struct FieldVector {
  FieldId field;
  std::vector<float> values;
};

// Entries stand in the order the walk produces them: the document's own keys
// in key order, then copy_to values in queue order, then multi-field
// readings in field order.
//
// `tokens` holds at most one entry per field, and only entries with tokens
// of fields whose index option is on: a field reached more than once (by
// copy_to, or by a dotted key naming a multi-field sub-field) has its
// entries folded into the first. `present` may repeat an id and is sorted
// only after copy_to; the builder groups presence per field and ignores
// repeats.
//
// Geo values: the geo issue fills `geo_points` and `geo_shapes`; until then
// the mapping refuses geo fields and they stay empty.
struct DocumentFields {
  std::vector<FieldTokens> tokens;
  std::vector<FieldColumnValue> columns;
  std::vector<FieldGeoPoint> geo_points;
  std::vector<FieldGeoShape> geo_shapes;
  std::vector<FieldVector> vectors;
  std::vector<FieldId> present;
};

// One nested child document: its fields and the nested field it came from.
struct NestedChild {
  DocumentFields fields;
  FieldId nested_field;
};

}  // namespace kest::field_value
