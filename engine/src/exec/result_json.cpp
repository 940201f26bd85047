/*
 * Builds the JSON objects for a total hit count and for an explanation tree. The tree is converted
 * recursively, one call per node.
 */
#include "exec/result_json.h"

#include <cmath>

namespace kest::exec {

json::Value TotalHits::to_json() const {
  json::Object out;
  out.emplace("value", value);
  out.emplace("relation", lower_bound ? "gte" : "eq");
  return out;
}

json::Value explanation_to_json(const query::Explanation& explanation) {
  json::Object out;
  const double v = static_cast<double>(explanation.value);
  // JSON has no form for infinities or NaN, so these become null. Widening a finite float to
  // double is exact.
  out.emplace("value", std::isfinite(v) ? json::Value(v) : json::Value(nullptr));
  out.emplace("description", explanation.description);
  json::Array details;
  details.reserve(explanation.details.size());
  for (const query::Explanation& d : explanation.details) details.push_back(explanation_to_json(d));
  out.emplace("details", std::move(details));
  return out;
}

}  // namespace kest::exec
