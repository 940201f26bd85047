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

// Levels a result may put around a stored value in what it hands back: a
// get's record ({"_id", "_source"}), or the buckets of an aggregation tree
// around a top_hits hit (agg/parser.h checks that its depth limit fits).
// Values handed back are converted up to this depth, so a document stored
// within kMaxDepth always reads back, however it is wrapped.
inline constexpr size_t kResultWrapping = 128;
inline constexpr size_t kMaxResultDepth = kMaxDepth + kResultWrapping;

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

// The most of an offending value a message quotes: a refusal of a 1 MB
// value must not be a 1 MB message, and a few hundred bytes show the value.
inline constexpr size_t kMaxQuotedBytes = 300;
// Appends text for a message: as it is when it is at most kMaxQuotedBytes
// long, else its first kMaxQuotedBytes (cut at a character boundary)
// followed by "... ({n} bytes)", n its whole length.
void write_quoted_text(std::string_view text, std::string& out);
// The compact JSON of value (as write gives it), quoted as write_quoted_text
// quotes text. Every message that quotes a value it refuses goes through
// one of these.
void write_quoted(const Value& value, std::string& out);
std::string quoted(const Value& value);
std::string quoted_text(std::string_view text);

// Depth of a value (a scalar is 1, an empty array or object 1).
size_t depth(const Value& value);

}  // namespace kest::json
