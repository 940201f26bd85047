#include "convert/search_request.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert/json_convert.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"

namespace kest::python {

namespace {

using exec::SortField;
using exec::SortValue;

// Longer texts and lists take the JSON road, which holds every request to
// its size budget: the simple requests are small, and with these bounds none
// read here comes near that budget (a few lists and texts of this size).
constexpr size_t kMaxSimpleTextBytes = size_t{64} << 10;
constexpr Py_ssize_t kMaxSimpleListItems = 64;
// Two lists (sort, search_after) and the query's field and text.
static_assert(2 * kMaxSimpleListItems * (kMaxSimpleTextBytes + 16) + 4 * kMaxSimpleTextBytes <
              kMaxRequestJsonBytes);

// Only exact built-in types: their checks run no Python code, and an int,
// str or list subclass could convert differently through the JSON road.
bool is_exact(PyObject* o, PyTypeObject* type) { return Py_IS_TYPE(o, type); }

std::optional<std::string_view> text_of(PyObject* o) {
  if (!is_exact(o, &PyUnicode_Type)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) {
    // Lone surrogates: the JSON road reports them.
    PyErr_Clear();
    return std::nullopt;
  }
  if (static_cast<size_t>(size) > kMaxSimpleTextBytes) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

// A non-negative int below 2^63, as the JSON road reads size and from.
std::optional<uint64_t> count_of(PyObject* o) {
  if (!is_exact(o, &PyLong_Type)) return std::nullopt;
  int overflowed = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflowed);
  if (overflowed != 0 || v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool is_empty_dict(PyObject* o) { return is_exact(o, &PyDict_Type) && PyDict_Size(o) == 0; }

// The text key and the value of a dict holding exactly one item.
std::optional<std::pair<std::string_view, PyObject*>> only_item(PyObject* o) {
  if (!is_exact(o, &PyDict_Type) || PyDict_Size(o) != 1) return std::nullopt;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyDict_Next(o, &position, &key, &value);
  const std::optional<std::string_view> name = text_of(key);
  if (!name) return std::nullopt;
  return std::pair(*name, value);
}

// The query of a simple request: {"match_all": {}}, or the short form of a
// match or match_phrase query, {"match": {field: text}}, as the query parser
// reads them. The short forms are what most full-text searches send, and
// with cold caches their JSON tree and its parse took a tenth of a rare
// phrase's search.
std::optional<query::ScoringExpression> simple_query(PyObject* o) {
  using E = query::ScoringExpression;
  const auto item = only_item(o);
  if (!item) return std::nullopt;
  if (item->first == "match_all") {
    if (!is_empty_dict(item->second)) return std::nullopt;
    return E(E::MatchAll{});
  }
  const bool phrase = item->first == "match_phrase";
  if (!phrase && item->first != "match") return std::nullopt;
  const auto field = only_item(item->second);
  if (!field) return std::nullopt;
  const std::optional<std::string_view> text = text_of(field->second);
  if (!text) return std::nullopt;
  std::string name(field->first);
  if (phrase) return E(E::MatchPhrase{std::move(name), std::string(*text), std::nullopt});
  return E(E::Match{std::move(name), std::string(*text), std::nullopt});
}

std::optional<SortField> sort_entry(PyObject* o) {
  if (const std::optional<std::string_view> name = text_of(o)) {
    return exec::sort_field_named(*name);
  }
  // {key: "asc"|"desc"}; other specs (and other order text, which the
  // parser refuses) take the JSON road.
  const auto item = only_item(o);
  if (!item) return std::nullopt;
  const std::optional<std::string_view> order = text_of(item->second);
  if (!order || (*order != "asc" && *order != "desc")) return std::nullopt;
  return exec::sort_field_named(item->first, *order == "desc");
}

// Every item of a list read by `read`; none as soon as one cannot be.
template <typename Read>
auto each_read(PyObject* list, Read read)
    -> std::optional<std::vector<typename std::invoke_result_t<Read, PyObject*>::value_type>> {
  using T = typename std::invoke_result_t<Read, PyObject*>::value_type;
  const Py_ssize_t n = PyList_Size(list);
  if (n > kMaxSimpleListItems) return std::nullopt;
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<T> item = read(PyList_GetItem(list, i));
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::vector<SortField>> sort_of(PyObject* o) {
  if (!is_exact(o, &PyList_Type)) {
    std::optional<SortField> one = sort_entry(o);
    if (!one) return std::nullopt;
    return std::vector<SortField>{std::move(*one)};
  }
  return each_read(o, sort_entry);
}

// A cursor value as the JSON road reads it: null Missing, a boolean, an
// integer I64, a float F64, text Str. Non-finite floats (null on that road),
// integers past 64 bits and [segment, document] pairs take that road.
std::optional<SortValue> cursor_value(PyObject* o) {
  if (o == Py_None) return SortValue::missing();
  if (o == Py_True || o == Py_False) return SortValue::boolean(o == Py_True);
  if (is_exact(o, &PyLong_Type)) {
    int overflowed = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflowed);
    if (overflowed != 0) return std::nullopt;
    return SortValue::i64(v);
  }
  if (is_exact(o, &PyFloat_Type)) {
    const double v = PyFloat_AsDouble(o);
    if (!std::isfinite(v)) return std::nullopt;
    return SortValue::f64(v);
  }
  if (const std::optional<std::string_view> text = text_of(o)) {
    return SortValue::str(std::string(*text));
  }
  return std::nullopt;
}

std::optional<std::vector<SortValue>> cursor_of(PyObject* o) {
  if (!is_exact(o, &PyList_Type)) return std::nullopt;
  return each_read(o, cursor_value);
}

// Reads request into out; false as soon as a member is not simple.
bool read_simple_into(PyObject* request, exec::SearchExpression& out) {
  if (!is_exact(request, &PyDict_Type)) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(request, &position, &key, &value)) {
    const std::optional<std::string_view> name = text_of(key);
    if (!name) return false;
    if (*name == "query") {
      std::optional<query::ScoringExpression> query = simple_query(value);
      if (!query) return false;
      out.query.emplace(std::move(*query));
    } else if (*name == "sort") {
      std::optional<std::vector<SortField>> sort = sort_of(value);
      if (!sort) return false;
      out.sort = std::move(*sort);
    } else if (*name == "size" || *name == "from") {
      const std::optional<uint64_t> n = count_of(value);
      if (!n) return false;
      (*name == "size" ? out.size : out.from) = *n;
    } else if (*name == "search_after") {
      std::optional<std::vector<SortValue>> cursor = cursor_of(value);
      if (!cursor) return false;
      out.search_after = std::move(*cursor);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<exec::SearchExpression> read_simple_search(PyObject* request,
                                                           uint64_t default_size) {
  // Built where it is returned (one object on every road, so it is never
  // moved): a request is some hundred bytes, and a move walks each member.
  std::optional<exec::SearchExpression> out(std::in_place);
  out->size = default_size;
  if (!read_simple_into(request, *out)) out.reset();
  return out;
}

}  // namespace kest::python
