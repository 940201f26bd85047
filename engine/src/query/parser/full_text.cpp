/*
 * Turns the bodies of match, match_phrase, match_bool_prefix and multi_match into
 * ScoringExpression nodes. The first three take one field member whose value is either the query
 * text as a bare string or an object with "query" and an optional "analyzer"; match also reads
 * "boost" and passes it to maybe_boost. match_phrase and match_bool_prefix share parse_phrase_like
 * and differ only in the message texts their AnalyzedClause carries. multi_match reads one flat
 * object in which "type" picks the default tie_breaker and may set last_token_prefix.
 */
#include "query/parser/full_text.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_reader.h"
#include "query/parser/numbers.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using E = ScoringExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

// The fixed texts of match_phrase and match_bool_prefix, which differ only
// in wording.
struct AnalyzedClause {
  // Starts the label of the object form: the keyword, then the field's quoted_text in brackets.
  // That label begins the error messages raised inside the field's object.
  const char* keyword;
  const char* prefix;  // what the clause's messages about its members start with
  const char* not_object;
  const char* no_member;
  const char* bad_value;
};
// The match_phrase prefix says "match_phrase query", while the match_bool_prefix prefix below
// leaves out "query".
constexpr AnalyzedClause kMatchPhrase = {"match_phrase", "match_phrase query",
                                         "match_phrase query must be an object",
                                         "match_phrase query: missing field",
                                         "match_phrase: invalid field value"};
constexpr AnalyzedClause kMatchBoolPrefix = {
    "match_bool_prefix", "match_bool_prefix", "match_bool_prefix must be an object",
    "match_bool_prefix: missing field", "match_bool_prefix: invalid field value"};

// What parse_phrase_like hands back; analyzer stays empty for the bare-string form and when the
// object has no "analyzer".
struct AnalyzedText {
  std::string field;
  std::string query;
  std::optional<std::string> analyzer;
};

// Copies an optional borrowed view into an owned string, so the node does not borrow from the
// JSON. An absent view stays nullopt.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Order of checks: the value must be an object, then have one member (the field), whose value is a
// string or an object. The first failure returns the matching message from clause.
Result<AnalyzedText> parse_phrase_like(const json::Value& value, const AnalyzedClause& clause) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query(clause.not_object);
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member,
                        json::sole_member(*object, clause.prefix, "field"));
  // A null member is treated as an empty object and gets the no_member message.
  if (member == nullptr) return KestError::invalid_query(clause.no_member);
  AnalyzedText out{std::string(view(member->key())), {}, {}};
  const json::Value& field_value = member->value();
  // Bare-string form: the string is the query text and no analyzer is set.
  if (const json::String* s = field_value.if_string()) {
    out.query = std::string(view(*s));
    return out;
  }
  if (!field_value.is_object()) return KestError::invalid_query(clause.bad_value);
  std::string label = std::string(clause.keyword) + "[" + json::quoted_text(out.field) + "]";
  ObjectReader r(field_value.get_object(), label, KeyList::Plain);
  const json::Value* query = r.get("query");
  // "analyzer" is named to the reader before finish, and its value is read only after the query
  // check.
  r.get("analyzer");
  KEST_TRY(r.finish());
  // A "query" that is absent, null or not a string gets the "missing" message, not a type error.
  if (query == nullptr || !query->is_string()) {
    return KestError::invalid_query(label + ": missing 'query'");
  }
  out.query = std::string(view(query->get_string()));
  KEST_ASSIGN_OR_RETURN(auto analyzer, r.opt_str("analyzer"));
  out.analyzer = owned(analyzer);
  return out;
}

}  // namespace

// Same shape as parse_phrase_like, plus "boost". Its missing-query message ends in "field", unlike
// the phrase-like one.
Result<ScoringExpression> parse_match_query(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("match query must be an object");
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member,
                        json::sole_member(*object, "match query", "field"));
  if (member == nullptr) return KestError::invalid_query("match query: missing field");
  std::string field(view(member->key()));
  const json::Value& field_value = member->value();
  if (const json::String* s = field_value.if_string()) {
    // The bare-string form takes no boost, so the node is returned unwrapped.
    return ScoringExpression(E::Match{std::move(field), std::string(view(*s)), std::nullopt});
  }
  if (!field_value.is_object()) return KestError::invalid_query("match query: invalid field value");
  std::string label = "match[" + json::quoted_text(field) + "]";
  ObjectReader r(field_value.get_object(), label, KeyList::Plain);
  const json::Value* query = r.get("query");
  r.get("analyzer");
  r.get("boost");
  KEST_TRY(r.finish());
  if (query == nullptr || !query->is_string()) {
    return KestError::invalid_query(label + ": missing 'query' field");
  }
  KEST_ASSIGN_OR_RETURN(auto analyzer, r.opt_str("analyzer"));
  KEST_ASSIGN_OR_RETURN(std::optional<double> boost, r.opt_f64("boost"));
  // maybe_boost gets the boost as read, which is nullopt when "boost" is absent or null.
  return maybe_boost(
      E::Match{std::move(field), std::string(view(query->get_string())), owned(analyzer)}, boost);
}

Result<ScoringExpression> parse_match_phrase_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(AnalyzedText t, parse_phrase_like(value, kMatchPhrase));
  return ScoringExpression(
      E::MatchPhrase{std::move(t.field), std::move(t.query), std::move(t.analyzer)});
}

Result<ScoringExpression> parse_match_bool_prefix_query(const json::Value& value) {
  KEST_ASSIGN_OR_RETURN(AnalyzedText t, parse_phrase_like(value, kMatchBoolPrefix));
  return ScoringExpression(
      E::MatchBoolPrefix{std::move(t.field), std::move(t.query), std::move(t.analyzer)});
}

Result<ScoringExpression> parse_multi_match_query(const json::Value& value) {
  // The five keys are named before finish, so these are the only keys the object may hold.
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "multi_match", KeyList::Plain));
  const json::Value* query = r.get("query");
  const json::Value* fields_value = r.get("fields");
  for (std::string_view key : {"analyzer", "type", "tie_breaker"}) r.get(key);
  KEST_TRY(r.finish());
  if (query == nullptr || !query->is_string()) {
    return KestError::invalid_query("multi_match: missing 'query'");
  }
  // An empty "fields" array passes this check and the loop, and gives a node with no fields.
  if (fields_value == nullptr || !fields_value->is_array()) {
    return KestError::invalid_query("multi_match: missing 'fields' array");
  }
  E::MultiMatch node;
  node.query = std::string(view(query->get_string()));
  for (const json::Value& f : fields_value->get_array()) {
    const json::String* s = f.if_string();
    if (s == nullptr) {
      return KestError::invalid_query("multi_match: fields[] entries must be strings, got " +
                                      json::quoted(f));
    }
    // Each entry is kept byte for byte, so "title^2" stays one field name.
    node.fields.emplace_back(view(*s));
  }
  KEST_ASSIGN_OR_RETURN(auto analyzer, r.opt_str("analyzer"));
  node.analyzer = owned(analyzer);
  KEST_ASSIGN_OR_RETURN(auto type, r.opt_str("type"));
  // An absent or null "type" counts as best_fields, which keeps the default tie_breaker at 0.
  std::string_view type_name = type.value_or("best_fields");
  double tie_breaker = 0.0;
  if (type_name == "most_fields") {
    tie_breaker = 1.0;
  } else if (type_name == "bool_prefix") {
    tie_breaker = 1.0;
    node.last_token_prefix = true;
  } else if (type_name != "best_fields") {
    return KestError::invalid_query("multi_match: unsupported type '" +
                                    json::quoted_text(type_name) + "', expected one of best_fields, most_fields, bool_prefix");
  }
  // A given tie_breaker overrides the default from the type. Example: type most_fields with
  // tie_breaker 0.3 gives 0.3, while most_fields alone gives 1.0.
  KEST_ASSIGN_OR_RETURN(std::optional<double> given, r.opt_f64("tie_breaker"));
  node.tie_breaker = to_f32(given.value_or(tie_breaker));
  return ScoringExpression(std::move(node));
}

}  // namespace kest::query::parser
