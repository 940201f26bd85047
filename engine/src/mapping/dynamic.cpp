/*
 * Chooses a type for a document key that the mapping lacks, from its JSON value, and builds the
 * mapping records for the new field. infer_field_type switches on the JSON kind and sends strings
 * to infer_string_type, which tries integer, then finite double, then a dashed date, and otherwise
 * settles on text. Arrays defer by recursion to their first non-null element.
 * dynamic_field_mappings turns the chosen type into records and adds a keyword sub-field after a
 * text field.
 */
#include "mapping/dynamic.h"

#include <cmath>
#include <string>

#include "date/date.h"
#include "mapping/numeric_text.h"

namespace kest::mapping {

namespace {

// The shortest date that detection considers is a year-month-day: "YYYY-MM-D"
// plus one more byte; shorter texts such as "2024-03" stay text.
constexpr size_t kMinDetectedDateBytes = 10;

FieldType infer_string_type(std::string_view s, bool date_detection, bool numeric_detection) {
  if (numeric_detection) {
    std::string_view t = trim_white_space(s);
    // Integers are tried first, so "42" becomes Long and only text that fails as an integer can
    // become Double.
    if (parse_decimal_i64(t)) return FieldKind::Long;
    std::optional<double> d = parse_decimal_f64(t);
    // A decimal that is not finite does not become Double; it falls through to date detection or
    // text.
    if (d && std::isfinite(*d)) return FieldKind::Double;
  }
  if (!date_detection) return FieldKind::Text;
  // Date detection looks at the untrimmed text. The length check keeps s[4] and s[7] in range:
  // "2024-03-15" has ten bytes with dashes at 4 and 7, and only then is the date parser asked.
  if (s.size() >= kMinDetectedDateBytes && s[4] == '-' && s[7] == '-' &&
      date::parse_epoch_millis(json::Value(json::String(s.data(), s.size())))) {
    return FieldKind::Date;
  }
  return FieldKind::Text;
}

}  // namespace

Result<std::optional<FieldType>> infer_field_type(std::string_view name, const json::Value& value,
                                                  bool date_detection, bool numeric_detection) {
  switch (value.kind()) {
    case boost::json::kind::bool_: return std::optional<FieldType>(FieldKind::Boolean);
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return std::optional<FieldType>(FieldKind::Long);
    case boost::json::kind::double_: return std::optional<FieldType>(FieldKind::Double);
    case boost::json::kind::null:
    // Null and objects give an empty optional, not an error, so no field is made.
    case boost::json::kind::object: return std::optional<FieldType>();
    case boost::json::kind::string: {
      const json::String& s = value.get_string();
      return std::optional<FieldType>(infer_string_type(std::string_view(s.data(), s.size()),
                                                        date_detection, numeric_detection));
    }
    case boost::json::kind::array: break;
  }
  for (const json::Value& element : value.get_array()) {
    if (element.is_null()) continue;
    if (element.is_array()) {
      return KestError::invalid_value("field '" + json::quoted_text(name) + "': " +
                                      json::quoted(value) + " is an array inside an array (" +
                                      json::quoted(element) +
                                      " has no reading on a scalar field)");
    }
    // The loop returns on the first non-null element, so later elements never affect the type.
    return infer_field_type(name, element, date_detection, numeric_detection);
  }
  return std::optional<FieldType>();
}

std::vector<FieldMapping> dynamic_field_mappings(std::string_view name, FieldType field_type) {
  std::vector<FieldMapping> records;
  records.push_back(FieldMapping::with_defaults(std::string(name), field_type));
  if (field_type.is(FieldKind::Text)) {
    FieldMapping keyword =
        FieldMapping::with_defaults(std::string(name) + ".keyword", FieldKind::Keyword);
    keyword.store = false;
    keyword.parent = std::string(name);
    records.push_back(std::move(keyword));
  }
  return records;
}

}  // namespace kest::mapping
