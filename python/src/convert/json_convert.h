#pragma once

// Conversion between Python objects and the engine's JSON values.
//
// Python to JSON, the first matching rule deciding: None; bool; int (0 to
// 2^64 - 1 unsigned, -2^63 to -1 signed); list or tuple; dict (str keys, in
// iteration order); str; bytes and bytearray (refused); float (NaN and the
// infinities become null); set and frozenset; any other
// collections.abc.Sequence (by index); any other collections.abc.Mapping
// (keys as keys() gives them, each a str); anything else is refused.
// JSON to Python: null, bool, int, float, str, list and dict.
//
// Both directions refuse nesting deeper than json::kMaxDepth containers, the
// limit every JSON value of the engine has, so conversion cannot exhaust the
// stack on deep or self-referencing input and whatever converts can be
// stored and read back.

#include <optional>

#include "binding/python.h"
#include "binding/ref.h"
#include "core/json.h"
#include "core/result.h"

namespace kest::python {

// Looks up the abstract Sequence and Mapping classes once, at module
// initialisation. False with a Python exception set on failure.
bool init_converter();

// The converter. A failure is an InvalidValue error whose message is the
// converter's description (as the calls that word their own errors quote
// it); no Python exception is left pending. Python code run during the
// conversion (a mapping's keys(), a sequence's item access) may fail it: its
// exception is described as "{type}: {message}".
Result<json::Value> to_json(PyObject* object);
// A new reference. Equal member names of one conversion share one str.
Result<binding::Ref> to_python(const json::Value& value);
// As above, for an object held outside a value (no copy into one).
Result<binding::Ref> to_python(const json::Object& object);

// The wrappers of most calls. On failure they raise ValueError "Python to
// JSON: {description}" or "JSON to Python: {description}" and return nullopt
// or null.
std::optional<json::Value> py_to_json(PyObject* object);
PyObject* json_to_py(const json::Value& value);

}  // namespace kest::python
