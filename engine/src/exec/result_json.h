#pragma once

// The JSON forms of the value parts of search results that the Python result
// objects convert: the total hit count and a score explanation. (A sort
// value's form is SortValue::to_json.)

#include <cstdint>

#include "core/json.h"
#include "query/explanation.h"

namespace kest::exec {

struct TotalHits {
  uint64_t value = 0;
  // The count is a lower bound of the matches (relation "gte").
  bool lower_bound = false;

  // {"value": n, "relation": "eq" | "gte"}.
  json::Value to_json() const;

  bool operator==(const TotalHits&) const = default;
};

// {"value": v, "description": text, "details": [...]} with the value widened
// to a 64-bit number (null when not finite) and an empty array for a leaf.
// The tree is as deep as the query that explained it, which the query
// parser's nesting limit bounds.
json::Value explanation_to_json(const query::Explanation& explanation);

}  // namespace kest::exec
