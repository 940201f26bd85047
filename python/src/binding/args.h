#pragma once

// Argument matching and conversion for fast-call entry points.
//
// Every parameter of the module's callables is positional-or-keyword; the
// first `required` have no default. Matching follows the interpreter's own
// rules and wording for Python functions, so a wrong call reads the same as
// one to a function written in Python. Conversions then turn each argument
// into its C++ type; a failed conversion names the parameter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/python.h"

namespace kest::python::binding {

// The arguments of one METH_FASTCALL | METH_KEYWORDS call, as the
// interpreter passes them: positional arguments first, then the values of
// the keyword arguments named by kwnames (a tuple of str, or null).
struct FastCall {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

template <size_t N>
struct Signature {
  // Names the callable in argument errors: "Index.search", "set_num_threads".
  const char* qualname;
  std::array<const char*, N> names;
  size_t required;
};

// Matches call to the parameters of a signature. out[i] receives the
// argument given for names[i] (borrowed) or null when it was not given.
// Returns false with TypeError set, in the interpreter's wording, for an
// unknown keyword, an argument given twice, too many positional arguments or
// a missing required one.
bool match_arguments(const char* qualname, const char* const* names, size_t count, size_t required,
                     const FastCall& call, PyObject** out);

template <size_t N>
std::optional<std::array<PyObject*, N>> match(const Signature<N>& signature, const FastCall& call) {
  std::array<PyObject*, N> out{};
  if (!match_arguments(signature.qualname, signature.names.data(), N, signature.required, call,
                       out.data())) {
    return std::nullopt;
  }
  return out;
}

// Whether an argument with default None was given: absent and an explicit
// None both mean "not given".
inline bool given(PyObject* argument) { return argument != nullptr && argument != Py_None; }

// Conversions of one argument. On failure each returns nullopt with an
// exception set: a TypeError of the conversion is raised as TypeError
// "argument '{name}': {message}"; an integer out of an unsigned range as
// OverflowError "argument '{name}': must be an integer from 0 to {max}, got
// {value}"; any other exception (UnicodeEncodeError for a str that is not
// valid Unicode) is raised unchanged.

// A str, as UTF-8 owned by the argument (valid while the caller holds it).
std::optional<std::string_view> arg_str(PyObject* argument, const char* name);
// A file path as the interpreter's own file functions take one (os.fspath:
// a str, bytes, or an object whose __fspath__ gives one of them), as the
// bytes handed to the operating system. A path holding a NUL byte is
// refused with ValueError "argument '{name}': embedded null byte".
std::optional<std::string> arg_path(PyObject* argument, const char* name);
// An int (or object with __index__) from 0 to 2^64 - 1.
std::optional<uint64_t> arg_u64(PyObject* argument, const char* name);
// An int (or object with __index__) that fits an unsigned machine word.
std::optional<size_t> arg_usize(PyObject* argument, const char* name);
// Anything the interpreter converts to float (float, int, __float__, __index__).
std::optional<double> arg_f64(PyObject* argument, const char* name);

}  // namespace kest::python::binding
