#pragma once

// Syntax of the knn and geo_shape clauses, whose matching lives with the
// vector and geo stores. geo_distance and geo_bounding_box, which read geo
// points, have their syntax beside the point parser (geo_clauses.h).

#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

// k defaults to 10 and may not be 0; num_candidates defaults to k * 1.5
// rounded up. The vector's length is checked against the field at binding.
// knn takes no "filter": a filter beside it goes in a bool, where it keeps
// those of the k nearest that it matches.
inline constexpr std::string_view kKnnFilter =
    "knn takes no \"filter\": filter it in a bool, as {\"bool\": {\"must\": "
    "{\"knn\": ...}, \"filter\": ...}}, which keeps those of the k nearest documents that "
    "the filter matches";

Result<ScoringExpression> parse_knn_query(const json::Value& value);
// The shape is copied as written and read as GeoJSON only at binding.
Result<ScoringExpression> parse_geo_shape_query(const json::Value& value);

}  // namespace kest::query::parser
