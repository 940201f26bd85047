#pragma once

// Syntax of the geo_distance and geo_bounding_box clauses, and the distance
// texts of geo_distance. Points are read as the geo_point field reads them.

#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

// {field: point, "distance": text}; "boost" and the option keys
// "distance_type", "validation_method", "ignore_unmapped" and "_name" are
// never taken for the field, and exactly one other member must name it. The
// distance must be a string ("geo_distance: \"distance\" must be a string
// with a unit, such as \"5km\", got {}") that distance_km reads.
Result<ScoringExpression> parse_geo_distance_query(const json::Value& value);
// {field: {"top_left": point, "bottom_right": point}}; the corners are
// neither compared nor normalised.
Result<ScoringExpression> parse_geo_bbox_query(const json::Value& value);

// Kilometres of a distance text: a number followed by "km", "mi" or "m", or
// a bare number of metres; white space around the number and the text is
// ignored and units are case-sensitive. None for anything else (an unknown
// unit, no number, a number that is not finite).
std::optional<double> parse_distance_km(std::string_view text);

// The kilometres of a distance text that a geo_distance clause can use, or
// InvalidQuery: "geo_distance: invalid distance '{}'" when it does not read,
// with ": a distance must not be negative" after it for a negative one.
Result<double> distance_km(std::string_view text);

}  // namespace kest::query::parser
