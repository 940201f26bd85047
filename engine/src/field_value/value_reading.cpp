/*
 * Converts one JSON value into the text, integer, double, boolean or IP form a mapped field
 * stores. Errors are InvalidValue messages that name the field, quote the value and end with the
 * field's type in parentheses. elements decides whether a value is absent, one value or a list.
 * Each converter takes a single element, returns an empty optional for null, and refuses arrays
 * and objects. at_element adds which element of the whole value failed.
 */
#include "field_value/value_reading.h"

#include <cmath>
#include <limits>
#include <utility>

#include "date/ip.h"
#include "mapping/numeric_text.h"

namespace kest::field_value {

namespace {

// 2^63 as a double: the first float beyond the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Finite with no fraction: 3.0 is integral, while 2.5 and infinities are not.
bool is_integral(double d) { return std::isfinite(d) && d == std::trunc(d); }

std::optional<int64_t> integral_double(double d) {
  // -2^63 is a valid int64, but 2^63 is one past the largest, so the lower bound is inclusive and
  // the upper one exclusive; 1e19 is integral yet gives none.
  if (!is_integral(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::string_view string_of(const json::Value& value) {
  const json::String& s = value.get_string();
  return std::string_view(s.data(), s.size());
}

}  // namespace

KestError not_a(const mapping::FieldMapping& f, const json::Value& value, std::string_view kind) {
  return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                  json::quoted(value) +
                                  " is not " + std::string(kind) + " (" +
                                  std::string(f.field_type.mapping_name()) + " field)");
}

// An empty array or object counts as valueless, while 0, false and "" do not.
bool is_valueless(const json::Value& value) {
  if (value.is_null()) return true;
  if (value.is_array()) {
    for (const json::Value& e : value.get_array()) {
      if (!is_valueless(e)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    for (const auto& kv : value.get_object()) {
      if (!is_valueless(kv.value())) return false;
    }
    return true;
  }
  return false;
}

KestError at_element(KestError error, size_t index, const json::Value& whole) {
  // Only InvalidValue messages gain the element; other errors pass through untouched. A message
  // ending in "(long field)" gets the element inside that parenthesis, as "(long field; element 2
  // of <whole>)".
  if (error.kind() != ErrorKind::InvalidValue) return error;
  std::string message = error.message();
  std::string suffix = "element " + std::to_string(index) + " of " + json::quoted(whole);
  if (!message.empty() && message.back() == ')') {
    message.pop_back();
    message += "; " + suffix + ")";
  } else {
    message += " (" + suffix + ")";
  }
  return KestError::invalid_value(std::move(message));
}

Result<Reading> elements(const mapping::FieldMapping& f, const json::Value& value) {
  if (value.is_null()) return Reading{};
  if (value.is_array()) {
    const json::Array& items = value.get_array();
    if (f.field_type.is(mapping::FieldKind::GeoPoint)) {
      // A geo_point array whose first element is a number is one point. Any other array, empty
      // ones included, is a list of points, with no nested-array check.
      if (!items.empty() && items.front().is_number()) return Reading{Reading::Count::One, &value};
      return Reading{Reading::Count::Many, &value};
    }
    // Other types refuse an array inside an array; arrays of objects pass here and are refused by
    // the converters.
    for (const json::Value& e : items) {
      if (!e.is_array()) continue;
      return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                      json::quoted(value) +
                                      " is an array inside an array (" + json::quoted(e) +
                                      " has no reading on a " +
                                      std::string(f.field_type.mapping_name()) + " field)");
    }
    return Reading{Reading::Count::Many, &value};
  }
  // An object holding nothing but nulls or empty containers is absent, like null. A Reading points
  // at `value` itself, so it lives only as long as the caller's value.
  if (value.is_object() && is_valueless(value)) return Reading{};
  return Reading{Reading::Count::One, &value};
}

Result<std::optional<std::string>> text_of(const mapping::FieldMapping& f,
                                           const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return std::optional<std::string>();
    case boost::json::kind::string: return std::optional<std::string>(string_of(value));
    case boost::json::kind::bool_:
      return std::optional<std::string>(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // Booleans and numbers are read as their JSON spelling.
    case boost::json::kind::double_: return std::optional<std::string>(json::to_string(value));
    case boost::json::kind::array:
    case boost::json::kind::object: break;
  }
  return not_a(f, value, "text");
}

Result<std::optional<int64_t>> integer_of(const mapping::FieldMapping& f,
                                          const json::Value& value) {
  std::optional<int64_t> out;
  // An integer past the 64-bit range is no less an integer: it is refused
  // for its size, not its kind.
  bool wide = false;
  switch (value.kind()) {
    case boost::json::kind::null: return std::optional<int64_t>();
    case boost::json::kind::int64: out = value.get_int64(); break;
    case boost::json::kind::uint64:
      // Below 2^63 the value fits an int64; from 2^63 up it is an integer too wide for a long.
      if (value.get_uint64() < static_cast<uint64_t>(kTwoPow63)) {
        out = static_cast<int64_t>(value.get_uint64());
      } else {
        wide = true;
      }
      break;
    case boost::json::kind::double_:
      out = integral_double(value.get_double());
      // A fraction such as 2.5 leaves out empty and wide false, giving "is not an integer"; 1e19
      // is integral but out of range, so it is wide.
      wide = !out && is_integral(value.get_double());
      break;
    case boost::json::kind::string: {
      std::string_view t = mapping::trim_white_space(string_of(value));
      // Integer text is tried first, so a long such as 9007199254740993 is not rounded through a
      // double. Only then is the text read as a decimal: "3.0" gives 3, while "2.5" is not an
      // integer.
      out = mapping::parse_decimal_i64(t);
      if (!out) {
        std::optional<double> d = mapping::parse_decimal_f64(t);
        if (d) {
          out = integral_double(*d);
          wide = !out && is_integral(*d);
        }
      }
      break;
    }
    default: break;
  }
  // An integer field is matched by term and range queries as 32 bits: a
  // wider value would be stored, sorted and aggregated, yet never found.
  constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
  const bool integer_field = f.field_type.is(mapping::FieldKind::Integer);
  // Integer fields are checked before the wide case, so 3000000000, or any too-wide value, fails
  // here with the 32-bit message, while a long field keeps 3000000000.
  if (integer_field && (wide || (out && (*out < kI32Min || *out > kI32Max)))) {
    return not_a(f, value, "an integer in [-2147483648, 2147483647]");
  }
  if (wide) {
    return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                    json::quoted(value) +
                                    " is out of range for a long, [-9223372036854775808, "
                                    "9223372036854775807] (" +
                                    std::string(f.field_type.mapping_name()) + " field)");
  }
  // Booleans, arrays, objects and unparsable strings reach this point with out empty.
  if (!out) return not_a(f, value, "an integer");
  return out;
}

Result<std::optional<double>> float_of(const mapping::FieldMapping& f, const json::Value& value) {
  std::optional<double> out;
  switch (value.kind()) {
    case boost::json::kind::null: return std::optional<double>();
    case boost::json::kind::int64: out = static_cast<double>(value.get_int64()); break;
    case boost::json::kind::uint64: out = static_cast<double>(value.get_uint64()); break;
    case boost::json::kind::double_: out = value.get_double(); break;
    case boost::json::kind::string:
      out = mapping::parse_decimal_f64(mapping::trim_white_space(string_of(value)));
      break;
    default: break;
  }
  // A value built outside the JSON reader can hold an infinity or NaN; a
  // column of floats must not.
  if (!out || !std::isfinite(*out)) return not_a(f, value, "a finite number");
  // A float field promises 32-bit values; one past the float range would
  // only be an infinity there.
  if (f.field_type.is(mapping::FieldKind::Float) &&
      std::fabs(*out) > static_cast<double>(std::numeric_limits<float>::max())) {
    // 1e39 ends here on a float field, while a double field keeps it.
    return not_a(f, value, "a number in the 32-bit float range");
  }
  return out;
}

Result<std::optional<bool>> boolean_of(const mapping::FieldMapping& f, const json::Value& value) {
  if (value.is_null()) return std::optional<bool>();
  if (value.is_bool()) return std::optional<bool>(value.get_bool());
  if (value.is_string()) {
    std::string_view s = string_of(value);
    // Only these exact lowercase strings count: "True", "1" and the number 1 are all refused.
    if (s == "true") return std::optional<bool>(true);
    if (s == "false") return std::optional<bool>(false);
  }
  return not_a(f, value, "a boolean (true or false)");
}

Result<std::optional<std::string>> ip_of(const mapping::FieldMapping& f, const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(std::optional<std::string> text, text_of(f, value));
  if (!text) return text;
  // Numbers and booleans reach this call as their JSON text. An empty result means the text is not
  // an address.
  std::string normalized = ip::normalize_ip(*text);
  if (normalized.empty()) return not_a(f, value, "an IP address");
  return std::optional<std::string>(std::move(normalized));
}

}  // namespace kest::field_value
