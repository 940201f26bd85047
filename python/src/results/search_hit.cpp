/*
 * Implements the Python SearchHit type. Each object holds a SharedResults handle and its position
 * in the hit list, and reads the index only when asked. An accessor borrows the object through
 * receiver, looks in its own Ref cache, and on a miss gets the engine Hit from readable_hit, which
 * refuses results made before a fork. Most answers come back as JSON values and are converted to
 * Python objects; id and sort are built directly. Engine and conversion errors raise ValueError
 * and are never cached, so a later access tries again.
 */
#include "results/search_hit.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/receiver.h"
#include "binding/ref.h"
#include "binding/thread_affinity.h"
#include "convert/error_map.h"
#include "convert/json_convert.h"
#include "exec/result_json.h"
#include "results/highlight.h"
#include "results/quoted.h"

namespace kest::python {

namespace {

using binding::Access;
using binding::Borrowed;
using EngineResults = exec::results::SearchResults;

struct SearchHitData {
  // The thread-affinity name that search_hit_repr passes to affinity.check.
  static constexpr const char* kUnsendableName = "kest::results::SearchHit";
  // As for SearchResults: nothing here is bound to a thread but the rule of
  // use, and leaking would keep the reader snapshot.
  static constexpr bool kReleaseOnAnyThread = true;

  // result keeps the shared search results alive for as long as this hit exists. position is the
  // index into their hits() and is checked on every read by hit_record.
  SearchHitData(const SharedResults& of, size_t at) : result(of), position(at) {}

  // The caches can hold any converted Python objects (dicts, lists), so they are reported to the
  // cycle collector. Py_VISIT skips Refs that were never filled.
  int traverse(visitproc visit, void* arg) {
    for (const binding::Ref* cache : {&id, &source, &fields, &sort, &explain, &inner_hits}) {
      Py_VISIT(cache->get());
    }
    Py_VISIT(highlights.get());
    return 0;
  }
  // Moving each Ref into a local empties the field before the reference is dropped. Code run by
  // that drop then finds an unset cache, never a freed object.
  void clear() {
    for (binding::Ref* cache : {&id, &source, &fields, &sort, &explain, &inner_hits}) {
      binding::Ref dropped = std::move(*cache);  // unset before the drop, as Py_CLEAR does
    }
    binding::Ref dropped = std::move(highlights);
  }

  SharedResults result;
  size_t position;
  // Absent until first computed; a computed None is kept like any value.
  binding::Ref id, source, fields, sort, explain, inner_hits;
  // highlight(field)'s answers by field name: a dict, created on first use.
  binding::Ref highlights;
  binding::ThreadAffinity affinity;
  binding::BorrowFlag borrow;
};

extern binding::Class<SearchHitData> search_hit_class;

// Accessors that fill a cache ask for Access::Exclusive. score and collapse_key, which only read
// the hit record, ask for Access::Shared.
std::optional<Borrowed<SearchHitData>> receiver(PyObject* self, Access access) {
  return binding::receive(search_hit_class, self, access);
}

// The hit record, in memory since the search; null with ValueError "hit out
// of bounds".
const exec::HitRef* hit_record(const SearchHitData& data) {
  const auto& hits = data.result.state()->hits();
  // With 10 hits, positions 0 to 9 are valid and position 10 raises.
  if (data.position >= hits.size()) {
    binding::raise(PyExc_ValueError, "hit out of bounds");
    return nullptr;
  }
  return &hits[data.position];
}

// The engine's view of the hit, through which every read of the index goes:
// each accessor asks for it only after looking in its cache. Nullopt with
// ValueError when the search was made before this process was forked, or the
// position is out of bounds.
std::optional<exec::results::Hit> readable_hit(SearchHitData& data) {
  // The fork check comes first, so a child process raises the fork error rather than reading
  // through the engine.
  if (!data.result.made_here()) [[unlikely]] {
    refuse_read_from_before_fork();
    return std::nullopt;
  }
  if (hit_record(data) == nullptr) return std::nullopt;
  return data.result.state()->hit(data.position);
}

// A converted engine answer: None for nothing, else the converter's object;
// a conversion failure raises ValueError with the converter's description.
Result<binding::Ref> optional_to_python(const std::optional<json::Value>& value) {
  // None is a borrowed Py_None, which cached() then stores like any other answer, so an absent
  // value is not computed again.
  if (!value) return binding::Ref::borrow(Py_None);
  return to_python(*value);
}

// The body of every cached accessor that reads the index: returns the
// cache, or fills it with compute(data, hit), which returns the JSON answer
// (nullopt: None) or an engine error, raised as ValueError whatever its
// variant. Errors are never cached.
template <typename Compute>
PyObject* cached(PyObject* self, binding::Ref SearchHitData::*cache, Compute compute) {
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchHitData& data = *borrowed->data;
  // A hit returns the cached object itself on every access. For example, source returns the same
  // dict each time, and changes a caller makes to it show up on the next access.
  if (data.*cache) return Py_NewRef((data.*cache).get());
  std::optional<exec::results::Hit> hit = readable_hit(data);
  if (!hit) return nullptr;
  Result<std::optional<json::Value>> answer = compute(data, *hit);
  // Every engine error variant becomes ValueError here, and the cache stays unset.
  if (!answer) return to_value_error(answer.error());
  Result<binding::Ref> object = optional_to_python(*answer);
  if (!object) return to_conversion_error(object.error(), {});
  // The cache is set only once both the engine call and the conversion have succeeded.
  data.*cache = std::move(*object);
  return Py_NewRef((data.*cache).get());
}

// The id skips the JSON detour of the other accessors: the engine hands
// out the text (read with the ids of the hits beside it, kept by the
// results), and it becomes a str at once.
PyObject* search_hit_id(PyObject* self) {
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchHitData& data = *borrowed->data;
  // A document without an id caches None, so the engine is asked once either way.
  if (!data.id) {
    std::optional<exec::results::Hit> hit = readable_hit(data);
    if (!hit) return nullptr;
    const Result<std::optional<std::string_view>> id = hit->id();
    if (!id) return to_value_error(id.error());
    binding::Ref object =
        *id ? binding::Ref::steal(PyUnicode_FromStringAndSize(
                  (*id)->data(), static_cast<Py_ssize_t>((*id)->size())))
            : binding::Ref::borrow(Py_None);
    // A null here means PyUnicode_FromStringAndSize failed with its own exception set, e.g. on
    // text that is not valid UTF-8.
    if (!object) return nullptr;
    data.id = std::move(object);
  }
  return Py_NewRef(data.id.get());
}

PyObject* search_hit_source(PyObject* self) {
  return cached(self, &SearchHitData::source,
                [](SearchHitData& data, exec::results::Hit& hit)
                    -> Result<std::optional<json::Value>> {
                  // The request's source filter, taken from the shared results, decides which
                  // parts of the stored document come back.
                  return hit.source_filtered(data.result.state()->hit_output().source);
                });
}

PyObject* search_hit_fields(PyObject* self) {
  return cached(self, &SearchHitData::fields,
                [](SearchHitData& data, exec::results::Hit& hit)
                    -> Result<std::optional<json::Value>> {
                  const auto& names = data.result.state()->hit_output().fields;
                  // A request without "fields" and one with "fields": [] both give None, not an
                  // empty dict.
                  if (!names || names->empty()) return std::optional<json::Value>();
                  KEST_ASSIGN_OR_RETURN(json::Object fields, hit.fields(*names));
                  return std::optional<json::Value>(json::Value(std::move(fields)));
                });
}

// One sort value as SortValue::to_json() shows it, built without the JSON
// detour: a page of sorted hits reads these right after the search, and
// allocating and walking a JSON array per hit cost more than the search.
PyObject* sort_value_to_python(const exec::SortValue& value) {
  using Kind = exec::SortValue::Kind;
  // JSON has no NaN or infinity, so such a float becomes None here, as it would on the JSON path.
  const auto number = [](double v) {
    return std::isfinite(v) ? PyFloat_FromDouble(v) : Py_NewRef(Py_None);
  };
  switch (value.kind()) {
    // Each case reads the variant alternative by its index (0 for F32 up to 5 for Bool), so these
    // indices must stay in step with the order of SortValue::value's alternatives.
    case Kind::F32: return number(static_cast<double>(std::get<0>(value.value)));
    case Kind::Doc: {
      const exec::DocAddress& address = std::get<1>(value.value);
      // A _doc key becomes the list [segment, doc], e.g. [2, 517], a list so that it can be passed
      // back inside search_after.
      binding::Ref pair = binding::Ref::steal(PyList_New(2));
      if (!pair) return nullptr;
      PyObject* segment = PyLong_FromUnsignedLongLong(address.segment);
      if (segment == nullptr) return nullptr;
      PyList_SetItem(pair.get(), 0, segment);  // steals
      PyObject* doc = PyLong_FromUnsignedLongLong(address.doc);
      if (doc == nullptr) return nullptr;
      PyList_SetItem(pair.get(), 1, doc);
      return pair.release();
    }
    case Kind::F64: return number(std::get<2>(value.value));
    case Kind::I64: return PyLong_FromLongLong(std::get<3>(value.value));
    case Kind::Str: {
      const std::string& text = std::get<4>(value.value);
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case Kind::Bool: return Py_NewRef(std::get<5>(value.value) ? Py_True : Py_False);
    case Kind::Missing: return Py_NewRef(Py_None);
  }
  // Reached only for a kind value outside the listed enumerators; it shows as None.
  return Py_NewRef(Py_None);
}

PyObject* search_hit_sort(PyObject* self) {
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchHitData& data = *borrowed->data;
  if (!data.sort) {
    // Sort values are kept in the hit record since the search, so this uses hit_record and not
    // readable_hit. sort therefore works without the fork check that the index-reading accessors
    // make.
    const exec::HitRef* record = hit_record(data);
    if (record == nullptr) return nullptr;
    // A search by score has no sort values, and None is cached for it.
    if (!record->sort_values) {
      data.sort = binding::Ref::borrow(Py_None);
    } else {
      const std::vector<exec::SortValue>& values = *record->sort_values;
      binding::Ref list = binding::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
      if (!list) return nullptr;
      // If any item fails, the early return drops the partly filled list and data.sort stays
      // unset.
      for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = sort_value_to_python(values[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
      }
      data.sort = std::move(list);
    }
  }
  return Py_NewRef(data.sort.get());
}

PyObject* search_hit_explain(PyObject* self) {
  return cached(self, &SearchHitData::explain,
                [](SearchHitData& /*data*/, exec::results::Hit& hit)
                    -> Result<std::optional<json::Value>> {
                  KEST_ASSIGN_OR_RETURN(auto explanation, hit.explain());
                  if (!explanation) return std::optional<json::Value>();
                  return std::optional<json::Value>(exec::explanation_to_json(*explanation));
                });
}

PyObject* search_hit_inner_hits(PyObject* self) {
  return cached(self, &SearchHitData::inner_hits,
                [](SearchHitData& /*data*/, exec::results::Hit& hit)
                    -> Result<std::optional<json::Value>> {
                  KEST_ASSIGN_OR_RETURN(auto by_name, hit.inner_hits());
                  if (!by_name) return std::optional<json::Value>();
                  return std::optional<json::Value>(std::move(*by_name));
                });
}

PyObject* search_hit_score(PyObject* self) {
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Shared);
  if (!borrowed) return nullptr;
  // score comes from the in-memory hit record under a shared borrow. It has no cache and no fork
  // check.
  const exec::HitRef* record = hit_record(*borrowed->data);
  if (record == nullptr) return nullptr;
  return PyFloat_FromDouble(static_cast<double>(record->score));
}

PyObject* search_hit_collapse_key(PyObject* self) {
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Shared);
  if (!borrowed) return nullptr;
  const exec::HitRef* record = hit_record(*borrowed->data);
  if (record == nullptr) return nullptr;
  // The collapse key is converted again on each access, so each access returns a new object.
  Result<binding::Ref> key = optional_to_python(record->collapse_key);
  if (!key) return to_conversion_error(key.error(), {});
  return key->release();
}

constexpr binding::Signature<1> kHighlight{"SearchHit.highlight", {"field"}, 1};
constexpr binding::Signature<1> kHighlightWithConfig{"SearchHit.highlight_with_config",
                                                     {"config"}, 1};

PyObject* search_hit_highlight(PyObject* self, const binding::FastCall& call) {
  auto args = binding::match(kHighlight, call);
  if (!args) return nullptr;
  PyObject* field = (*args)[0];
  // The name is checked as a str before the borrow is taken. The original field object is kept as
  // the dict key.
  auto name = binding::arg_str(field, "field");
  if (!name) return nullptr;
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchHitData& data = *borrowed->data;
  if (data.highlights) {
    // A null result with no error set only means this field was never asked for. A lookup error,
    // such as a failing __hash__ of a str subclass, is passed on.
    PyObject* known = PyDict_GetItemWithError(data.highlights.get(), field);
    if (known != nullptr) return Py_NewRef(known);
    if (PyErr_Occurred()) return nullptr;
  }
  std::optional<exec::results::Hit> hit = readable_hit(data);
  if (!hit) return nullptr;
  auto spans = hit->highlight(*name);
  if (!spans) return to_value_error(spans.error());
  // A field with no match yields None, which is cached too, so it is not highlighted again.
  binding::Ref object = *spans ? binding::Ref::steal(spans_to_py_list(**spans))
                               : binding::Ref::borrow(Py_None);
  if (!object) return nullptr;
  // The dict is created only after a successful highlight, so a failed first call leaves
  // highlights unset.
  if (!data.highlights) {
    data.highlights = binding::Ref::steal(PyDict_New());
    if (!data.highlights) return nullptr;
  }
  if (PyDict_SetItem(data.highlights.get(), field, object.get()) < 0) return nullptr;
  return object.release();
}

PyObject* search_hit_highlight_with_config(PyObject* self, const binding::FastCall& call) {
  auto args = binding::match(kHighlightWithConfig, call);
  if (!args) return nullptr;
  // Nothing is cached to answer from, so results from before a fork refuse
  // before the configuration is converted, as every refusal does, without
  // building anything.
  const SearchHitData* early = search_hit_class.downcast(self);
  if (early == nullptr) return nullptr;
  if (!early->result.made_here()) [[unlikely]] return refuse_read_from_before_fork();
  // The config is converted and parsed before the object is borrowed. A conversion failure's
  // message gets the prefix "invalid highlight config: ".
  Result<json::Value> config = to_json((*args)[0], JsonUse::Request);
  if (!config) return to_conversion_error(config.error(), "invalid highlight config: ");
  Result<exec::highlight::HighlightConfig> parsed =
      exec::highlight::parse_highlight_config(*config);
  if (!parsed) return to_value_error(parsed.error());
  std::optional<Borrowed<SearchHitData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchHitData& data = *borrowed->data;
  std::optional<exec::results::Hit> hit = readable_hit(data);
  if (!hit) return nullptr;
  auto found = hit->highlight_with_config(*parsed);
  if (!found) return to_value_error(found.error());
  // No field matched: the result is None rather than an empty dict.
  if (!*found) Py_RETURN_NONE;
  binding::Ref by_field = binding::Ref::steal(PyDict_New());
  if (!by_field) return nullptr;
  // Keys go in the order the engine lists the fields; a field name listed twice keeps its last
  // spans.
  for (const exec::highlight::FieldHighlights& f : **found) {
    binding::Ref spans = binding::Ref::steal(spans_to_py_list(f.spans));
    if (!spans) return nullptr;
    binding::Ref key = binding::Ref::steal(
        PyUnicode_FromStringAndSize(f.field.data(), static_cast<Py_ssize_t>(f.field.size())));
    if (!key || PyDict_SetItem(by_field.get(), key.get(), spans.get()) < 0) return nullptr;
  }
  return by_field.release();
}

// Plain decimal, no exponent, with the fewest significant digits that give
// back the same 32-bit value ("30000000000" for 3e10, not its exact value
// 30000001024); an integral score has no fractional part.
std::string plain_decimal(float score) {
  // NaN also covers a score that search_hit_repr could not read.
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, as d.ddde±x.
  char buffer[32];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, score, std::chars_format::scientific);
  if (error != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  size_t e = text.find('e');
  std::string out;
  std::string digits;
  // The sign goes to out, and the mantissa's digits are gathered without the point: "-1.25e-01"
  // gives out "-" and digits "125".
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out += c;
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed; a '-' is kept and read as a
  // negative exponent.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  auto count = static_cast<int>(digits.size());
  // Worked cases: digits "3" with exponent 10 gives "3" plus ten zeros (30000000000); "125" with
  // exponent 1 gives "12.5"; "125" with exponent -1 gives "0.125"; "125" with exponent -3 gives
  // "0.00125".
  if (exponent >= count - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (count - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

PyObject* search_hit_repr(PyObject* self) {
  SearchHitData* data = search_hit_class.downcast(self);
  // repr checks thread affinity itself and takes no borrow of its own. It then reuses the id and
  // score getters, each of which takes its own borrow.
  if (data == nullptr || !data->affinity.check(SearchHitData::kUnsendableName)) return nullptr;
  std::string id_part = "<unknown>";
  // Any failure to read the id (a fork, damaged data, a busy object) shows as <unknown> with the
  // exception cleared, and so does a None id. repr does not raise for these.
  binding::Ref id = binding::Ref::steal(search_hit_id(self));
  if (!id) {
    PyErr_Clear();
  } else if (PyUnicode_Check(id.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(id.get(), &size);
    if (text != nullptr) {
      id_part = quoted(std::string_view(text, static_cast<size_t>(size)));
    } else {
      PyErr_Clear();
    }
  }
  // Stays NaN, shown as "score=NaN", when the score cannot be read.
  float score = std::nanf("");
  binding::Ref score_object = binding::Ref::steal(search_hit_score(self));
  if (score_object) {
    // The score was a float widened to double, so narrowing it back gives the same value. For
    // example, 0.1f then shows as "0.1", not as the double's longer digits.
    score = static_cast<float>(PyFloat_AsDouble(score_object.get()));
  } else {
    PyErr_Clear();
  }
  std::string text = "SearchHit(id=" + id_part + ", score=" + plain_decimal(score) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// score and collapse_key are read each time; the other getters cache their first successful
// answer.
PyGetSetDef kSearchHitGetSet[] = {
    binding::getter<&search_hit_score>("score", "The hit's score, as a float."),
    binding::getter<&search_hit_id>(
        "id",
        "The document's _id, or None when it has none. Raises ValueError when the\n"
        "document's stored id is damaged.\n\nComputed on first access and cached."),
    binding::getter<&search_hit_source>(
        "source",
        "The stored document, cut down by the request's \"_source\", or None when the\n"
        "request asked for no source. Raises ValueError when the stored document is\n"
        "damaged.\n\nComputed on first access and cached."),
    binding::getter<&search_hit_fields>(
        "fields",
        "The values of the request's \"fields\" as {name: [values]}, read from the\n"
        "fields' columns, or None when the request named no fields. Raises\n"
        "ValueError when a column's data for the document is damaged.\n\n"
        "Computed on first access and cached."),
    binding::getter<&search_hit_sort>(
        "sort",
        "The hit's sort values, one per sort key, or None for a search by score.\n"
        "A _doc key shows as [segment id, document number]; the list passed back as\n"
        "the request's search_after gives the page after this hit.\n\n"
        "Computed on first access and cached."),
    binding::getter<&search_hit_explain>(
        "explain",
        "How the score was computed, as a tree of {\"value\", \"description\",\n"
        "\"details\"}, or None.\n\nComputed on first access and cached."),
    binding::getter<&search_hit_inner_hits>(
        "inner_hits",
        "The matching nested documents of the request's inner_hits, by name, or\n"
        "None.\n\nComputed on first access and cached."),
    binding::getter<&search_hit_collapse_key>(
        "collapse_key",
        "The value the hit was collapsed on, or None for a search without collapse."),
    binding::kGetSetEnd,
};

PyMethodDef kSearchHitMethods[] = {
    binding::method<&search_hit_highlight>(
        "highlight",
        "highlight($self, field)\n--\n\n"
        "Every match of the query's terms in the field's stored text: a list of\n"
        "Highlight in start order (per array element), or None when the field has\n"
        "no match. Cached per field name. Raises ValueError when the hit's stored\n"
        "document is damaged."),
    binding::method<&search_hit_highlight_with_config>(
        "highlight_with_config",
        "highlight_with_config($self, config)\n--\n\n"
        "Highlights by a configuration such as {\"fields\": {\"body\":\n"
        "{\"fragment_size\": 100, \"number_of_fragments\": 3}},\n"
        "\"require_field_match\": True}: {field: [Highlight, ...]} for the fields\n"
        "with matches, or None. number_of_fragments 0 returns every match;\n"
        "otherwise only the matches inside the best windows of fragment_size\n"
        "bytes. An unknown key, a value of the wrong type and an option this\n"
        "highlighter does not implement (pre_tags, type, ...) raise ValueError.\n"
        "Not cached."),
    binding::kMethodsEnd,
};

// The class's slots and getters all refer to this object, which also creates the instances in
// new_search_hit.
binding::Class<SearchHitData> search_hit_class({
    .name = "kest.SearchHit",
    .doc = "One hit of a SearchResults. Its accessors are lazy: the document's id,\n"
           "source, fields, explanation and inner hits are read from the index state\n"
           "the search saw when first asked for, then cached. Use it on the thread\n"
           "that read SearchResults.hits.",
    .methods = kSearchHitMethods,
    .getset = kSearchHitGetSet,
    .slots = {binding::slot<&search_hit_repr>(Py_tp_repr)},
});

}  // namespace

binding::ClassDef& search_hit_class_def() { return search_hit_class; }

// position is not checked here; an out-of-range position is reported by hit_record on first
// access.
PyObject* new_search_hit(const SharedResults& result, size_t position) {
  return search_hit_class.create(result, position);
}

}  // namespace kest::python
