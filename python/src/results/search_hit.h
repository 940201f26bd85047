#pragma once

// The Python class SearchHit: one hit of a SearchResults, whose accessors
// ask the engine on first use and keep the answer. Bound to the thread that
// first read SearchResults.hits.
//
// A hit holds the engine's result, not the SearchResults object: the
// results' cached hit list holds the hits, so a hit holding its
// SearchResults would make a reference cycle, and each dropped result would
// then keep its reader snapshot (every segment's bytes) until the cycle
// collector happened to run.

#include <cstddef>
#include <memory>

#include "binding/python.h"
#include "binding/type.h"
#include "exec/search_results.h"
#include "fork_rule.h"

namespace kest::python {

// The engine's result of one search, shared by its SearchResults and hits,
// with the fork generation of the search.
using SharedResults = ForkBound<std::shared_ptr<exec::results::SearchResults>>;

binding::ClassDef& search_hit_class_def();

// A new SearchHit for the hit at position of result; null with a Python
// exception set.
PyObject* new_search_hit(const SharedResults& result, size_t position);

}  // namespace kest::python
