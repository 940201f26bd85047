#pragma once

// The Python class SearchResults: one engine search result, its hits made
// into SearchHit objects on first access. Bound to the thread that searched.

#include <memory>

#include "binding/python.h"
#include "binding/type.h"
#include "results/result_state.h"

namespace kest::python {

binding::ClassDef& search_results_class_def();

// A new SearchResults over state; null with a Python exception set.
PyObject* new_search_results(std::shared_ptr<ResultState> state);

}  // namespace kest::python
