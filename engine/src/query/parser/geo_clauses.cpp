#include "query/parser/geo_clauses.h"

#include <array>
#include <cmath>
#include <string>

#include "query/parser/getters.h"
#include "query/parser/parser.h"
#include "spatial/geo_point.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;

constexpr double kKmPerMile = 1.60934;
constexpr std::array<std::string_view, 5> kDistanceOptions = {
    "boost", "distance_type", "validation_method", "ignore_unmapped", "_name"};

// A point the clause can use; else the error `invalid` names, with the
// reason when the value reads as a point that lies off the globe.
Result<GeoPoint> point(const json::Value& value, const std::string& invalid) {
  std::optional<spatial::GeoPoint> p = spatial::GeoPoint::from_json(value);
  if (!p) return KestError::invalid_query(invalid);
  if (std::optional<std::string> why = spatial::off_globe(p->lat, p->lon)) {
    return KestError::invalid_query(invalid + ": " + *why);
  }
  return GeoPoint{p->lat, p->lon};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<double> parse_distance_km(std::string_view text) {
  // parse_decimal trims white space itself; trimming first only finds the unit.
  std::optional<double> probe;
  std::string_view body = text;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\n' ||
                           body.back() == '\r')) {
    body.remove_suffix(1);
  }
  double factor = 0.001;  // a bare number is metres
  if (ends_with(body, "km")) {
    body.remove_suffix(2);
    factor = 1.0;
  } else if (ends_with(body, "mi")) {
    body.remove_suffix(2);
    factor = kKmPerMile;
  } else if (ends_with(body, "m")) {
    body.remove_suffix(1);
  }
  probe = spatial::parse_decimal(body);
  if (!probe || !std::isfinite(*probe)) return std::nullopt;
  return *probe * factor;
}

Result<double> distance_km(std::string_view text) {
  const std::optional<double> km = parse_distance_km(text);
  const auto invalid = [&](std::string_view why) {
    return KestError::invalid_query("geo_distance: invalid distance '" + std::string(text) + "'" +
                                    std::string(why));
  };
  if (!km) return invalid("");
  // No point lies at a negative distance: the query would match nothing.
  if (*km < 0) return invalid(": a distance must not be negative");
  return *km;
}

Result<ScoringExpression> parse_geo_distance_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_distance must be an object");
  const json::Value* distance = non_null_member(*object, "distance");
  if (distance == nullptr) return KestError::invalid_query("geo_distance: missing 'distance'");
  if (!distance->is_string()) {
    // A bare number would be ambiguous: metres here, kilometres elsewhere.
    return type_error("geo_distance", "distance", "a string with a unit, such as \"5km\"",
                      *distance);
  }
  const json::Object::value_type* field = nullptr;
  for (const auto& member : *object) {
    const std::string_view key = view(member.key());
    if (key == "distance") continue;
    bool option = false;
    for (std::string_view o : kDistanceOptions) option = option || key == o;
    if (option) continue;
    if (field != nullptr) {
      return KestError::invalid_query("geo_distance: expected one field, got `" +
                                      std::string(view(field->key())) + "` and `" +
                                      std::string(key) + "`");
    }
    field = &member;
  }
  if (field == nullptr) return KestError::invalid_query("geo_distance: missing field");
  E::GeoDistance node;
  node.field = std::string(view(field->key()));
  node.distance = std::string(view(distance->get_string()));
  KEST_TRY(distance_km(node.distance));
  KEST_ASSIGN_OR_RETURN(
      node.point,
      point(field->value(), "geo_distance: invalid geo point for field '" + node.field + "'"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*object, "boost", "geo_distance"));
  return maybe_boost(ScoringExpression(std::move(node)), boost);
}

Result<ScoringExpression> parse_geo_bbox_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_bounding_box must be an object");
  if (object->empty()) return KestError::invalid_query("geo_bounding_box: missing field");
  KEST_TRY(check_single_member(*object, "geo_bounding_box", "field"));
  const auto& member = *object->begin();
  const json::Object* body = member.value().if_object();
  if (body == nullptr) {
    return KestError::invalid_query("geo_bounding_box: field value must be an object");
  }
  const json::Value* tl = body->if_contains("top_left");
  if (tl == nullptr) return KestError::invalid_query("geo_bounding_box: missing 'top_left'");
  const json::Value* br = body->if_contains("bottom_right");
  if (br == nullptr) return KestError::invalid_query("geo_bounding_box: missing 'bottom_right'");
  E::GeoBoundingBox node;
  node.field = std::string(view(member.key()));
  KEST_ASSIGN_OR_RETURN(node.top_left, point(*tl, "invalid top_left"));
  KEST_ASSIGN_OR_RETURN(node.bottom_right, point(*br, "invalid bottom_right"));
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
