#pragma once

// Binding of the geo clauses. They need nothing from the searcher: the field
// is looked up per segment, a field without a geo store there matches nothing.

#include <memory>

#include "core/result.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"

namespace kest::query {

// InvalidQuery "geo_distance: invalid distance '{}'" for a text the parser
// would have refused (a tree built by other means).
Result<std::unique_ptr<BoundQuery>> bind_geo_distance(const ScoringExpression::GeoDistance& n);
Result<std::unique_ptr<BoundQuery>> bind_geo_bounding_box(
    const ScoringExpression::GeoBoundingBox& n);
// InvalidQuery "geo_shape[{field}].shape{path}: unknown field `{member}`,
// expected one of type, coordinates" (or "type, geometries") for a member
// the shape's type does not read (spatial::first_foreign_member), then
// "geo_shape: invalid shape for field '{}'" when the shape does not read as
// GeoJSON.
Result<std::unique_ptr<BoundQuery>> bind_geo_shape(const ScoringExpression::GeoShape& n);

}  // namespace kest::query
