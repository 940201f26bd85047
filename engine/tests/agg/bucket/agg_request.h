#pragma once

// Runs a search request over a store and renders its aggregations, or
// "error: {message}" for a request that fails anywhere.

#include <memory>
#include <string>
#include <string_view>

#include "exec/execute.h"
#include "exec/search_expression.h"
#include "search/segment_store.h"

namespace kest::agg::bucket::testing {

inline std::string aggs(const std::shared_ptr<const search::SegmentStore>& s,
                        std::string_view body) {
  Result<json::Value> v = json::parse(body);
  if (!v) return "error: " + v.error().message();
  Result<exec::SearchExpression> request = exec::expression::parse_search(*v, 10);
  if (!request) return "error: " + request.error().message();
  Result<exec::results::SearchResults> r = exec::run_search(s, *request);
  if (!r) return "error: " + r.error().message();
  return json::to_string(json::Value(r->aggregations()));
}

}  // namespace kest::agg::bucket::testing
