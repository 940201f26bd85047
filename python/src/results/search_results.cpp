/*
 * Exposes one engine search result to Python as SearchResults, held through a shared pointer that
 * its SearchHit objects share too. The getters hits, total_hits and aggregations each build Python
 * objects on first read and cache them in the payload, so later reads return those same objects.
 * The getters take exclusive access because they fill those caches, while len() and repr() read
 * the engine result directly under shared access. new_search_results is the only constructor
 * shown; it moves the engine result onto the heap so that hits can keep it alive after the
 * SearchResults object is gone.
 */
#include "results/search_results.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/receiver.h"
#include "binding/ref.h"
#include "binding/thread_affinity.h"
#include "convert/error_map.h"
#include "convert/json_convert.h"
#include "results/search_hit.h"

namespace kest::python {

namespace {

using binding::Access;
using binding::Borrowed;
using EngineResults = exec::results::SearchResults;

struct SearchResultsData {
  static constexpr const char* kUnsendableName = "kest::results::SearchResults";
  // Holds only Python caches and the shared engine result, all safe to drop
  // on any thread that holds the interpreter lock; leaking them would keep a
  // reader snapshot (every segment's bytes) for the life of the process.
  static constexpr bool kReleaseOnAnyThread = true;

  // Takes ownership of the shared engine result; the three caches start empty and fill only on
  // first read.
  explicit SearchResultsData(std::shared_ptr<EngineResults> of) : result(std::move(of)) {}

  // The caches are Python objects the caller can put anything into, the
  // results themselves included.
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(hits.get());
    Py_VISIT(total_hits.get());
    Py_VISIT(aggregations.get());
    return 0;
  }
  // The Refs moved into these locals drop their references when this function returns, after all
  // three fields are already empty.
  void clear() {
    // Moved out before the references drop, as Py_CLEAR does: a finalizer
    // run by the drop must not find them still set.
    binding::Ref dropped_hits = std::move(hits);
    binding::Ref dropped_total = std::move(total_hits);
    binding::Ref dropped_aggregations = std::move(aggregations);
  }

  // Shared with the hits. Everything read from it here is in memory, so it
  // answers in a child forked since the search too.
  SharedResults result;
  binding::Ref hits;        // list of SearchHit, once read
  binding::Ref total_hits;  // dict, once read
  binding::Ref aggregations;  // dict, once read
  binding::ThreadAffinity affinity;
  binding::BorrowFlag borrow;
};

extern binding::Class<SearchResultsData> search_results_class;

// Callers treat an empty answer as failure and return null (or -1 from len) at once.
std::optional<Borrowed<SearchResultsData>> receiver(PyObject* self, Access access) {
  return binding::receive(search_results_class, self, access);
}

PyObject* search_results_hits(PyObject* self) {
  std::optional<Borrowed<SearchResultsData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchResultsData& data = *borrowed->data;
  // A cached list is returned with a new reference, so every read yields the same list object.
  if (data.hits) return Py_NewRef(data.hits.get());
  // For example, 10 engine hits give a 10-slot list with hit i at position i.
  size_t count = data.result.state()->hits().size();
  binding::Ref list = binding::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyObject* hit = new_search_hit(data.result, i);
    // Nothing is cached on failure, so the next read starts again; the partly filled list is
    // released by its Ref.
    if (hit == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), hit);  // steals
  }
  // The cache keeps its own reference, and release() hands the list's original reference to the
  // caller.
  data.hits = binding::Ref::borrow(list.get());
  return list.release();
}

PyObject* search_results_total_hits(PyObject* self) {
  std::optional<Borrowed<SearchResultsData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchResultsData& data = *borrowed->data;
  if (data.total_hits) return Py_NewRef(data.total_hits.get());
  // The engine's total becomes JSON and then a Python value, the {"value", "relation"} dict
  // described in the getter's doc.
  Result<binding::Ref> total = to_python(data.result.state()->total().to_json());
  // A failed conversion leaves total_hits empty, so a later read tries the conversion again.
  if (!total) return to_conversion_error(total.error(), {});
  data.total_hits = std::move(*total);
  return Py_NewRef(data.total_hits.get());
}

PyObject* search_results_aggregations(PyObject* self) {
  std::optional<Borrowed<SearchResultsData>> borrowed = receiver(self, Access::Exclusive);
  if (!borrowed) return nullptr;
  SearchResultsData& data = *borrowed->data;
  if (data.aggregations) return Py_NewRef(data.aggregations.get());
  Result<binding::Ref> converted = to_python(data.result.state()->aggregations());
  // On failure the cache stays empty; the error message gets this prefix naming aggregations.
  if (!converted) return to_conversion_error(converted.error(), "cannot convert aggregations: ");
  data.aggregations = std::move(*converted);
  return Py_NewRef(data.aggregations.get());
}

Py_ssize_t search_results_len(PyObject* self) {
  // Shared access is enough because len() writes no cache; the count comes from the engine's hits,
  // not from the cached list.
  std::optional<Borrowed<SearchResultsData>> borrowed = receiver(self, Access::Shared);
  if (!borrowed) return -1;
  return static_cast<Py_ssize_t>(borrowed->data->result.state()->hits().size());
}

PyObject* search_results_repr(PyObject* self) {
  std::optional<Borrowed<SearchResultsData>> borrowed = receiver(self, Access::Shared);
  if (!borrowed) return nullptr;
  // repr reads the engine result directly, so it builds none of the caches.
  const EngineResults& result = *borrowed->data->result.state();
  std::string text = "SearchResults(total_hits=" + std::to_string(result.total().value) +
                     ", hits=" + std::to_string(result.hits().size()) +
                     ", aggregations=" + std::to_string(result.aggregations().size()) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef kSearchResultsGetSet[] = {
    binding::getter<&search_results_hits>(
        "hits",
        "The hits as a list of SearchHit, best first (or in sort order). The same\n"
        "list object is returned on every access."),
    binding::getter<&search_results_total_hits>(
        "total_hits",
        "The total number of matches as {\"value\": n, \"relation\": \"eq\" or \"gte\"};\n"
        "\"gte\" when n is a lower bound (see the request's track_total_hits)."),
    binding::getter<&search_results_aggregations>(
        "aggregations",
        "The aggregation results as a dict by aggregation name, each as its JSON\n"
        "form in plain Python values ({} when the request had none). The same\n"
        "dict object is returned on every access."),
    binding::kGetSetEnd,
};

binding::Class<SearchResultsData> search_results_class({
    .name = "kest.SearchResults",
    .doc = "The result of one Index.search: wraps the engine's result, which keeps the\n"
           "index state the search saw, so hits read later answer from that state\n"
           "whatever was committed since. len() is the number of hits returned, not\n"
           "the total number of matches. Use it on the thread that searched.",
    .getset = kSearchResultsGetSet,
    .slots = {binding::slot<&search_results_len>(Py_sq_length),
              binding::slot<&search_results_repr>(Py_tp_repr)},
});

}  // namespace

binding::ClassDef& search_results_class_def() { return search_results_class; }

// Wrapping the result in a shared pointer lets each SearchHit keep it without holding this Python
// object.
PyObject* new_search_results(exec::results::SearchResults&& result) {
  return search_results_class.create(
      std::make_shared<exec::results::SearchResults>(std::move(result)));
}

}  // namespace kest::python
