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

namespace kest::search {

struct SortField;

// The document has no value for the key.
struct MissingValue {
  bool operator==(const MissingValue&) const = default;
};

// Exactly one of, in tag order: F32 (the _score key), U64 (the _doc key:
// segment id * 1,000,000,000 + document number), F64, I64, Str, Bool, Missing.
struct SortValue {
  enum class Kind : uint8_t { F32, U64, F64, I64, Str, Bool, Missing };

  std::variant<float, uint64_t, double, int64_t, std::string, bool, MissingValue> value{
      MissingValue{}};

  static SortValue f32(float v) { return {decltype(value)(std::in_place_index<0>, v)}; }
  static SortValue u64(uint64_t v) { return {decltype(value)(std::in_place_index<1>, v)}; }
  static SortValue f64(double v) { return {decltype(value)(std::in_place_index<2>, v)}; }
  static SortValue i64(int64_t v) { return {decltype(value)(std::in_place_index<3>, v)}; }
  static SortValue str(std::string v) {
    return {decltype(value)(std::in_place_index<4>, std::move(v))};
  }
  static SortValue boolean(bool v) { return {decltype(value)(std::in_place_index<5>, v)}; }
  static SortValue missing() { return {}; }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  bool is_missing() const noexcept { return kind() == Kind::Missing; }

  // F32 and F64 widen to a JSON number (null when not finite), U64 and I64
  // are integers, Str a string, Bool a boolean, Missing null.
  json::Value to_json() const;

  bool operator==(const SortValue&) const = default;
};

// Less than 0, 0 or greater than 0, as a three-way comparison of a before b
// under the field. Missing sorts last (first with the field's missing_first)
// in both directions; values of different kinds, and a NaN against any float,
// compare equal, so that such a key never decides; otherwise numeric, unsigned,
// signed, bytewise (shorter first on a common prefix) or false before true,
// reversed when the field is descending. Not a strict weak order once NaN or
// mixed kinds take part: callers break ties by a total key of their own.
int compare(const SortValue& a, const SortValue& b, const SortField& field);

namespace expression {

// The elements of a request's "search_after" array, in order: null is
// Missing, a boolean Bool, a string Str, an integer that fits a signed 64-bit
// value I64, a larger one or any other number F64. An array or object element
// fails with InvalidQuery "search_after: cursor values must be a number,
// string, boolean, or null; got {element}".
Result<std::vector<SortValue>> parse_search_after(std::span<const json::Value> elements);

}  // namespace expression

}  // namespace kest::search
