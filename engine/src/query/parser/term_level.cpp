/*
 * Parses the term-level clauses from JSON into ScoringExpression nodes. Most parsers first take
 * the clause's single field member through only_member, then accept either a short scalar form or
 * an object read with ObjectReader. The bare get calls name every key the object may hold before
 * finish() is checked. Typed reads such as opt_f64 and opt_u64 follow after that. A boost, when
 * given, is applied through maybe_boost. Range bounds keep the JSON number kinds apart, so
 * integers stay exact where they fit.
 */
#include "query/parser/term_level.h"

#include <cstdint>
#include <limits>

#include "core/json_reader.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

// Used for the short form and when the object has no fuzziness key.
constexpr uint32_t kDefaultFuzziness = 2;
// Held as uint64_t so the parsed value is compared before it is narrowed to 32 bits.
constexpr uint64_t kMaxFuzziness = 2;

// The common frame: the clause value is an object whose one member gives the
// field name and the field value.
struct FieldMember {
  std::string field;
  const json::Value* value;
};

// The returned value pointer points into clause, so clause must outlive the FieldMember.
Result<FieldMember> only_member(const json::Value& clause, std::string_view keyword) {
  const json::Object* object = clause.if_object();
  if (object == nullptr) {
    return KestError::invalid_query(std::string(keyword) + " query must be an object");
  }
  std::string prefix = std::string(keyword) + " query";
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member,
                        json::sole_member(*object, prefix, "field"));
  // An empty object gives no member, e.g. {"term": {}} fails with "term query: missing field".
  if (member == nullptr) return KestError::invalid_query(prefix + ": missing field");
  return FieldMember{std::string(view(member->key())), &member->value()};
}

// For example, bracket_label("range", "age") gives "range[age]", which prefixes errors about that
// field's object.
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


// "value" that must be a string, with the message of prefix, fuzzy, regexp
// and wildcard ("{label}: missing 'value'").
Result<std::string> required_string_value(const json::Value* v, std::string_view label) {
  // An absent key (null pointer) and a non-string value give the same message, e.g. {"value": 5}
  // in a prefix on f reports "prefix[f]: missing 'value'".
  if (v == nullptr || !v->is_string()) {
    return KestError::invalid_query(std::string(label) + ": missing 'value'");
  }
  return std::string(view(v->get_string()));
}

// The field value of regexp and wildcard: a string is the pattern; an object
// {"value": <string>, "boost": <number>} gives the pattern and a boost.
Result<std::pair<std::string, std::optional<double>>> parse_pattern_value(
    const json::Value& field_value, std::string_view label);

// One range bound: nothing for an absent key or null; a boolean, an integer
// (a non-negative one only up to 2^63 - 1), a real (every float and larger
// integers) or a text bound. An array or object fails with
// {label}: "{key}" must be a number, a string or a boolean, got {value}.
Result<std::optional<RangeBound>> opt_range_bound(ObjectReader& r, std::string_view key);

}  // namespace

// null, arrays and objects fail, and write_quoted puts the offending value into the message.
Result<std::string> short_form_text(const json::Value& value, std::string_view label) {
  if (std::optional<std::string> text = scalar_text(value)) return std::move(*text);
  std::string message(label);
  message += ": the value must be a string, a number or a boolean, got ";
  json::write_quoted(value, message);
  return KestError::invalid_query(std::move(message));
}

Result<ScoringExpression> parse_term_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "term"));
  // The short form takes any scalar: {"term": {"f": 5}} becomes a Term on f for "5" with no boost.
  if (std::optional<std::string> text = scalar_text(*m.value)) {
    return ScoringExpression(E::Term{std::move(m.field), std::move(*text)});
  }
  // Reached by null and arrays; this message carries no field label.
  if (!m.value->is_object()) return KestError::invalid_query("term query: invalid value type");
  std::string label = bracket_label("term", m.field);
  ObjectReader r(m.value->get_object(), label, KeyList::Plain);
  const json::Value* v = r.get("value");
  r.get("boost");
  KEST_TRY(r.finish());
  // Unlike prefix, term accepts numbers and booleans as its value, and it has its own
  // missing-value message.
  if (v == nullptr) return KestError::invalid_query(label + ": missing 'value' field");
  std::optional<std::string> text = scalar_text(*v);
  if (!text) {
    return KestError::invalid_query(label + ": 'value' must be a string, number, or bool");
  }
  // Read after the value checks, so a bad value is reported before a bad boost.
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(E::Term{std::move(m.field), std::move(*text)}, boost);
}

Result<ScoringExpression> parse_terms_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "terms"));
  const json::Array* array = m.value->if_array();
  // Only the array form is accepted: no object form and no boost. An empty array gives Terms with
  // no values.
  if (array == nullptr) return KestError::invalid_query("terms query: values must be an array");
  E::Terms node{std::move(m.field), {}};
  node.values.reserve(array->size());
  for (const json::Value& element : *array) {
    std::optional<std::string> text = scalar_text(element);
    // One null, array or object element fails the whole clause.
    if (!text) return KestError::invalid_query("terms query: invalid value type in array");
    node.values.push_back(std::move(*text));
  }
  return ScoringExpression(std::move(node));
}

namespace {

Result<std::optional<RangeBound>> opt_range_bound(ObjectReader& r, std::string_view key) {
  // Absent keys and null both come back as a null pointer, so they give no bound.
  const json::Value* v = r.get_present(key);
  if (v == nullptr) return std::optional<RangeBound>();
  switch (v->kind()) {
    case boost::json::kind::bool_: return std::optional(RangeBound::boolean(v->get_bool()));
    case boost::json::kind::int64: return std::optional(RangeBound::integer(v->get_int64()));
    // Values up to 2^63 - 1 stay integers; larger ones, e.g. 2^63, become doubles and may be
    // rounded.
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
    // Arrays and objects end here; the error names the field label, e.g. "range[age]", and the
    // key.
    default: return json::type_error(r.label(), key, "a number, a string or a boolean", *v);
  }
}

}  // namespace

Result<ScoringExpression> parse_range_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "range"));
  std::string label = bracket_label("range", m.field);
  // ObjectReader::of refuses a value that is not an object.
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(*m.value, label, KeyList::Plain));
  // All five keys are named before finish(), so any other key fails before any bound is read.
  for (std::string_view key : {"gte", "gt", "lte", "lt", "boost"}) r.get(key);
  KEST_TRY(r.finish());
  // Nothing requires a bound: an empty object gives a Range with all four bounds absent.
  E::Range node{std::move(m.field), {}, {}, {}, {}};
  KEST_ASSIGN_OR_RETURN(node.gte, opt_range_bound(r, "gte"));
  KEST_ASSIGN_OR_RETURN(node.gt, opt_range_bound(r, "gt"));
  KEST_ASSIGN_OR_RETURN(node.lte, opt_range_bound(r, "lte"));
  KEST_ASSIGN_OR_RETURN(node.lt, opt_range_bound(r, "lt"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(std::move(node), boost);
}

Result<ScoringExpression> parse_exists_query(const json::Value& value) {
  // Here the clause value is itself the object with a "field" key, not wrapped in a field member.
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "exists", KeyList::Plain));
  const json::Value* field = r.get("field");
  KEST_TRY(r.finish());
  // A non-string field gives the same message as an absent one.
  if (field == nullptr || !field->is_string()) {
    return KestError::invalid_query("exists: missing 'field'");
  }
  return ScoringExpression(E::Exists{std::string(view(field->get_string()))});
}

Result<ScoringExpression> parse_prefix_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "prefix"));
  // Only a string is accepted in the short form: {"prefix": {"f": 5}} fails with "invalid value
  // type", whereas fuzzy accepts a number.
  if (const json::String* s = m.value->if_string()) {
    return ScoringExpression(E::Prefix{std::move(m.field), std::string(view(*s))});
  }
  if (!m.value->is_object()) return KestError::invalid_query("prefix query: invalid value type");
  std::string label = bracket_label("prefix", m.field);
  ObjectReader r(m.value->get_object(), label, KeyList::Plain);
  const json::Value* value_member = r.get("value");
  r.get("boost");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string prefix, required_string_value(value_member, label));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return maybe_boost(E::Prefix{std::move(m.field), std::move(prefix)}, boost);
}

Result<ScoringExpression> parse_fuzzy_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "fuzzy"));
  // The short form goes through short_form_text, so {"fuzzy": {"f": 12}} searches for "12" with
  // two edits.
  if (!m.value->is_object()) {
    KEST_ASSIGN_OR_RETURN(std::string text,
                          short_form_text(*m.value, bracket_label("fuzzy", m.field)));
    return ScoringExpression(E::Fuzzy{std::move(m.field), std::move(text), kDefaultFuzziness});
  }
  std::string label = bracket_label("fuzzy", m.field);
  ObjectReader r(m.value->get_object(), label, KeyList::Plain);
  const json::Value* value_member = r.get("value");
  r.get("fuzziness");
  r.get("boost");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string text, required_string_value(value_member, label));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> fuzziness, r.opt_u64("fuzziness"));
  // Keeping only the low 32 bits would silently turn 2^32 + 2 into 2 edits:
  // refuse what does not fit instead.
  // More than two edits is refused rather than run as two: the automaton
  // stops at two, and a narrower search than asked for would look complete.
  if (fuzziness && *fuzziness > kMaxFuzziness) {
    // r.get("fuzziness") is not null here because opt_u64 returned a value; for example, 3 is
    // refused with the expected text "0, 1 or 2".
    return json::type_error(label, "fuzziness", "0, 1 or 2", *r.get("fuzziness"));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  // The value is at most 2 here, so the cast to 32 bits keeps it whole.
  return maybe_boost(E::Fuzzy{std::move(m.field), std::move(text),
                              static_cast<uint32_t>(fuzziness.value_or(kDefaultFuzziness))},
                     boost);
}

namespace {

// Shared by regexp and wildcard. A scalar short form gives a pattern with no boost, so a number
// such as 7 becomes the pattern "7". The object form reads "value" and "boost" the same way prefix
// does.
Result<std::pair<std::string, std::optional<double>>> parse_pattern_value(
    const json::Value& field_value, std::string_view label) {
  using Pattern = std::pair<std::string, std::optional<double>>;
  if (!field_value.is_object()) {
    KEST_ASSIGN_OR_RETURN(std::string pattern, short_form_text(field_value, label));
    return Pattern{std::move(pattern), std::nullopt};
  }
  ObjectReader r(field_value.get_object(), label, KeyList::Plain);
  const json::Value* value_member = r.get("value");
  r.get("boost");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string pattern, required_string_value(value_member, label));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  return Pattern{std::move(pattern), boost};
}

}  // namespace

Result<ScoringExpression> parse_regexp_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "regexp"));
  KEST_ASSIGN_OR_RETURN(auto pattern,
                        parse_pattern_value(*m.value, bracket_label("regexp", m.field)));
  // pattern.second is empty in the short form and when the object has no boost.
  return maybe_boost(E::Regexp{std::move(m.field), std::move(pattern.first)}, pattern.second);
}

Result<ScoringExpression> parse_wildcard_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(FieldMember m, only_member(value, "wildcard"));
  KEST_ASSIGN_OR_RETURN(auto pattern,
                        parse_pattern_value(*m.value, bracket_label("wildcard", m.field)));
  // Same path as regexp; only the node type differs.
  return maybe_boost(E::Wildcard{std::move(m.field), std::move(pattern.first)}, pattern.second);
}

}  // namespace kest::query::parser
