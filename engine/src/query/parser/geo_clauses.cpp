#include "query/parser/geo_clauses.h"

#include <array>
#include <cmath>
#include <string>

#include "core/json.h"
#include "core/json_reader.h"
#include "query/parser/parser.h"
#include "spatial/geo_point.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

constexpr double kKmPerMile = 1.60934;
// Options of geo_distance in other engines that this one does not
// implement: named, so that a caller knows the option was read.
constexpr std::string_view kDistanceRecognized[] = {"distance_type", "validation_method",
                                                    "ignore_unmapped", "_name"};
// The other ways of giving a box's corners.
constexpr std::string_view kBoxRecognized[] = {"top_right", "bottom_left", "top",  "left",
                                               "bottom",    "right",       "wkt"};

// A point the clause can use; else the error `invalid` names, with the
// reason when the value reads as a point that lies off the globe. A point
// written as an object holds "lat" and "lon" alone: another key ("lng") is
// refused with the label `at`, not dropped.
Result<GeoPoint> point(const json::Value& value, const std::string& invalid, std::string_view at) {
  if (const json::Object* object = value.if_object()) {
    ObjectReader r(*object, at, KeyList::Plain);
    r.get("lat");
    r.get("lon");
    KEST_TRY(r.finish());
  }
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
    return KestError::invalid_query("geo_distance: invalid distance '" +
                                    json::quoted_text(text) + "'" + std::string(why));
  };
  if (!km) return invalid("");
  // No point lies at a negative distance: the query would match nothing.
  if (*km < 0) return invalid(": a distance must not be negative");
  return *km;
}

// geo_distance's one member that is not an option names the field: the
// first unread member, after which none may be left.
Result<const json::Object::value_type*> distance_field(ObjectReader& r) {
  KEST_TRY(r.refuse_recognized(kDistanceRecognized));
  const json::Object::value_type* field = r.first_unread();
  if (field == nullptr) return KestError::invalid_query("geo_distance: missing field");
  r.get(view(field->key()));
  if (const json::Object::value_type* second = r.first_unread()) {
    return KestError::invalid_query("geo_distance: expected one field, got `" +
                                    json::quoted_text(view(field->key())) + "` and `" +
                                    json::quoted_text(view(second->key())) + "`");
  }
  return field;
}

Result<ScoringExpression> parse_geo_distance_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_distance must be an object");
  ObjectReader r(*object, "geo_distance");
  const json::Value* distance = r.get_present("distance");
  r.get("boost");
  // Every key first: a second field (a misspelt option, often) is named
  // before the options are judged.
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* field, distance_field(r));
  if (distance == nullptr) return KestError::invalid_query("geo_distance: missing 'distance'");
  if (!distance->is_string()) {
    // A bare number would be ambiguous: metres here, kilometres elsewhere.
    return json::type_error("geo_distance", "distance", "a string with a unit, such as \"5km\"",
                            *distance);
  }
  E::GeoDistance node;
  node.field = std::string(view(field->key()));
  node.distance = std::string(view(distance->get_string()));
  KEST_TRY(distance_km(node.distance));
  const std::string at = "geo_distance[" + json::quoted_text(node.field) + "]";
  KEST_ASSIGN_OR_RETURN(
      node.point,
      point(field->value(),
            "geo_distance: invalid geo point for field '" + json::quoted_text(node.field) + "'",
            at));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(ScoringExpression(std::move(node)), boost);
}

Result<ScoringExpression> parse_geo_bbox_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("geo_bounding_box must be an object");
  ObjectReader outer(*object, "geo_bounding_box");
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member, outer.sole_member("field"));
  if (member == nullptr) return KestError::invalid_query("geo_bounding_box: missing field");
  const json::Object* body = member->value().if_object();
  if (body == nullptr) {
    return KestError::invalid_query("geo_bounding_box: field value must be an object");
  }
  E::GeoBoundingBox node;
  node.field = std::string(view(member->key()));
  const std::string label = "geo_bounding_box[" + json::quoted_text(node.field) + "]";
  ObjectReader r(*body, label, KeyList::Plain);
  const json::Value* tl = r.get("top_left");
  const json::Value* br = r.get("bottom_right");
  KEST_TRY(r.finish(kBoxRecognized));
  if (tl == nullptr) return KestError::invalid_query("geo_bounding_box: missing 'top_left'");
  if (br == nullptr) return KestError::invalid_query("geo_bounding_box: missing 'bottom_right'");
  KEST_ASSIGN_OR_RETURN(node.top_left, point(*tl, "invalid top_left", label + ".top_left"));
  KEST_ASSIGN_OR_RETURN(node.bottom_right,
                        point(*br, "invalid bottom_right", label + ".bottom_right"));
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
