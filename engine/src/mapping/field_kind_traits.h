#pragma once

// What the rest of the engine needs to know of a field kind, answered in one
// table: whether its values go to a doc-values column, how its values become
// terms, whether its terms carry positions, and where a document's presence
// in the field is recorded. Readers, writers, statistics and queries ask the
// table instead of listing kinds themselves, so that a new kind is described
// once. The switch below has no default: with -Werror=switch, a kind added to
// FieldKind fails to compile until it is described here.

#include "mapping/field_mapping.h"
#include "mapping/field_type.h"

namespace kest::mapping {

// How a field's values become terms of the inverted index.
enum class TermEncoding : uint8_t {
  // Analysed into tokens by the field's analyzer (text).
  Analyzed,
  // The whole value is one term, as written (keyword).
  Verbatim,
  // The address in its canonical text form is one term (ip).
  IpAddress,
  // No terms: matched through its column (numbers, booleans, dates), its
  // own store (vectors, geo) or its children (nested).
  None,
};

// Where a document's presence in a field is recorded; the mapping's options
// (index, norms, doc_values) decide between the alternatives.
enum class PresenceRule : uint8_t {
  // Norms when the field keeps them; else the field-presence component when
  // it is indexed; else nowhere.
  NormsOrExplicit,
  // The column when the field keeps doc values; else the field-presence
  // component when it is indexed; else nowhere.
  ColumnOrExplicit,
  // Always the field-presence component (dense_vector).
  Explicit,
  // The geo-point store.
  GeoPoints,
  // The geo-shape store.
  GeoShapes,
  // Nowhere (nested fields: their children are documents of their own).
  NotRecorded,
};

// What a kind's doc-values column holds, as far as sorting and aggregations
// tell kinds apart.
enum class ColumnValues : uint8_t {
  // No column.
  None,
  // The value as written (keyword).
  Keyword,
  // 64-bit integers: integer, long, date (epoch milliseconds) and
  // token_count.
  Integer,
  // 64-bit floats (float, double).
  Real,
  Boolean,
  // The address as a number (ip): an integer column, but not a quantity.
  IpAddress,
};

struct FieldKindTraits {
  // Values are written to a doc-values column when doc_values is set.
  bool has_column = false;
  TermEncoding term_encoding = TermEncoding::None;
  // Terms carry positions (phrase and span queries read them).
  bool positional = false;
  PresenceRule presence = PresenceRule::NotRecorded;
  ColumnValues column = ColumnValues::None;
};

constexpr FieldKindTraits field_kind_traits(FieldKind kind) {
  using enum ColumnValues;
  switch (kind) {
    case FieldKind::Text:
      return {false, TermEncoding::Analyzed, true, PresenceRule::NormsOrExplicit, None};
    case FieldKind::Keyword:
      return {true, TermEncoding::Verbatim, false, PresenceRule::ColumnOrExplicit, Keyword};
    case FieldKind::Ip:
      return {true, TermEncoding::IpAddress, false, PresenceRule::ColumnOrExplicit, IpAddress};
    case FieldKind::Integer:
    case FieldKind::Long:
    case FieldKind::Date:
    case FieldKind::TokenCount:
      return {true, TermEncoding::None, false, PresenceRule::ColumnOrExplicit, Integer};
    case FieldKind::Float:
    case FieldKind::Double:
      return {true, TermEncoding::None, false, PresenceRule::ColumnOrExplicit, Real};
    case FieldKind::Boolean:
      return {true, TermEncoding::None, false, PresenceRule::ColumnOrExplicit, Boolean};
    case FieldKind::DenseVector:
      return {false, TermEncoding::None, false, PresenceRule::Explicit, None};
    case FieldKind::GeoPoint:
      return {false, TermEncoding::None, false, PresenceRule::GeoPoints, None};
    case FieldKind::GeoShape:
      return {false, TermEncoding::None, false, PresenceRule::GeoShapes, None};
    case FieldKind::Nested:
      return {false, TermEncoding::None, false, PresenceRule::NotRecorded, None};
  }
  return {};
}

// A kind keeps a column exactly when the table says what the column holds.
static_assert([] {
  for (uint8_t i = 0; i < kFieldKindCount; ++i) {
    const FieldKindTraits t = field_kind_traits(static_cast<FieldKind>(i));
    if (t.has_column != (t.column != ColumnValues::None)) return false;
  }
  return true;
}());

// Where a mapped field's presence is actually recorded, its kind's rule
// resolved against its options.
enum class PresenceLocation : uint8_t { Norms, Column, Explicit, GeoPoints, GeoShapes, Nowhere };

constexpr PresenceLocation presence_location(const FieldMapping& field) {
  switch (field_kind_traits(field.field_type.kind).presence) {
    case PresenceRule::NormsOrExplicit:
      if (!field.index) return PresenceLocation::Nowhere;
      return field.norms ? PresenceLocation::Norms : PresenceLocation::Explicit;
    case PresenceRule::ColumnOrExplicit:
      if (field.doc_values) return PresenceLocation::Column;
      return field.index ? PresenceLocation::Explicit : PresenceLocation::Nowhere;
    case PresenceRule::Explicit:
      return PresenceLocation::Explicit;
    case PresenceRule::GeoPoints:
      return PresenceLocation::GeoPoints;
    case PresenceRule::GeoShapes:
      return PresenceLocation::GeoShapes;
    case PresenceRule::NotRecorded:
      return PresenceLocation::Nowhere;
  }
  return PresenceLocation::Nowhere;
}

}  // namespace kest::mapping
