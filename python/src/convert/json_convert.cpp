#include "convert/json_convert.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "convert/error_map.h"
#include "writer/index_writer.h"

namespace kest::python {

// A document the converter lets through may still be refused by the writer,
// with the same words; one it refuses, the writer would have refused too.
static_assert(kMaxDocumentJsonBytes == writer::kMaxDocumentSourceBytes);

namespace {

using binding::Ref;

// collections.abc.Sequence and collections.abc.Mapping, kept for the life of
// the process like the module.
PyObject* g_sequence_abc = nullptr;
PyObject* g_mapping_abc = nullptr;

KestError failure(std::string description) { return KestError::invalid_value(std::move(description)); }

// Whether object is an instance of module.name (a datetime.datetime is a
// datetime.date too). The module is looked up only for a value no other rule
// took, on the way to refusing it.
bool is_instance_of(PyObject* object, const char* module_name, const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  Ref type = module ? Ref::steal(PyObject_GetAttrString(module.get(), name)) : Ref();
  const int found = type ? PyObject_IsInstance(object, type.get()) : -1;
  PyErr_Clear();
  return found == 1;
}

// What to write instead of a value of a type JSON has no form for, after
// its place: numpy is no dependency of this module, so its arrays and
// scalars are told by their type's module, and pointed to the method that
// gives lists and numbers, the form a vector or a document value takes
// here; a date to the text a date field reads; a Decimal to the two forms a
// number field reads (a float rounds it, text keeps its digits).
std::string unsupported_hint(PyObject* object) {
  const std::string module = binding::type_module_of(object);
  if (module == "numpy" || module.starts_with("numpy.")) {
    return ": pass a numpy value as a list or number, with .tolist()";
  }
  if (is_instance_of(object, "datetime", "date")) {
    return ": pass a date as text, with .isoformat()";
  }
  if (is_instance_of(object, "decimal", "Decimal")) return ": pass float(x) or str(x)";
  return "";
}

// The pending Python exception as a converter failure; memory that ran out
// stays out of memory, which no caller words as a bad value. Any other
// text is cut as a quoted value is: code of the caller's (a mapping's
// __getitem__) may have put the caller's value in it.
KestError python_failure() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
    PyErr_Clear();
    return KestError::out_of_memory();
  }
  return failure(json::quoted_text(binding::take_error_description()));
}

// A value of a type JSON has no form for, named by its type (cut short: a
// class may be given any name).
KestError unsupported(PyObject* object) {
  return failure("unsupported type " + json::quoted_text(binding::type_qualname_of(object)));
}

KestError too_deep(size_t limit = json::kMaxDepth) {
  return failure("nesting deeper than " + std::to_string(limit) + " levels");
}

Result<std::string_view> utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return python_failure();
  return std::string_view(data, static_cast<size_t>(size));
}

// isinstance(object, abc) as a converter result.
Result<bool> is_instance(PyObject* object, PyObject* abc) {
  int result = PyObject_IsInstance(object, abc);
  if (result < 0) return python_failure();
  return result == 1;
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

// A member name as it reads in a place: .name when it is a plain word,
// otherwise its JSON string in brackets (["a.b"]), so that no name can read
// as two steps.
std::string member_step(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
  std::string step;
  if (plain) {
    step = ".";
    step += name;
  } else {
    step = "[";
    json::write_string(name, step);
    step += "]";
  }
  return step;
}

std::string index_step(size_t at) { return "[" + std::to_string(at) + "]"; }

// Where a cut of a place may fall: back to the start of a UTF-8 character.
size_t char_start(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    --at;
  }
  return at;
}

// A place as a message shows it, steps innermost first: "$" and the steps.
// One longer than json::kMaxQuotedBytes (a path of hundreds of keys, a 1 MB
// member name) keeps its start and its end, which say where the walk went
// in and what holds the value, around " ... ({n} bytes) ... ", n its whole
// length; the cuts fall between steps where a step fits, so that the words
// after it (what to write instead) stay in the message.
std::string place_text(const std::vector<std::string>& steps) {
  std::string whole = "$";
  std::vector<size_t> starts;  // where each step begins in whole
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    starts.push_back(whole.size());
    whole += *step;
  }
  if (whole.size() <= json::kMaxQuotedBytes) return whole;
  constexpr size_t kHead = json::kMaxQuotedBytes / 3;
  constexpr size_t kTail = json::kMaxQuotedBytes - kHead;
  // The last step start within kHead bytes, past "$"; else a cut in the
  // first step.
  size_t head = 0;
  for (size_t start : starts) {
    if (start > kHead) break;
    head = start;
  }
  if (head <= 1) head = char_start(whole, kHead);
  // The first step start with at most kTail bytes after it; else a cut in
  // the last step, moved forward to a character start.
  size_t tail = whole.size();
  for (size_t start : starts) {
    if (start >= head && whole.size() - start <= kTail) {
      tail = start;
      break;
    }
  }
  if (tail == whole.size()) {
    tail = whole.size() - kTail;
    while (tail < whole.size() && (static_cast<unsigned char>(whole[tail]) & 0xC0) == 0x80) ++tail;
  }
  return whole.substr(0, head) + " ... (" + std::to_string(whole.size()) + " bytes) ... " +
         whole.substr(tail);
}

// Python to JSON: one walk per converted object.
//
// The size budget is spent as the value grows, counted as the compact JSON
// text would be, from below: a number counts one byte whatever its digits,
// null, true and false their letters, a string its UTF-8 bytes and two
// quotes, a container one byte and each element one more (its comma or
// closing bracket), a member name its bytes and three. A Python container
// met at several places (one dict in both clauses of a query) is converted
// at each of them, so a few kilobytes of shared objects can stand for
// gigabytes of JSON; the budget stops that walk once the text it stands for
// is over the limit, whatever the objects themselves take.
class ToJson {
 public:
  ToJson(uint64_t budget, std::string_view what) : left_(budget), budget_(budget), what_(what) {}

  // Converts object into out, a null value on entry. level: the number of
  // containers around object.
  Result<void> value(PyObject* object, size_t level, json::Value& out) {
    if (std::optional<Result<void>> done = exact(object, level, out)) return std::move(*done);
    if (object == Py_None) return spend(4);
    if (PyBool_Check(object)) {
      out = object == Py_True;
      return spend(object == Py_True ? 4 : 5);
    }
    if (PyLong_Check(object)) return integer(object, out);

    // Containers from here on, except str, bytes and float.
    size_t inner = level + 1;
    if (PyList_Check(object)) {
      if (inner > json::kMaxDepth) return too_deep();
      return items(object, inner, PyList_Size, PyList_GetItem, out);
    }
    if (PyTuple_Check(object)) {
      if (inner > json::kMaxDepth) return too_deep();
      return items(object, inner, PyTuple_Size, PyTuple_GetItem, out);
    }
    if (PyDict_Check(object)) {
      if (inner > json::kMaxDepth) return too_deep();
      return dict(object, inner, out);
    }
    if (PyUnicode_Check(object)) return text(object, out);
    // JSON has no bytes: text is what they most often hold, and binary data
    // travels as text in base64. A memoryview is a sequence of byte values,
    // yet no more a list of numbers than bytes are: it is refused alike.
    if (PyBytes_Check(object) || PyByteArray_Check(object)) {
      return located(unsupported(object),
                     ": decode it to str (.decode() for text, base64 for binary data)");
    }
    if (PyMemoryView_Check(object)) {
      return located(unsupported(object),
                     ": decode it to str (.tobytes().decode() for text, base64 for binary "
                     "data)");
    }
    if (PyFloat_Check(object)) return number(object, out);
    // A set has no order, and an array keeps one: stored, the set's order of
    // the moment would read as if it meant something, and differ between
    // runs.
    if (PyAnySet_Check(object)) {
      return located(unsupported(object),
                     ": a set has no order; pass a list, e.g. sorted(x)");
    }
    KEST_ASSIGN_OR_RETURN(bool sequence, is_instance(object, g_sequence_abc));
    if (sequence) {
      if (inner > json::kMaxDepth) return too_deep();
      return sequence_items(object, inner, out);
    }
    KEST_ASSIGN_OR_RETURN(bool mapping, is_instance(object, g_mapping_abc));
    if (mapping) {
      if (inner > json::kMaxDepth) return too_deep();
      return mapping_members(object, inner, out);
    }
    return located(unsupported(object),
                   unsupported_hint(object));
  }

  // The error of a failed walk, with the place of a refused value.
  KestError finish(KestError error) {
    if (!located_) return error;
    return failure(error.message() + " at " + place_text(steps_) + hint_);
  }

 private:
  Result<void> spend(uint64_t bytes) {
    if (bytes > left_) [[unlikely]] {
      return failure(std::string(what_) + " is larger than the limit of " +
                     std::to_string(budget_) + " bytes (" + std::to_string(budget_ >> 20) +
                     " MiB) per " + std::string(what_) + ", counted as compact JSON");
    }
    left_ -= bytes;
    return ok();
  }

  // A value JSON cannot hold, refused naming its place (the steps are
  // recorded on the way out), then what to pass instead when there is a
  // way.
  KestError located(KestError error, std::string hint = {}) {
    located_ = true;
    hint_ = std::move(hint);
    return error;
  }

  // JSON has no NaN or infinity: such a number is refused, naming its place,
  // rather than turned into something the caller did not write.
  Result<void> finite(double v, json::Value& out) {
    if (!std::isfinite(v)) [[unlikely]] {
      return located(failure(std::string("non-finite number ") +
                             (std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf")));
    }
    out = v;
    return ok();
  }

  // Record the step on the way out of a failed walk whose error names a place.
  Result<void> at_index(Result<void> done, size_t index) {
    if (!done && located_) steps_.push_back(index_step(index));
    return done;
  }
  Result<void> at_member(Result<void> done, std::string_view name) {
    if (!done && located_) steps_.push_back(member_step(name));
    return done;
  }

  Result<void> number(PyObject* object, json::Value& out) {
    double v = PyFloat_AsDouble(object);
    if (v == -1.0 && PyErr_Occurred() != nullptr) return python_failure();
    KEST_TRY(spend(1));
    return finite(v, out);
  }

  Result<void> integer(PyObject* object, json::Value& out) {
    KEST_TRY(spend(1));
    int overflowed = 0;
    long long v = PyLong_AsLongLongAndOverflow(object, &overflowed);
    if (v == -1 && PyErr_Occurred() != nullptr) return python_failure();
    if (overflowed == 0) {
      if (v >= 0) {
        out = static_cast<uint64_t>(v);
      } else {
        out = static_cast<int64_t>(v);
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
      return located(wide_int_failure(object, false));
    }
    return located(wide_int_failure(object, true));
  }

  Result<void> text(PyObject* object, json::Value& out) {
    KEST_ASSIGN_OR_RETURN(std::string_view t, utf8(object));
    KEST_TRY(spend(t.size() + 2));
    out.emplace_string().assign(t.data(), t.size());
    return ok();
  }

  // The built-in types themselves, told apart by type identity: every check
  // of the general order is a call under the limited API, and requests and
  // documents are almost wholly made of these. None of them can match an
  // earlier rule of that order, so the result is the same.
  std::optional<Result<void>> exact(PyObject* object, size_t level, json::Value& out) {
    PyTypeObject* type = Py_TYPE(object);
    size_t inner = level + 1;
    if (type == &PyFloat_Type) return number(object, out);
    if (type == &PyUnicode_Type) return text(object, out);
    if (type == &PyLong_Type) return integer(object, out);
    if (type == &PyDict_Type) {
      if (inner > json::kMaxDepth) return too_deep();
      return dict(object, inner, out);
    }
    if (type == &PyList_Type) {
      if (inner > json::kMaxDepth) return too_deep();
      return items(object, inner, PyList_Size, PyList_GetItem, out);
    }
    return std::nullopt;
  }

  // Lists and tuples by index, re-reading the size after each element that
  // ran Python code: it may shrink or grow the list. The array is sized up
  // front and the elements converted in place.
  template <typename SizeFn, typename GetFn>
  Result<void> items(PyObject* object, size_t level, SizeFn size, GetFn get, json::Value& out) {
    KEST_TRY(spend(1));
    json::Array& array = out.emplace_array();
    Py_ssize_t count = size(object);
    array.resize(static_cast<size_t>(count));
    Py_ssize_t i = 0;
    for (; i < count; ++i) {
      PyObject* item = get(object, i);
      if (item == nullptr) return python_failure();
      auto index = static_cast<size_t>(i);
      if (index == array.size()) array.emplace_back(nullptr);
      json::Value& slot = array[index];
      // A float, the bulk of a vector, takes neither a reference (no Python
      // code runs to convert it) nor the general dispatch and its result.
      // One compare for the budget and one for finiteness; the refusal is
      // built out of line.
      if (Py_IS_TYPE(item, &PyFloat_Type)) {
        const double v = PyFloat_AsDouble(item);
        if (left_ < 2 || !std::isfinite(v)) [[unlikely]] {
          KEST_TRY(spend(2));
          return at_index(finite(v, slot), index);
        }
        left_ -= 2;
        slot = v;
        continue;
      }
      KEST_TRY(spend(1));
      Ref held = Ref::borrow(item);  // converting it may run code that drops it
      KEST_TRY(at_index(value(held.get(), level, slot), index));
      count = size(object);
    }
    array.resize(static_cast<size_t>(i));
    return ok();
  }

  // A member name JSON cannot hold (an int key, a tuple), named as Python
  // writes it (in ASCII, so that cutting it short cannot split a
  // character); its place is the object that holds it.
  static KestError key_failure(PyObject* key) {
    constexpr size_t kShown = 40;
    Ref shown = Ref::steal(PyObject_ASCII(key));
    std::string name =
        shown && PyUnicode_Check(shown.get()) ? binding::utf8_or_placeholder(shown.get()) : "?";
    PyErr_Clear();
    if (name.size() > kShown) name = name.substr(0, kShown) + "...";
    return failure("member name " + name + " of type " +
                   json::quoted_text(binding::type_qualname_of(key)) + " is not text");
  }

  Result<std::string_view> key_text(PyObject* key) {
    if (!PyUnicode_Check(key)) [[unlikely]] return located(key_failure(key), ": pass str(key)");
    KEST_ASSIGN_OR_RETURN(std::string_view name, utf8(key));
    KEST_TRY(spend(name.size() + 4));  // quotes, colon and comma or closing brace
    return name;
  }

  // The slot of a member, converted in place. A name met twice (two str
  // subclass keys with one text) keeps its first place and its last value.
  static json::Value& member_slot(json::Object& object, std::string_view name) {
    json::Value& slot = object.emplace(name, nullptr).first->value();
    slot = nullptr;
    return slot;
  }

  Result<void> dict(PyObject* object, size_t level, json::Value& out) {
    KEST_TRY(spend(1));
    json::Object& members = out.emplace_object();
    members.reserve(static_cast<size_t>(PyDict_Size(object)));
    Py_ssize_t position = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(object, &position, &raw_key, &raw_value)) {
      // Held: converting the value may run code that changes the dict.
      Ref key = Ref::borrow(raw_key);
      Ref item = Ref::borrow(raw_value);
      KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
      KEST_TRY(at_member(value(item.get(), level, member_slot(members, name)), name));
    }
    return ok();
  }

  Result<void> sequence_items(PyObject* object, size_t level, json::Value& out) {
    KEST_TRY(spend(1));
    Py_ssize_t length = PyObject_Size(object);
    if (length < 0) return python_failure();
    json::Array& array = out.emplace_array();
    array.resize(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(object, i));
      if (!item) return python_failure();
      KEST_TRY(spend(1));
      auto index = static_cast<size_t>(i);
      KEST_TRY(at_index(value(item.get(), level, array[index]), index));
    }
    return ok();
  }

  Result<void> mapping_members(PyObject* object, size_t level, json::Value& out) {
    KEST_TRY(spend(1));
    Ref keys = Ref::steal(PyMapping_Keys(object));  // a new list
    if (!keys) return python_failure();
    json::Object& members = out.emplace_object();
    for (Py_ssize_t i = 0; i < PyList_Size(keys.get()); ++i) {
      Ref key = Ref::borrow(PyList_GetItem(keys.get(), i));
      if (!key) return python_failure();
      KEST_ASSIGN_OR_RETURN(std::string_view name, key_text(key.get()));
      Ref item = Ref::steal(PyObject_GetItem(object, key.get()));
      if (!item) return python_failure();
      KEST_TRY(at_member(value(item.get(), level, member_slot(members, name)), name));
    }
    return ok();
  }

  uint64_t left_;
  const uint64_t budget_;
  const std::string_view what_;
  // Whether the failure names a place; steps_ then holds it, innermost
  // first, and hint_ what follows it.
  bool located_ = false;
  std::vector<std::string> steps_;
  std::string hint_;
};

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
  // Values handed back wrap stored ones (a get's record, aggregation
  // buckets around a top_hits hit): their limit leaves room for that.
  bool enter(size_t level) {
    if (level + 1 <= json::kMaxResultDepth) return true;
    failure_ = too_deep(json::kMaxResultDepth);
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

Result<json::Value> to_json(PyObject* object, JsonUse use) {
  const bool document = use == JsonUse::Document;
  ToJson walk(document ? kMaxDocumentJsonBytes : kMaxRequestJsonBytes,
              document ? "document" : "request");
  json::Value out;
  Result<void> done = walk.value(object, 0, out);
  if (!done) return walk.finish(std::move(done).error());
  return out;
}

Result<Ref> to_python(const json::Value& value) {
  return walk_to_python([&](ToPython& converter) { return converter.value(value, 0); });
}

Result<Ref> to_python(const json::Object& object) {
  return walk_to_python([&](ToPython& converter) { return converter.object(object, 0); });
}

std::optional<json::Value> py_to_json(PyObject* object, JsonUse use) {
  Ref hold = Ref::borrow(object);  // the caller's object stays alive whatever Python code runs
  Result<json::Value> converted = to_json(object, use);
  if (!converted) {
    to_conversion_error(converted.error(), "Python to JSON: ");
    return std::nullopt;
  }
  return std::move(converted).value();
}

PyObject* json_to_py(const json::Value& value) {
  Result<Ref> converted = to_python(value);
  if (!converted) return to_conversion_error(converted.error(), "JSON to Python: ");
  return std::move(converted).value().release();
}

}  // namespace kest::python
