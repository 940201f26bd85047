#include "query/parser/term_level.h"

#include <cstdint>
#include <limits>

#include "query/parser/getters.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;

constexpr std::string_view kTermKeys[] = {"value", "boost"};
constexpr std::string_view kRangeKeys[] = {"gte", "gt", "lte", "lt", "boost"};
constexpr std::string_view kExistsKeys[] = {"field"};
constexpr std::string_view kPrefixKeys[] = {"value", "boost"};
constexpr std::string_view kFuzzyKeys[] = {"value", "fuzziness", "boost"};
constexpr std::string_view kPatternKeys[] = {"value", "boost"};

constexpr uint32_t kDefaultFuzziness = 2;
constexpr uint64_t kMaxFuzziness = 2;

// The common frame: the clause value is an object whose one member gives the
// field name and the field value.
struct FieldMember {
  std::string field;
  const json::Value* value;
};

Result<FieldMember> only_member(const json::Value& clause, std::string_view keyword) {
  const json::Object* object = clause.if_object();
  if (object == nullptr) {
    return KestError::invalid_query(std::string(keyword) + " query must be an object");
  }
  std::string prefix = std::string(keyword) + " query";
  if (object->empty()) return KestError::invalid_query(prefix + ": missing field");
  KEST_TRY(check_single_member(*object, prefix, "field"));
  const auto& member = *object->begin();
  return FieldMember{std::string(view(member.key())), &member.value()};
}

std::string bracket_label(std::string_view keyword, std::string_view field) {
  std::string label(keyword);
  label += '[';
  label += field;
  label += ']';
  return label;
}

// A string unchanged, booleans as true and false, numbers as the JSON writer
// prints them (2.0 stays "2.0"); nothing for null, arrays and objects.
std::optional<std::string> scalar_text(const json::Value& v) {
  if (const json::String* s = v.if_string()) return std::string(view(*s));
  if (v.is_bool()) return std::string(v.get_bool() ? "true" : "false");
  if (v.is_number()) return json::to_string(v);
  return std::nullopt;
}

std::string text_or_json(const json::Value& v) {
  if (const json::String* s = v.if_string()) return std::string(view(*s));
  return json::to_string(v);
}

// "value" that must be a string, with the message of prefix, fuzzy, regexp
// and wildcard ("{label}: missing 'value'").
Result<std::string> required_string_value(const json::Object& object, std::string_view label) {
  const json::Value* v = object.if_contains("value");
  if (v == nullptr || !v->is_string()) {
    return KestError::invalid_query(std::string(label) + ": missing 'value'");
  }
  return std::string(view(v->get_string()));
}

}  // namespace

Result<ScoringExpression> parse_term_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "term"));
  if (std::optional<std::string> text = scalar_text(*m.value)) {
    return ScoringExpression(E::Term{std::move(m.field), std::move(*text)});
  }
  if (!m.value->is_object()) return KestError::invalid_query("term query: invalid value type");
  std::string label = bracket_label("term", m.field);
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(*m.value, kTermKeys, label));
  const json::Value* v = body->if_contains("value");
  if (v == nullptr) return KestError::invalid_query(label + ": missing 'value' field");
  std::optional<std::string> text = scalar_text(*v);
  if (!text) {
    return KestError::invalid_query(label + ": 'value' must be a string, number, or bool");
  }
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", label));
  return maybe_boost(E::Term{std::move(m.field), std::move(*text)}, boost);
}

Result<ScoringExpression> parse_terms_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "terms"));
  const json::Array* array = m.value->if_array();
  if (array == nullptr) return KestError::invalid_query("terms query: values must be an array");
  E::Terms node{std::move(m.field), {}};
  node.values.reserve(array->size());
  for (const json::Value& element : *array) {
    std::optional<std::string> text = scalar_text(element);
    if (!text) return KestError::invalid_query("terms query: invalid value type in array");
    node.values.push_back(std::move(*text));
  }
  return ScoringExpression(std::move(node));
}

Result<std::optional<RangeBound>> opt_range_bound(const json::Object& object, std::string_view key,
                                                  std::string_view label) {
  const json::Value* v = non_null_member(object, key);
  if (v == nullptr) return std::optional<RangeBound>();
  switch (v->kind()) {
    case boost::json::kind::bool_: return std::optional(RangeBound::boolean(v->get_bool()));
    case boost::json::kind::int64: return std::optional(RangeBound::integer(v->get_int64()));
    case boost::json::kind::uint64: {
      uint64_t u = v->get_uint64();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::optional(RangeBound::integer(static_cast<int64_t>(u)));
      }
      return std::optional(RangeBound::real(static_cast<double>(u)));
    }
    case boost::json::kind::double_: return std::optional(RangeBound::real(v->get_double()));
    case boost::json::kind::string:
      return std::optional(RangeBound::text(std::string(view(v->get_string()))));
    default: return type_error(label, key, "a number, a string or a boolean", *v);
  }
}

Result<ScoringExpression> parse_range_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "range"));
  std::string label = bracket_label("range", m.field);
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(*m.value, kRangeKeys, label));
  E::Range node{std::move(m.field), {}, {}, {}, {}};
  KEST_ASSIGN_OR_RETURN(node.gte, opt_range_bound(*body, "gte", label));
  KEST_ASSIGN_OR_RETURN(node.gt, opt_range_bound(*body, "gt", label));
  KEST_ASSIGN_OR_RETURN(node.lte, opt_range_bound(*body, "lte", label));
  KEST_ASSIGN_OR_RETURN(node.lt, opt_range_bound(*body, "lt", label));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", label));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_exists_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kExistsKeys, "exists"));
  const json::Value* field = body->if_contains("field");
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("exists: missing 'field'");
  }
  return ScoringExpression(E::Exists{std::string(view(field->get_string()))});
}

Result<ScoringExpression> parse_prefix_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "prefix"));
  if (const json::String* s = m.value->if_string()) {
    return ScoringExpression(E::Prefix{std::move(m.field), std::string(view(*s))});
  }
  if (!m.value->is_object()) return KestError::invalid_query("prefix query: invalid value type");
  std::string label = bracket_label("prefix", m.field);
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(*m.value, kPrefixKeys, label));
  KEST_ASSIGN_OR_RETURN(std::string prefix, required_string_value(*body, label));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", label));
  return maybe_boost(E::Prefix{std::move(m.field), std::move(prefix)}, boost);
}

Result<ScoringExpression> parse_fuzzy_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "fuzzy"));
  if (!m.value->is_object()) {
    return ScoringExpression(
        E::Fuzzy{std::move(m.field), text_or_json(*m.value), kDefaultFuzziness});
  }
  std::string label = bracket_label("fuzzy", m.field);
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(*m.value, kFuzzyKeys, label));
  KEST_ASSIGN_OR_RETURN(std::string text, required_string_value(*body, label));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> fuzziness, opt_u64(*body, "fuzziness", label));
  // Keeping only the low 32 bits would silently turn 2^32 + 2 into 2 edits:
  // refuse what does not fit instead.
  // More than two edits is refused rather than run as two: the automaton
  // stops at two, and a narrower search than asked for would look complete.
  if (fuzziness && *fuzziness > kMaxFuzziness) {
    return type_error(label, "fuzziness", "0, 1 or 2", *body->if_contains("fuzziness"));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", label));
  return maybe_boost(E::Fuzzy{std::move(m.field), std::move(text),
                              static_cast<uint32_t>(fuzziness.value_or(kDefaultFuzziness))},
                     boost);
}

Result<std::pair<std::string, std::optional<double>>> parse_pattern_value(
    const json::Value& field_value, std::string_view label) {
  using Pattern = std::pair<std::string, std::optional<double>>;
  if (!field_value.is_object()) return Pattern{text_or_json(field_value), std::nullopt};
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(field_value, kPatternKeys, label));
  KEST_ASSIGN_OR_RETURN(std::string pattern, required_string_value(*body, label));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, opt_f64(*body, "boost", label));
  return Pattern{std::move(pattern), boost};
}

Result<ScoringExpression> parse_regexp_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "regexp"));
  KEST_ASSIGN_OR_RETURN(auto pattern,
                        parse_pattern_value(*m.value, bracket_label("regexp", m.field)));
  return maybe_boost(E::Regexp{std::move(m.field), std::move(pattern.first)}, pattern.second);
}

Result<ScoringExpression> parse_wildcard_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "wildcard"));
  KEST_ASSIGN_OR_RETURN(auto pattern,
                        parse_pattern_value(*m.value, bracket_label("wildcard", m.field)));
  return maybe_boost(E::Wildcard{std::move(m.field), std::move(pattern.first)}, pattern.second);
}

}  // namespace kest::query::parser
