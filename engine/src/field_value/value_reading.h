#pragma once

// How one JSON value of a mapped field is read: as none, one or many values,
// and each value converted to the scalar a field type needs. Every failure
// is InvalidValue and names the field's full name in single quotes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "mapping/field_mapping.h"

namespace kest::field_value {

// A value read as none, one or many values.
//   - null: none;
//   - an array: many (its elements), except that for a geo_point field a
//     non-empty array whose first element is a number is one point;
//   - an object: none when valueless, else one;
//   - anything else: one.
struct Reading {
  enum class Count : uint8_t { None, One, Many };
  Count count = Count::None;
  const json::Value* value = nullptr;  // the whole value (One, Many)
};

// The reading of `value` for field `f`. For every type but geo_point an
// array holding an array fails: "field '{}': {} is an array inside an array
// ({} has no reading on a {} field)".
Result<Reading> elements(const mapping::FieldMapping& f, const json::Value& value);

// Calls `visit(element, index)` for each value of a reading: the value for
// One, each element for Many (null elements and empty objects skipped,
// indices counted over all elements). A failure of `visit` on an element of
// Many gets the element suffix (at_element).
template <typename Visit>
Result<void> for_each_value(const Reading& reading, Visit&& visit);

// Null; an array whose elements are all valueless; an object whose members
// are all valueless (the empty array and object included).
bool is_valueless(const json::Value& value);

// The element suffix of a failure of element `index` of `whole`: an
// InvalidValue message ending with ")" has it replaced by
// "; element {} of {})", any other gets " (element {} of {})" appended.
// Other kinds pass unchanged.
KestError at_element(KestError error, size_t index, const json::Value& whole);

// Conversions: a value, none (for null), or "field '{}': {} is not {} ({}
// field)" with the expected kind.
//   text: strings as they are, booleans as "true"/"false", numbers as their
//     compact JSON text;
//   integer: signed 64-bit integers; finite integral floats in
//     [-2^63, 2^63); strings that trim to a signed 64-bit decimal or to a
//     float literal passing the same test; for an integer (not long) field
//     only values in the signed 32-bit range ("is not an integer in
//     [-2147483648, 2147483647]"); for a long field an integer past the
//     64-bit range "is out of range for a long, [...]";
//   float: numbers (finite ones) and strings that trim to a finite float;
//     for a float (not double) field only magnitudes up to the largest
//     32-bit float ("is not a number in the 32-bit float range");
//   boolean: true, false and the exact strings "true" and "false";
//   IP: the text conversion, normalised to the canonical address text.
Result<std::optional<std::string>> text_of(const mapping::FieldMapping& f,
                                           const json::Value& value);
Result<std::optional<int64_t>> integer_of(const mapping::FieldMapping& f,
                                          const json::Value& value);
Result<std::optional<double>> float_of(const mapping::FieldMapping& f, const json::Value& value);
Result<std::optional<bool>> boolean_of(const mapping::FieldMapping& f, const json::Value& value);
Result<std::optional<std::string>> ip_of(const mapping::FieldMapping& f, const json::Value& value);

// "field '{}': {} is not {} ({} field)".
KestError not_a(const mapping::FieldMapping& f, const json::Value& value, std::string_view kind);

template <typename Visit>
Result<void> for_each_value(const Reading& reading, Visit&& visit) {
  if (reading.count == Reading::Count::None) return ok();
  if (reading.count == Reading::Count::One) return visit(*reading.value, size_t{0});
  const json::Array& items = reading.value->get_array();
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value& e = items[i];
    if (e.is_null() || (e.is_object() && e.get_object().empty())) continue;
    Result<void> r = visit(e, i);
    if (!r.has_value()) return at_element(std::move(r).error(), i, *reading.value);
  }
  return ok();
}

}  // namespace kest::field_value
