#pragma once

// The value one document has under one sort key, its order, its JSON form and
// the reading of a search_after cursor.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kest::exec {

struct SortField;

// The document has no value for the key.
struct MissingValue {
  bool operator==(const MissingValue&) const = default;
};

// Where a document lives: the key of "_doc", ordered by segment id, then by
// document number. Kept as a pair, so that no segment or document count can
// make two addresses collide or misorder.
struct DocAddress {
  uint64_t segment = 0;
  uint32_t doc = 0;
  auto operator<=>(const DocAddress&) const = default;
};

// Exactly one of, in tag order: F32 (the _score key), Doc (the _doc key),
// F64, I64, Str, Bool, Missing.
struct SortValue {
  enum class Kind : uint8_t { F32, Doc, F64, I64, Str, Bool, Missing };

  std::variant<float, DocAddress, double, int64_t, std::string, bool, MissingValue> value{
      MissingValue{}};

  static SortValue f32(float v) { return {decltype(value)(std::in_place_index<0>, v)}; }
  static SortValue doc(uint64_t segment, uint32_t doc) {
    return {decltype(value)(std::in_place_index<1>, DocAddress{segment, doc})};
  }
  static SortValue f64(double v) { return {decltype(value)(std::in_place_index<2>, v)}; }
  static SortValue i64(int64_t v) { return {decltype(value)(std::in_place_index<3>, v)}; }
  static SortValue str(std::string v) {
    return {decltype(value)(std::in_place_index<4>, std::move(v))};
  }
  static SortValue boolean(bool v) { return {decltype(value)(std::in_place_index<5>, v)}; }
  static SortValue missing() { return {}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  bool is_missing() const noexcept { return kind() == Kind::Missing; }

  // F32 and F64 widen to a JSON number (null when not finite), Doc the array
  // [segment id, document number], I64 an integer, Str a string, Bool a
  // boolean, Missing null.
  json::Value to_json() const;

  bool operator==(const SortValue&) const = default;
};

// Less than 0, 0 or greater than 0, as a three-way comparison of a before b
// under the field. A total order, since every sort, heap and merge of hits
// relies on one: Missing sorts last (first with the field's missing_first)
// and a NaN after every number of its kind (NaNs equal), both in either
// direction; values of different kinds are ordered by their kind tag; values
// of one kind numerically (-0.0 equal to 0.0), by address, signed, bytewise
// (shorter first on a common prefix) or false before true. All but Missing
// and NaN are reversed when the field is descending.
int compare(const SortValue& a, const SortValue& b, const SortField& field);

// compare() over parallel lists of values and fields, the first unequal key
// deciding. REQUIRES: both lists have at least fields.size() values.
int compare_keys(std::span<const SortValue> a, std::span<const SortValue> b,
                 std::span<const SortField> fields);

namespace expression {

// The elements of a request's "search_after" array, in order: null is
// Missing, a boolean Bool, a string Str, an integer that fits a signed 64-bit
// value I64, a larger one or any other number F64, an array of two
// non-negative integers (a segment id and a document number below 2^32) the
// Doc address that the _doc key shows. Any other array, and an object, fails
// with InvalidQuery "search_after: cursor values must be a number, string,
// boolean, or null; got {element}".
Result<std::vector<SortValue>> parse_search_after(std::span<const json::Value> elements);

}  // namespace expression

}  // namespace kest::exec
