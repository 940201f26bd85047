#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "mapping/quantization.h"

namespace kest::mapping {

// The kinds of field. The numbers are the type tags stored in segment headers
// and must not change.
enum class FieldKind : uint8_t {
  Text = 0,
  Keyword = 1,
  Integer = 2,
  Long = 3,
  Float = 4,
  Double = 5,
  Boolean = 6,
  Date = 7,
  DenseVector = 8,
  GeoPoint = 9,
  Nested = 10,
  GeoShape = 11,
  TokenCount = 12,
  Ip = 13,
};

inline constexpr uint8_t kFieldKindCount = 14;

// A field's type: its kind and, for dense_vector only, the vector dimension
// count and quantization. Every other kind keeps dims 0 and quantization None,
// so that two types compare equal exactly when they mean the same.
//
// "integer" and "long" are stored alike (signed 64-bit values), and so are
// "float" and "double" (64-bit floats); an integer field only accepts values
// of the signed 32-bit range, which its term and range queries assume, and a
// float field only magnitudes a 32-bit float holds.
struct FieldType {
  FieldKind kind = FieldKind::Text;
  uint64_t dims = 0;
  QuantizationType quantization = QuantizationType::None;

  constexpr FieldType() = default;
  constexpr FieldType(FieldKind k) : kind(k) {}  // NOLINT: implicit by design

  static constexpr FieldType dense_vector(uint64_t dims, QuantizationType quantization) {
    FieldType t(FieldKind::DenseVector);
    t.dims = dims;
    t.quantization = quantization;
    return t;
  }

  // Exact, case-sensitive match against the fourteen mapping names;
  // "dense_vector" gives dims 0 and quantization Int8 for the caller to fill.
  // Any other name: InvalidQuery "unsupported field type: {}".
  static Result<FieldType> from_mapping_name(std::string_view name);

  // The kind stored under a tag byte, or none for an unknown tag.
  static std::optional<FieldKind> kind_from_tag(uint8_t tag);

  uint8_t tag() const { return static_cast<uint8_t>(kind); }
  bool is(FieldKind k) const { return kind == k; }

  // The word used for the type in mapping JSON and in every message.
  std::string_view mapping_name() const;
  // The variant name; a dense_vector adds "{ dims: 3, quantization: Int8 }".
  std::string debug() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;
};

std::string_view kind_mapping_name(FieldKind kind);

}  // namespace kest::mapping
