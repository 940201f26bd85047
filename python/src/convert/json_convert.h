#pragma once

// Conversion between Python objects and the engine's JSON values.
//
// Python to JSON, the first matching rule deciding: None; bool; int (0 to
// 2^64 - 1 unsigned, -2^63 to -1 signed); list or tuple; dict (str keys, in
// iteration order); str; bytes and bytearray (refused); float (NaN and the
// infinities are refused: JSON has no such numbers); set and frozenset; any
// other collections.abc.Sequence (by index); any other
// collections.abc.Mapping (keys as keys() gives them, each a str); anything
// else is refused. JSON to Python: null, bool, int, float, str, list and dict.
//
// Python to JSON refuses nesting deeper than json::kMaxDepth containers, the
// limit every JSON value the engine accepts has; JSON to Python refuses
// nesting deeper than json::kMaxResultDepth, which leaves room for what a
// result wraps around a stored document. Conversion cannot exhaust the stack
// on deep or self-referencing input, and whatever converts can be stored and
// read back.
//
// Python to JSON also refuses a value larger than its size budget, counted
// as it is built: a Python container referenced from several places is
// converted at each of them, so a few kilobytes of shared objects can stand
// for gigabytes of JSON.

#include <cstdint>
#include <optional>

#include "binding/python.h"
#include "binding/ref.h"
#include "core/json.h"
#include "core/result.h"

namespace kest::python {

// Looks up the abstract Sequence and Mapping classes once, at module
// initialisation. False with a Python exception set on failure.
bool init_converter();

// What a value converted from Python is for, which sets its size budget.
enum class JsonUse : uint8_t {
  Request,   // a search request or query, a mapping, a highlight configuration
  Document,  // a document to add, or the fields of an update
};

// The size budgets, in bytes of the value as compact JSON, counted from
// below (a number counts one byte whatever its digits). A request past its
// budget is refused with "request is larger than the limit of 16777216 bytes
// (16 MiB) per request, counted as compact JSON"; 16 MiB holds a terms list
// of half a million identifiers, and the refusal comes before the tree built
// so far (some ten bytes of memory per byte of text) grows past a few
// hundred megabytes. A document's budget is the writer's document limit, in
// the writer's words ("document is larger than ..."), so the converter
// refuses only documents the writer would refuse, before building them.
inline constexpr uint64_t kMaxRequestJsonBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxDocumentJsonBytes = uint64_t{64} << 20;

// The converter. A failure is an InvalidValue error whose message is the
// converter's description (as the calls that word their own errors quote
// it), or OutOfMemory when Python ran out of memory while converting (raise
// either with to_conversion_error); no Python exception is left pending. Python code run during the
// conversion (a mapping's keys(), a sequence's item access) may fail it: its
// exception is described as "{type}: {message}". A value JSON cannot hold
// is refused naming its place: "non-finite number {nan|inf|-inf} at
// {place}", "JSON number out of range at {place}", "unsupported type
// {type} at {place}", and so on, the place written from the root $ as .name
// (["name"] when the name is not a plain word) and [index] steps:
// "$.query.knn.boost", "$.items[2]["a.b"]"; then, for a numpy value or a
// date, what to pass instead (": pass a date as text, with .isoformat()").
Result<json::Value> to_json(PyObject* object, JsonUse use);
// A new reference. Equal member names of one conversion share one str.
Result<binding::Ref> to_python(const json::Value& value);
// As above, for an object held outside a value (no copy into one).
Result<binding::Ref> to_python(const json::Object& object);

// The wrappers of most calls. On failure they raise ValueError "Python to
// JSON: {description}" or "JSON to Python: {description}" (MemoryError for
// memory that ran out) and return nullopt or null.
std::optional<json::Value> py_to_json(PyObject* object, JsonUse use);
PyObject* json_to_py(const json::Value& value);

}  // namespace kest::python
