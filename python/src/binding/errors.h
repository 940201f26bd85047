#pragma once

// Texts the binding builds from Python objects and pending exceptions, and
// raising exceptions with them.

#include <string>
#include <string_view>

#include "binding/python.h"

namespace kest::python::binding {

// Sets an exception of type with message, which may hold any bytes: NUL
// bytes are kept and invalid UTF-8 is replaced rather than turned into a
// decoding error. A message over kMaxMessageBytes is cut to it, as an
// engine error's display text is. Returns null, for `return raise(...);`.
PyObject* raise(PyObject* type, std::string_view message);

// The qualified name of a type ("int", "Outer.Inner"); "?" when the
// interpreter cannot give it (the failure is cleared).
std::string type_qualname(PyTypeObject* type);
std::string type_qualname_of(PyObject* object);
// The __module__ of object's type ("numpy" for an ndarray); empty when it
// has none that is text. Clears any error the lookup raises.
std::string type_module_of(PyObject* object);

// "'{}' object cannot be converted to '{}'": object's type name, then the
// expected type name. The message of every failed downcast.
std::string downcast_message(PyObject* object, std::string_view expected);
// Sets TypeError with downcast_message; returns null for `return raise_...`.
PyObject* raise_downcast_error(PyObject* object, std::string_view expected);

// The text of a str object as UTF-8; "?" when it cannot be encoded (the
// failure is cleared).
std::string utf8_or_placeholder(PyObject* text);

// Takes the pending exception and describes it as "{type}: {message}"
// (qualified type name, str() of the exception). With nothing pending it
// describes the SystemError a failing call without an exception gets.
std::string take_error_description();

// Raises a SystemError when a call failed without setting an exception, so
// a null result always carries one. Returns null.
PyObject* ensure_error_set();

}  // namespace kest::python::binding
