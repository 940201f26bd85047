#pragma once

// A latitude/longitude pair and its reading from JSON: "lat,lon", [lon, lat]
// (GeoJSON order) or {"lat": .., "lon": ..}. Ranges are not checked: values
// outside [-90, 90] and [-180, 180] are kept as written.

#include <optional>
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

// A JSON number (signed, unsigned or float) as a double; none for any other
// value, a numeric string included.
std::optional<double> json_number(const json::Value& v);

// A decimal number as the "lat,lon" form writes it: optional sign, digits
// with an optional point, optional exponent, or inf/infinity/nan in any case;
// Unicode white space around it is ignored. None for anything else.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace kest::spatial
