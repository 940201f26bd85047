#pragma once

// A latitude/longitude pair and its reading from JSON: "lat,lon", [lon, lat]
// (GeoJSON order) or {"lat": .., "lon": ..}. Reading does not check ranges;
// whoever takes a point in from a caller asks off_globe, since stored
// values outside [-90, 90] and [-180, 180] would be misplaced by every cell,
// centroid and distance computed from them.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kest::spatial {

struct GeoPoint {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const GeoPoint&) const = default;

  // None when the value is none of the three forms, or a latitude or
  // longitude reads as NaN.
  static std::optional<GeoPoint> from_json(const json::Value& value);
};

// Why a latitude and longitude name no place on the globe: "latitude 91 is
// outside [-90, 90]", "longitude 181 is outside [-180, 180]", or "latitude
// inf is not finite" (latitude checked first); none for a place.
std::optional<std::string> off_globe(double lat, double lon);

// A JSON number (signed, unsigned or float) as a double; none for any other
// value, a numeric string included.
std::optional<double> json_number(const json::Value& v);

// A decimal number as the "lat,lon" form writes it: optional sign, digits
// with an optional point, optional exponent, or inf/infinity/nan in any case;
// Unicode white space around it is ignored. None for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kest::spatial
