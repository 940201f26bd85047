#pragma once

// Typed reads of request objects with one wording of errors, shared by the
// query, search-request and aggregation parsers. Every failure is
// InvalidQuery and its message starts with the caller's label, the name of
// the clause being read ("fusion", "term[title]", ...).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kest::query::parser {

// Checks that value is an object whose keys all appear in allowed (compared
// byte for byte, in the object's own order). Returns the object, borrowed
// from value. Fails with "{label}: must be an object", or with
// "{label}: unknown field `{key}`, expected one of {allowed joined by ", "}"
// for the first key not allowed. An empty object passes.
Result<const json::Object*> validate_keys(const json::Value& value,
                                          std::span<const std::string_view> allowed,
                                          std::string_view label);

// Objects whose form is a single member: a query object ({keyword: body})
// and a field-keyed clause body ({field: value}). A second member would
// otherwise be dropped without a word, so a query meant as "tag is t1 with
// boost 2" would silently search the field "boost". Fails with
// "{label}: expected one {what}, got `{first key}` and `{second key}`" for
// more than one member; an empty object passes (each caller names what is
// missing in its own words).
Result<void> check_single_member(const json::Object& object, std::string_view label,
                                 std::string_view what);

// The three getters yield nothing for an absent key or a JSON null.
//
// A string's text, borrowed from object. Any other value fails with
// {label}: "{key}" must be a string, got {value as compact JSON}.
Result<std::optional<std::string_view>> opt_str(const json::Object& object, std::string_view key,
                                                std::string_view label);
// A number held as a non-negative integer. A negative integer or any number
// held as a float (10.0 included) fails with
// {label}: "{key}" must be a non-negative integer, got {value}.
Result<std::optional<uint64_t>> opt_u64(const json::Object& object, std::string_view key,
                                        std::string_view label);
// Any number, converted to a 64-bit float. Anything else fails with
// {label}: "{key}" must be a number, got {value}.
Result<std::optional<double>> opt_f64(const json::Object& object, std::string_view key,
                                      std::string_view label);

// The getters' message: {label}: "{key}" must be {expected}, got {value},
// with expected such as "a string" and the value as compact JSON.
KestError type_error(std::string_view label, std::string_view key, std::string_view expected,
                     const json::Value& value);

// The bytes of a JSON string or key, borrowed.
inline std::string_view view(const json::String& s) { return {s.data(), s.size()}; }
inline std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

// A JSON number of any representation as a 64-bit float; nothing otherwise.
std::optional<double> number_as_f64(const json::Value& value);

// Member lookup that treats a JSON null like an absent key.
const json::Value* non_null_member(const json::Object& object, std::string_view key);

}  // namespace kest::query::parser
