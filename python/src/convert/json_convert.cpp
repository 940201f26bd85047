#include "convert/json_convert.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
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

Result<void> convert(PyObject* object, size_t level, json::Value& out);

// NaN and the infinities become null (out is null on entry).
void set_finite(double value, json::Value& out) {
  if (std::isfinite(value)) out = value;
}

Result<void> convert_float(PyObject* object, json::Value& out) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return python_failure();
  set_finite(value, out);
  return ok();
}

// Integers beyond 64 bits: up to 128 bits they are numbers JSON values cannot
// hold; beyond that the interpreter's own overflow error describes them.
KestError wide_int_failure(PyObject* object, bool negative) {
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

Result<void> convert_int(PyObject* object, json::Value& out) {
  int overflowed = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflowed);
  if (value == -1 && PyErr_Occurred() != nullptr) return python_failure();
  if (overflowed == 0) {
    if (value >= 0) {
      out = static_cast<uint64_t>(value);
    } else {
      out = static_cast<int64_t>(value);
    }
    return ok();
  }
  if (overflowed > 0) {
    unsigned long long wide = PyLong_AsUnsignedLongLong(object);
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
      out = static_cast<uint64_t>(wide);
      return ok();
    }
    PyErr_Clear();
    return wide_int_failure(object, false);
  }
  return wide_int_failure(object, true);
}

// Lists and tuples by index, re-reading the size after each element that
// ran Python code: it may shrink or grow the list. The array is sized up
// front and the elements converted in place.
template <typename SizeFn, typename GetFn>
Result<void> convert_items(PyObject* object, size_t level, SizeFn size, GetFn get,
                           json::Value& out) {
  json::Array& array = out.emplace_array();
  Py_ssize_t count = size(object);
  array.resize(static_cast<size_t>(count));
  Py_ssize_t i = 0;
  for (; i < count; ++i) {
    PyObject* item = get(object, i);
    if (item == nullptr) return python_failure();
    auto at = static_cast<size_t>(i);
    if (at == array.size()) array.emplace_back(nullptr);
    json::Value& slot = array[at];
    // A float, the bulk of a vector, takes neither a reference (no Python
    // code runs to convert it) nor the general dispatch and its result.
    if (Py_IS_TYPE(item, &PyFloat_Type)) {
      set_finite(PyFloat_AsDouble(item), slot);
      continue;
    }
    Ref held = Ref::borrow(item);  // converting it may run code that drops it
    KEST_TRY(convert(held.get(), level, slot));
    count = size(object);
  }
  array.resize(static_cast<size_t>(i));
  return ok();
}

Result<std::string_view> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return failure(binding::downcast_message(key, "str"));
  return utf8(key);
}

// The slot of a member, converted in place. A name met twice (two str
// subclass keys with one text) keeps its first place and its last value.
json::Value& member_slot(json::Object& object, std::string_view name) {
  json::Value& slot = object.emplace(name, nullptr).first->value();
  slot = nullptr;
  return slot;
}

Result<void> convert_dict(PyObject* dict, size_t level, json::Value& out) {
  json::Object& object = out.emplace_object();
  object.reserve(static_cast<size_t>(PyDict_Size(dict)));
  Py_ssize_t position = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict, &position, &raw_key, &raw_value)) {
    // Held: converting the value may run code that changes the dict.
    Ref key = Ref::borrow(raw_key);
    Ref value = Ref::borrow(raw_value);
    KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
    KEST_TRY(convert(value.get(), level, member_slot(object, name)));
  }
  return ok();
}

Result<void> convert_iterable(PyObject* object, size_t level, json::Value& out) {
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return python_failure();
  json::Array& array = out.emplace_array();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    KEST_TRY(convert(item.get(), level, array.emplace_back(nullptr)));
  }
  if (PyErr_Occurred() != nullptr) return python_failure();
  return ok();
}

Result<void> convert_sequence(PyObject* object, size_t level, json::Value& out) {
  Py_ssize_t length = PyObject_Size(object);
  if (length < 0) return python_failure();
  json::Array& array = out.emplace_array();
  array.resize(static_cast<size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return python_failure();
    KEST_TRY(convert(item.get(), level, array[static_cast<size_t>(i)]));
  }
  return ok();
}

Result<void> convert_mapping(PyObject* object, size_t level, json::Value& out) {
  Ref keys = Ref::steal(PyMapping_Keys(object));  // a new list
  if (!keys) return python_failure();
  json::Object& members = out.emplace_object();
  for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) {
    Ref key = Ref::borrow(PyList_GetItem(keys.get(), i));
    if (!key) return python_failure();
    KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
    Ref value = Ref::steal(PyObject_GetItem(object, key.get()));
    if (!value) return python_failure();
    KEST_TRY(convert(value.get(), level, member_slot(members, name)));
  }
  return ok();
}

Result<void> convert_str(PyObject* object, json::Value& out) {
  KEST_ASSIGN_OR_RETURN(std::string_view text, utf8(object));
  out.emplace_string().assign(text.data(), text.size());
  return ok();
}

// isinstance(object, abc) as a converter result.
Result<bool> is_instance(PyObject* object, PyObject* abc) {
  int result = PyObject_IsInstance(object, abc);
  if (result < 0) return python_failure();
  return result == 1;
}

// The built-in types themselves, told apart by type identity: every check of
// the general order below is a call under the limited API, and requests and
// documents are almost wholly made of these. None of them can match an
// earlier rule of that order, so the result is the same.
std::optional<Result<void>> convert_exact(PyObject* object, size_t level, json::Value& out) {
  PyTypeObject* type = Py_TYPE(object);
  size_t inner = level + 1;
  if (type == &PyFloat_Type) return convert_float(object, out);
  if (type == &PyUnicode_Type) return convert_str(object, out);
  if (type == &PyLong_Type) return convert_int(object, out);
  if (type == &PyDict_Type) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_dict(object, inner, out);
  }
  if (type == &PyList_Type) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_items(object, inner, PyList_Size, PyList_GetItem, out);
  }
  return std::nullopt;
}

// Converts object into out, a null value on entry. level: the number of
// containers around object.
Result<void> convert(PyObject* object, size_t level, json::Value& out) {
  if (std::optional<Result<void>> done = convert_exact(object, level, out)) {
    return std::move(*done);
  }
  if (object == Py_None) return ok();
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return ok();
  }
  if (PyLong_Check(object)) return convert_int(object, out);

  // Containers from here on, except str, bytes and float.
  size_t inner = level + 1;
  if (PyList_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_items(object, inner, PyList_Size, PyList_GetItem, out);
  }
  if (PyTuple_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_items(object, inner, PyTuple_Size, PyTuple_GetItem, out);
  }
  if (PyDict_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_dict(object, inner, out);
  }
  if (PyUnicode_Check(object)) return convert_str(object, out);
  if (PyBytes_Check(object)) return failure("invalid type: byte array, expected any valid JSON value");
  if (PyByteArray_Check(object)) return failure(binding::downcast_message(object, "bytes"));
  if (PyFloat_Check(object)) return convert_float(object, out);
  if (PyAnySet_Check(object)) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_iterable(object, inner, out);
  }
  KEST_ASSIGN_OR_RETURN(bool sequence, is_instance(object, g_sequence_abc));
  if (sequence) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_sequence(object, inner, out);
  }
  KEST_ASSIGN_OR_RETURN(bool mapping, is_instance(object, g_mapping_abc));
  if (mapping) {
    if (inner > json::kMaxDepth) return too_deep();
    return convert_mapping(object, inner, out);
  }
  return failure("unsupported type " + binding::type_qualname_of(object));
}

// Member names repeat across the objects of one conversion: every bucket of
// an aggregation has "key" and "doc_count", every stored document the same
// field names. Each short name becomes a str once per conversion and is
// shared by the dicts that hold it; the str keeps its hash, so inserting it
// again hashes nothing. A small table indexed by a hash of the name, the
// newest name of a slot replacing the older.
//
// Most conversions hold no object at all (a hit's sort values, a count), so
// the table is neither cleared nor scanned: a mask says which slots are set,
// and a conversion touches only the slots its names land in.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (uint64_t set = used_; set != 0; set &= set - 1) {
      Py_DECREF(slots_[std::countr_zero(set)].text);
    }
  }

  // A new reference to the str of name; null with a Python error set.
  PyObject* get(std::string_view name) {
    if (name.size() > kLongest) return make(name);
    const size_t at = slot_of(name);
    const uint64_t bit = uint64_t{1} << at;
    Slot& slot = slots_[at];
    if ((used_ & bit) != 0 && slot.size == name.size() &&
        std::memcmp(slot.bytes, name.data(), name.size()) == 0) {
      return Py_NewRef(slot.text);
    }
    PyObject* made = make(name);
    if (made == nullptr) return nullptr;
    if ((used_ & bit) != 0) Py_DECREF(slot.text);
    used_ |= bit;
    slot.text = Py_NewRef(made);
    slot.size = static_cast<uint8_t>(name.size());
    std::memcpy(slot.bytes, name.data(), name.size());
    return made;
  }

 private:
  static constexpr int kSlotBits = 6;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  static constexpr size_t kLongest = 30;

  static_assert(kSlots <= 64, "one bit of used_ per slot");

  // Valid only where its bit of used_ is set.
  struct Slot {
    PyObject* text;
    uint8_t size;
    char bytes[kLongest];
  };

  static PyObject* make(std::string_view name) {
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }

  // A few loads of the name rather than a walk over its bytes: the table
  // is looked up once per member, and a poor spread only costs misses.
  static size_t slot_of(std::string_view name) {
    const char* data = name.data();
    size_t size = name.size();
    uint64_t mixed = size;
    if (size >= 8) {
      mixed ^= load<uint64_t>(data) ^ (load<uint64_t>(data + size - 8) << 1);
    } else if (size >= 4) {
      uint64_t last = load<uint32_t>(data + size - 4);
      mixed ^= load<uint32_t>(data) ^ (last << 32);
    } else if (size > 0) {
      mixed ^= static_cast<unsigned char>(data[0]) |
               static_cast<uint64_t>(static_cast<unsigned char>(data[size / 2])) << 8 |
               static_cast<uint64_t>(static_cast<unsigned char>(data[size - 1])) << 16;
    }
    return static_cast<size_t>((mixed * 0x9e3779b97f4a7c15u) >> (64 - kSlotBits));
  }

  template <typename T>
  static T load(const char* at) {
    T out;
    std::memcpy(&out, at, sizeof out);
    return out;
  }

  uint64_t used_ = 0;
  Slot slots_[kSlots];
};

// JSON to Python. The walk returns new references or null; null means a
// Python error is pending unless failure_ says otherwise.
class ToPython {
 public:
  PyObject* value(const json::Value& value, size_t level) {
    switch (value.kind()) {
      case boost::json::kind::null: return Py_NewRef(Py_None);
      case boost::json::kind::bool_: return Py_NewRef(value.get_bool() ? Py_True : Py_False);
      case boost::json::kind::int64: return PyLong_FromLongLong(value.get_int64());
      case boost::json::kind::uint64: return PyLong_FromUnsignedLongLong(value.get_uint64());
      case boost::json::kind::double_: return PyFloat_FromDouble(value.get_double());
      case boost::json::kind::string: {
        const json::String& text = value.get_string();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      }
      case boost::json::kind::array: return array(value.get_array(), level);
      case boost::json::kind::object: return object(value.get_object(), level);
    }
    failure_ = failure("unknown JSON value kind");
    return nullptr;
  }

  PyObject* array(const json::Array& array, size_t level) {
    if (!enter(level)) return nullptr;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < array.size(); ++i) {
      PyObject* item = value(array[i], level + 1);
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    return list.release();
  }

  PyObject* object(const json::Object& object, size_t level) {
    if (!enter(level)) return nullptr;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& member : object) {
      Ref key = Ref::steal(keys_.get(member.key()));
      if (!key) return nullptr;
      Ref item = Ref::steal(value(member.value(), level + 1));
      if (!item) return nullptr;
      if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // Why the walk returned null.
  KestError take_failure() {
    if (failure_) return std::move(*failure_);
    return python_failure();
  }

 private:
  // Whether a container at level may be entered.
  bool enter(size_t level) {
    if (level + 1 <= json::kMaxDepth) return true;
    failure_ = too_deep();
    return false;
  }

  KeyCache keys_;
  std::optional<KestError> failure_;
};

template <typename Walk>
Result<Ref> walk_to_python(Walk walk) {
  ToPython converter;
  PyObject* made = walk(converter);
  if (made == nullptr) return converter.take_failure();
  return Ref::steal(made);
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

Result<json::Value> to_json(PyObject* object) {
  json::Value out;
  KEST_TRY(convert(object, 0, out));
  return out;
}

Result<Ref> to_python(const json::Value& value) {
  return walk_to_python([&](ToPython& converter) { return converter.value(value, 0); });
}

Result<Ref> to_python(const json::Object& object) {
  return walk_to_python([&](ToPython& converter) { return converter.object(object, 0); });
}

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
