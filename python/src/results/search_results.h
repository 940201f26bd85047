#pragma once

// The Python class SearchResults: one engine search result, its hits made
// into SearchHit objects on first access. Bound to the thread that searched.

#include "binding/python.h"
#include "binding/type.h"
#include "exec/search_results.h"

namespace kest::python {

binding::ClassDef& search_results_class_def();

// A new SearchResults owning result; null with a Python exception set.
PyObject* new_search_results(exec::results::SearchResults&& result);

}  // namespace kest::python
