/*
 * Reads geo points from JSON values and checks coordinates against the globe. The string form
 * splits on a single comma and parses each side with parse_decimal, which trims Unicode white
 * space and validates a decimal grammar before handing the text to strtod. The array and object
 * forms take JSON numbers through json_number. off_globe builds the message for an out-of-range
 * coordinate, printing numbers in their shortest round-trip form.
 */
#include "spatial/geo_point.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace kest::spatial {

namespace {

// Length of a Unicode White_Space code point at the start of s, 0 if none.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // U+0085 and U+00A0, the two-byte white space code points, both begin with 0xC2.
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Trailing white space: try each code point length that ends the text.
size_t space_before_end(std::string_view s) {
  // A suffix counts only when space_at reads exactly its whole length: for text ending in the
  // bytes C2 A0, the one-byte suffix A0 matches nothing and the two-byte one matches U+00A0, while
  // a suffix such as " ab" fails because only its first byte is white space.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_at(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  while (size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

// Only a is folded to lower case, so b must already be lower case, as the literals passed to it
// are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The shortest text that reads back as v: "91", "1e+308", "inf", "nan".
std::string number_text(double v) {
  char buf[32];
  // With no format given, to_chars writes the shortest text that reads back as the same double; 32
  // bytes hold any of them.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::optional<std::string> off_axis(std::string_view axis, double v, double limit) {
  // Non-finite values are caught first: a NaN fails both range comparisons and would otherwise be
  // reported as outside the range.
  if (!std::isfinite(v)) return std::string(axis) + " " + number_text(v) + " is not finite";
  // Bounds are inclusive: latitude 90 and longitude -180 are places.
  if (v >= -limit && v <= limit) return std::nullopt;
  const std::string bound = number_text(limit);
  return std::string(axis) + " " + number_text(v) + " is outside [-" + bound + ", " + bound + "]";
}

}  // namespace

std::optional<std::string> off_globe(double lat, double lon) {
  if (std::optional<std::string> why = off_axis("latitude", lat, 90.0)) return why;
  return off_axis("longitude", lon, 180.0);
}

std::optional<double> json_number(const json::Value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  std::string_view body = s;
  // The sign stays in s, which strtod reads below; it is stripped from body only for the grammar
  // check.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are matched after the sign, so "-Infinity" gives negative infinity; a sign before
  // nan is dropped.
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
  }
  // At least one digit on either side of the point is needed: "5." and ".5" pass, a lone "." does
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after its optional sign, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover text rejects the whole, which also shuts out forms strtod would take on its own:
  // "0x10" stops at the x here, and strtod's end pointer is not looked at below.
  if (i != body.size()) return std::nullopt;
  // The text is now known to be a plain decimal: strtod reads it exactly
  // (overflow gives an infinity, which the form accepts).
  const std::string copy(s);
  // The copy supplies the terminating NUL strtod needs, which a view into the caller's text lacks.
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<GeoPoint> GeoPoint::from_json(const json::Value& value) {
  // Exactly one comma, latitude first: " 41.5 , -71.2" reads as latitude 41.5 and longitude -71.2
  // since each side is trimmed, while "1,2,3" is rejected.
  if (const json::String* s = value.if_string()) {
    const std::string_view text(s->data(), s->size());
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    const std::optional<double> lat = parse_decimal(text.substr(0, comma));
    const std::optional<double> lon = parse_decimal(text.substr(comma + 1));
    if (!lat || !lon || std::isnan(*lat) || std::isnan(*lon)) return std::nullopt;
    return GeoPoint{*lat, *lon};
  }
  if (const json::Array* a = value.if_array()) {
    // GeoJSON order puts longitude first; the elements must be JSON numbers, so ["1", "2"] is
    // rejected.
    if (a->size() != 2) return std::nullopt;
    const std::optional<double> lon = json_number((*a)[0]);
    const std::optional<double> lat = json_number((*a)[1]);
    if (!lat || !lon || std::isnan(*lat) || std::isnan(*lon)) return std::nullopt;
    return GeoPoint{*lat, *lon};
  }
  if (const json::Object* o = value.if_object()) {
    const json::Value* lat_v = o->if_contains("lat");
    const json::Value* lon_v = o->if_contains("lon");
    if (lat_v == nullptr || lon_v == nullptr) return std::nullopt;
    const std::optional<double> lat = json_number(*lat_v);
    const std::optional<double> lon = json_number(*lon_v);
    if (!lat || !lon || std::isnan(*lat) || std::isnan(*lon)) return std::nullopt;
    return GeoPoint{*lat, *lon};
  }
  return std::nullopt;
}

}  // namespace kest::spatial
