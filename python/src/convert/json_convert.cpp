#include "convert/json_convert.h"

#include <cmath>
#include <string>
#include <string_view>

#include "binding/errors.h"

namespace kest::python {

namespace {

using binding::Ref;

// collections.abc.Sequence and collections.abc.Mapping, kept for the life of
// the process like the module.
PyObject* g_sequence_abc = nullptr;
PyObject* g_mapping_abc = nullptr;

KestError failure(std::string description) { return KestError::invalid_value(std::move(description)); }

// The pending Python exception as a converter failure.
KestError python_failure() { return failure(binding::take_error_description()); }

KestError too_deep() {
  return failure("nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
}

Result<std::string_view> utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return python_failure();
  return std::string_view(data, static_cast<size_t>(size));
}

Result<json::Value> convert(PyObject* object, size_t level);

// Integers beyond 64 bits: up to 128 bits they are numbers JSON values cannot
// hold; beyond that the interpreter's own overflow error describes them.
Result<json::Value> convert_wide_int(PyObject* object, bool negative) {
  // The error of the 64-bit conversion: "OverflowError: int too big to convert".
  if (negative) {
    (void)PyLong_AsLongLong(object);
  } else {
    (void)PyLong_AsUnsignedLongLong(object);
  }
  std::string overflow = binding::take_error_description();

  // An exact int, so that an int subclass's operators play no part.
  Ref exact = Ref::steal(PyNumber_Index(object));
  if (!exact) return python_failure();
  Ref shift = Ref::steal(PyLong_FromLong(64));
  if (!shift) return python_failure();
  Ref high = Ref::steal(PyNumber_Rshift(exact.get(), shift.get()));
  if (!high) return python_failure();
  // n < 2^128 exactly when n >> 64 fits 64 unsigned bits; n >= -2^127
  // exactly when the floor n >> 64 fits 64 signed bits.
  bool fits_128 = false;
  if (negative) {
    int overflowed = 0;
    (void)PyLong_AsLongLongAndOverflow(high.get(), &overflowed);
    fits_128 = overflowed == 0;
  } else {
    (void)PyLong_AsUnsignedLongLong(high.get());
    fits_128 = PyErr_Occurred() == nullptr;
  }
  PyErr_Clear();
  if (fits_128) return failure("JSON number out of range");
  return failure(overflow);
}

Result<json::Value> convert_int(PyObject* object) {
  int overflowed = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflowed);
  if (value == -1 && PyErr_Occurred() != nullptr) return python_failure();
  if (overflowed == 0) {
    if (value >= 0) return json::Value(static_cast<uint64_t>(value));
    return json::Value(static_cast<int64_t>(value));
  }
  if (overflowed > 0) {
    unsigned long long wide = PyLong_AsUnsignedLongLong(object);
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
      return json::Value(static_cast<uint64_t>(wide));
    }
    PyErr_Clear();
    return convert_wide_int(object, false);
  }
  return convert_wide_int(object, true);
}

// Lists and tuples by index, re-reading the size each step: Python code run
// while converting an element may shrink the list. Each element is held
// while it is converted.
template <typename SizeFn, typename GetFn>
Result<json::Value> convert_items(PyObject* object, size_t level, SizeFn size, GetFn get) {
  json::Array array;
  for (Py_ssize_t i = 0; i < size(object); ++i) {
    Ref item = Ref::borrow(get(object, i));
    if (!item) return python_failure();
    KEST_ASSIGN_OR_RETURN(json::Value element, convert(item.get(), level));
    array.emplace_back(std::move(element));
  }
  return json::Value(std::move(array));
}

Result<std::string_view> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return failure(binding::downcast_message(key, "str"));
  return utf8(key);
}

Result<json::Value> convert_dict(PyObject* dict, size_t level) {
  json::Object out;
  Py_ssize_t position = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict, &position, &raw_key, &raw_value)) {
    // Held: converting the value may run code that changes the dict.
    Ref key = Ref::borrow(raw_key);
    Ref value = Ref::borrow(raw_value);
    KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
    KEST_ASSIGN_OR_RETURN(json::Value converted, convert(value.get(), level));
    out.insert_or_assign(name, std::move(converted));
  }
  return json::Value(std::move(out));
}

Result<json::Value> convert_iterable(PyObject* object, size_t level) {
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return python_failure();
  json::Array array;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KEST_ASSIGN_OR_RETURN(json::Value element, convert(item.get(), level));
    array.emplace_back(std::move(element));
  }
  if (PyErr_Occurred() != nullptr) return python_failure();
  return json::Value(std::move(array));
}

Result<json::Value> convert_sequence(PyObject* object, size_t level) {
  Py_ssize_t length = PyObject_Size(object);
  if (length < 0) return python_failure();
  json::Array array;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return python_failure();
    KEST_ASSIGN_OR_RETURN(json::Value element, convert(item.get(), level));
    array.emplace_back(std::move(element));
  }
  return json::Value(std::move(array));
}

Result<json::Value> convert_mapping(PyObject* object, size_t level) {
  Ref keys = Ref::steal(PyMapping_Keys(object));  // a new list
  if (!keys) return python_failure();
  json::Object out;
  for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) {
    Ref key = Ref::borrow(PyList_GetItem(keys.get(), i));
    if (!key) return python_failure();
    KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
    Ref value = Ref::steal(PyObject_GetItem(object, key.get()));
    if (!value) return python_failure();
    KEST_ASSIGN_OR_RETURN(json::Value converted, convert(value.get(), level));
    out.insert_or_assign(name, std::move(converted));
  }
  return json::Value(std::move(out));
}

// isinstance(object, abc) as a converter result.
Result<bool> is_instance(PyObject* object, PyObject* abc) {
  int result = PyObject_IsInstance(object, abc);
  if (result < 0) return python_failure();
  return result == 1;
}

// level: the number of containers around object.
Result<json::Value> convert(PyObject* object, size_t level) {
  if (object == Py_None) return json::Value(nullptr);
  if (PyBool_Check(object)) return json::Value(object == Py_True);
  if (PyLong_Check(object)) return convert_int(object);

  // Containers from here on, except str, bytes and float.
  size_t inner = level + 1;
  if (PyList_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_items(object, inner, PyList_Size, PyList_GetItem);
  }
  if (PyTuple_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_items(object, inner, PyTuple_Size, PyTuple_GetItem);
  }
  if (PyDict_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_dict(object, inner);
  }
  if (PyUnicode_Check(object)) {
    KEST_ASSIGN_OR_RETURN(std::string_view text, utf8(object));
    return json::Value(json::String(text));
  }
  if (PyBytes_Check(object)) return failure("invalid type: byte array, expected any valid JSON value");
  if (PyByteArray_Check(object)) return failure(binding::downcast_message(object, "bytes"));
  if (PyFloat_Check(object)) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) return python_failure();
    if (!std::isfinite(value)) return json::Value(nullptr);
    return json::Value(value);
  }
  if (PyAnySet_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_iterable(object, inner);
  }
  KEST_ASSIGN_OR_RETURN(bool sequence, is_instance(object, g_sequence_abc));
  if (sequence) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_sequence(object, inner);
  }
  KEST_ASSIGN_OR_RETURN(bool mapping, is_instance(object, g_mapping_abc));
  if (mapping) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_mapping(object, inner);
  }
  return failure("unsupported type " + binding::type_qualname_of(object));
}

Result<Ref> python_result(PyObject* created) {
  if (created == nullptr) return python_failure();
  return Ref::steal(created);
}

Result<Ref> convert_value(const json::Value& value, size_t level) {
  switch (value.kind()) {
    case boost::json::kind::null: return Ref::borrow(Py_None);
    case boost::json::kind::bool_: return Ref::borrow(value.get_bool() ? Py_True : Py_False);
    case boost::json::kind::int64: return python_result(PyLong_FromLongLong(value.get_int64()));
    case boost::json::kind::uint64:
      return python_result(PyLong_FromUnsignedLongLong(value.get_uint64()));
    case boost::json::kind::double_: return python_result(PyFloat_FromDouble(value.get_double()));
    case boost::json::kind::string: {
      const json::String& text = value.get_string();
      return python_result(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case boost::json::kind::array: {
      if (level + 1 > json::kMaxDepth) return too_deep();
      const json::Array& array = value.get_array();
      KEST_ASSIGN_OR_RETURN(Ref list,
                            python_result(PyList_New(static_cast<Py_ssize_t>(array.size()))));
      for (size_t i = 0; i < array.size(); ++i) {
        KEST_ASSIGN_OR_RETURN(Ref item, convert_value(array[i], level + 1));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
      }
      return list;
    }
    case boost::json::kind::object: {
      if (level + 1 > json::kMaxDepth) return too_deep();
      KEST_ASSIGN_OR_RETURN(Ref dict, python_result(PyDict_New()));
      for (const auto& member : value.get_object()) {
        KEST_ASSIGN_OR_RETURN(
            Ref key, python_result(PyUnicode_FromStringAndSize(
                         member.key().data(), static_cast<Py_ssize_t>(member.key().size()))));
        KEST_ASSIGN_OR_RETURN(Ref item, convert_value(member.value(), level + 1));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return python_failure();
      }
      return dict;
    }
  }
  return failure("unknown JSON value kind");
}

}  // namespace

bool init_converter() {
  if (g_sequence_abc != nullptr) return true;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return false;
  Ref sequence = Ref::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  Ref mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
  if (!sequence || !mapping) return false;
  g_sequence_abc = sequence.release();
  g_mapping_abc = mapping.release();
  return true;
}

Result<json::Value> to_json(PyObject* object) { return convert(object, 0); }

Result<Ref> to_python(const json::Value& value) { return convert_value(value, 0); }

std::optional<json::Value> py_to_json(PyObject* object) {
  Ref hold = Ref::borrow(object);  // the caller's object stays alive whatever Python code runs
  Result<json::Value> converted = to_json(object);
  if (!converted) {
    binding::raise(PyExc_ValueError, "Python to JSON: " + converted.error().message());
    return std::nullopt;
  }
  return std::move(converted).value();
}

PyObject* json_to_py(const json::Value& value) {
  Result<Ref> converted = to_python(value);
  if (!converted) {
    return binding::raise(PyExc_ValueError, "JSON to Python: " + converted.error().message());
  }
  return std::move(converted).value().release();
}

}  // namespace kest::python
