#pragma once

// The engine's JSON values (Boost.JSON: insertion-ordered objects, int64,
// uint64 and double kept apart) and its one compact writer.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/result.h"

namespace kest::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// The one nesting-depth limit for every JSON value the engine accepts: text
// parsing, Python conversion in both directions and the writer. Whatever can
// be stored can therefore be read back, and no recursive walk can exhaust the
// stack.
inline constexpr size_t kMaxDepth = 512;

// Parses JSON text. On failure returns the parser's description (with the
// depth limit reported as "nesting deeper than 512 levels") so the caller can
// choose the error kind: stored JSON failing is IndexCorrupted, a request is
// InvalidQuery.
Result<Value> parse(std::string_view text, ErrorKind kind_on_failure = ErrorKind::IndexCorrupted);

// Compact JSON text. Integers print as integers; doubles in the shortest form
// that reads back to the same double, keeping a ".0" on integral values (2.0
// prints "2.0", 1e21 prints "1e21"); non-finite doubles print as null.
std::string to_string(const Value& value);
void write(const Value& value, std::string& out);
// Appends a JSON string literal (quoted, escaped) for text.
void write_string(std::string_view text, std::string& out);
// Appends the shortest round-trip form of a double as described above.
void write_double(double v, std::string& out);

// Depth of a value (a scalar is 1, an empty array or object 1).
size_t depth(const Value& value);

}  // namespace kest::json
