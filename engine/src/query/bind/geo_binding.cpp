/*
 * Builds bound geo queries from parsed geo clauses. The distance text is turned into kilometres,
 * the box corners become two points, and the shape is checked and bound with its relation. The
 * shape is checked for unknown members, parsed as GeoJSON, then checked for coordinates off the
 * globe.
 */
#include "query/bind/geo_binding.h"

#include <optional>
#include <string>

#include "core/json.h"
#include "query/geo/geo_queries.h"
#include "query/parser/geo_clauses.h"
#include "spatial/geojson.h"

namespace kest::query {

Result<std::unique_ptr<BoundQuery>> bind_geo_distance(const ScoringExpression::GeoDistance& n) {
  // A distance text that distance_km cannot read ends the bind with its error.
  KEST_ASSIGN_OR_RETURN(const double km, parser::distance_km(n.distance));
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundGeoDistanceQuery>(
      n.field, spatial::GeoPoint{n.point.lat, n.point.lon}, km));
}

Result<std::unique_ptr<BoundQuery>> bind_geo_bounding_box(
    const ScoringExpression::GeoBoundingBox& n) {
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundGeoBBoxQuery>(
      n.field, spatial::GeoPoint{n.top_left.lat, n.top_left.lon},
      spatial::GeoPoint{n.bottom_right.lat, n.bottom_right.lon}));
}

Result<std::unique_ptr<BoundQuery>> bind_geo_shape(const ScoringExpression::GeoShape& n) {
  // Named before any fault of the shape itself: a misspelt "coordinate"
  // leaves the shape without its coordinates.
  if (std::optional<spatial::ForeignMember> foreign = spatial::first_foreign_member(n.shape)) {
    return KestError::invalid_query("geo_shape[" + json::quoted_text(n.field) + "].shape" +
                                    json::quoted_text(foreign->path) +
                                    ": unknown field `" + json::quoted_text(foreign->member) +
                                    "`, expected one of " + std::string(foreign->expected));
  }
  std::optional<spatial::Geometry> shape = spatial::parse_geojson(n.shape);
  const std::string invalid =
      "geo_shape: invalid shape for field '" + json::quoted_text(n.field) + "'";
  // Any GeoJSON the parser rejects gets this generic message, with no reason attached.
  if (!shape) return KestError::invalid_query(invalid);
  // off_globe answers a reason only when the shape lies off the globe, and that reason is appended
  // to the message.
  if (std::optional<std::string> why = spatial::off_globe(*shape)) {
    return KestError::invalid_query(invalid + ": " + *why);
  }
  // The relation codes are the same on both sides.
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundGeoShapeQuery>(
      n.field, std::move(*shape), static_cast<spatial::ShapeRelation>(n.relation)));
}

}  // namespace kest::query
