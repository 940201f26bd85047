#pragma once

// What a SearchResults object and its SearchHit objects share: the engine's
// result and the parts of the request the hits read it with.
//
// The hits hold this state, not the SearchResults object: the results'
// cached hit list holds the hits, so a hit holding its SearchResults would
// make a reference cycle, and each dropped result would then keep its reader
// snapshot (every segment's bytes) until the cycle collector happened to run.

#include <optional>
#include <string>
#include <vector>

#include "exec/search_results.h"
#include "exec/source_filter.h"

namespace kest::python {

struct ResultState {
  search::results::SearchResults result;
  search::SourceFilter source_filter;
  // The request's "fields" strings; absent when it had no "fields" array.
  std::optional<std::vector<std::string>> field_names;
};

}  // namespace kest::python
