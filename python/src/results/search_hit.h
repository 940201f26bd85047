#pragma once

// The Python class SearchHit: one hit of a SearchResults, whose accessors
// ask the engine on first use and keep the answer. Bound to the thread that
// first read SearchResults.hits.

#include <cstddef>
#include <memory>

#include "binding/python.h"
#include "binding/type.h"
#include "results/result_state.h"

namespace kest::python {

binding::ClassDef& search_hit_class_def();

// A new SearchHit for the hit at position of state's result; null with a
// Python exception set.
PyObject* new_search_hit(std::shared_ptr<ResultState> state, size_t position);

}  // namespace kest::python
