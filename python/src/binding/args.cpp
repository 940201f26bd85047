#include "binding/args.h"

#include <cstdint>
#include <string>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kest::python::binding {

namespace {

PyObject* raise_type_error(const std::string& message) { return raise(PyExc_TypeError, message); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists
// missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

std::string too_many_positional(const char* qualname, size_t count, size_t required,
                                Py_ssize_t given_count) {
  std::string takes;
  bool plural = true;
  if (required < count) {
    takes = "from " + std::to_string(required) + " to " + std::to_string(count);
  } else {
    takes = std::to_string(count);
    plural = count != 1;
  }
  return std::string(qualname) + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
         " but " + std::to_string(given_count) + (given_count == 1 ? " was" : " were") + " given";
}

// Replaces a pending TypeError (exactly that type, as raised by the
// conversion) with one that names the parameter; leaves any other exception.
void name_parameter_in_type_error(const char* name) {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  if (raw_type != PyExc_TypeError) {
    PyErr_Restore(raw_type, raw_value, raw_traceback);
    return;
  }
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  Ref type = Ref::steal(raw_type);
  Ref value = Ref::steal(raw_value);
  Ref traceback = Ref::steal(raw_traceback);
  Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
  std::string message = text ? utf8_or_placeholder(text.get()) : "?";
  if (!text) PyErr_Clear();
  raise_type_error(std::string("argument '") + name + "': " + message);
}

// Replaces the interpreter's OverflowError of an unsigned conversion ("can't
// convert negative int to unsigned", "int too big to convert"), which does
// not say which argument was out of range, with one that names it and the
// range. Leaves any other exception.
void name_parameter_in_overflow(PyObject* index, const char* name, const char* range) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  PyErr_Clear();
  int sign = 0;
  long long small = PyLong_AsLongLongAndOverflow(index, &sign);
  std::string got;
  if (sign == 0 && !(small == -1 && PyErr_Occurred() != nullptr)) {
    got = std::to_string(small);
  } else {
    // Printing an arbitrarily long int could itself fail (the interpreter
    // limits int-to-text conversion), so only say on which side it lies.
    PyErr_Clear();
    got = sign < 0 ? "a negative value" : "a larger value";
  }
  raise(PyExc_OverflowError, std::string("argument '") + name + "': must be an integer from 0 to " +
                                 range + ", got " + got);
}

}  // namespace

bool match_arguments(const char* qualname, const char* const* names, size_t count, size_t required,
                     const FastCall& call, PyObject** out) {
  size_t positional = static_cast<size_t>(call.nargs);
  for (size_t i = 0; i < positional && i < count; ++i) out[i] = call.args[i];

  // Keywords are checked before the positional count, as the interpreter does.
  Py_ssize_t keyword_count = call.kwnames != nullptr ? PyTuple_Size(call.kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GetItem(call.kwnames, k);
    if (keyword == nullptr) return false;
    size_t slot = count;
    for (size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      raise_type_error(std::string(qualname) + "() got an unexpected keyword argument '" +
                       utf8_or_placeholder(keyword) + "'");
      return false;
    }
    if (out[slot] != nullptr) {
      raise_type_error(std::string(qualname) + "() got multiple values for argument '" +
                       names[slot] + "'");
      return false;
    }
    out[slot] = call.args[call.nargs + k];
  }

  if (positional > count) {
    raise_type_error(too_many_positional(qualname, count, required, call.nargs));
    return false;
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    raise_type_error(std::string(qualname) + "() missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     quoted_list(missing));
    return false;
  }
  return true;
}

std::optional<std::string_view> arg_str(PyObject* argument, const char* name) {
  if (!PyUnicode_Check(argument)) {
    raise_downcast_error(argument, "str");
    name_parameter_in_type_error(name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(argument, &size);
  if (data == nullptr) {
    name_parameter_in_type_error(name);
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

std::optional<std::string> arg_path(PyObject* argument, const char* name) {
  Ref path = Ref::steal(PyOS_FSPath(argument));
  if (!path) {
    name_parameter_in_type_error(name);
    return std::nullopt;
  }
  // The file system takes bytes: a str is encoded as the interpreter's own
  // file functions encode it (on POSIX, the escapes of undecodable bytes
  // give those bytes back), bytes are taken as they are.
  Ref bytes = PyUnicode_Check(path.get()) ? Ref::steal(PyUnicode_EncodeFSDefault(path.get()))
                                          : std::move(path);
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  std::string out(data, static_cast<size_t>(size));
  // The operating system would read the path only up to its first NUL,
  // another file than the one named.
  if (out.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, std::string("argument '") + name + "': embedded null byte");
    return std::nullopt;
  }
  return out;
}

std::optional<uint64_t> arg_u64(PyObject* argument, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(argument));
  if (!index) {
    name_parameter_in_type_error(name);
    return std::nullopt;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    name_parameter_in_overflow(index.get(), name, "18446744073709551615");
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

std::optional<size_t> arg_usize(PyObject* argument, const char* name) {
  std::optional<uint64_t> value = arg_u64(argument, name);
  if (!value) return std::nullopt;
  if (*value > SIZE_MAX) {
    raise(PyExc_OverflowError, std::string("argument '") + name +
                                   "': must be an integer from 0 to " + std::to_string(SIZE_MAX) +
                                   ", got " + std::to_string(*value));
    return std::nullopt;
  }
  return static_cast<size_t>(*value);
}

std::optional<double> arg_f64(PyObject* argument, const char* name) {
  double value = PyFloat_AsDouble(argument);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    name_parameter_in_type_error(name);
    return std::nullopt;
  }
  return value;
}

}  // namespace kest::python::binding
