/*
 * Parses span_term, span_near, span_not and span_first into SpanExpression trees, and wraps
 * top-level results as ScoringExpression::Span nodes. span_not and span_first recurse through
 * parse_span_expression_node, which accepts any of the four. inner raises the depth by one at each
 * level, and the nesting limit is checked on entry. span_near accepts only span_term clauses, and
 * all of them must be on one field. Errors from ObjectReader and from nested parsing are returned
 * unchanged through the KEST macros.
 */
#include "query/parser/span_clauses.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_reader.h"
#include "query/parser/parser.h"
#include "query/parser/term_level.h"

namespace kest::query::parser {

namespace {

using S = SpanExpression;
using json::KeyList;
using json::ObjectReader;
using json::view;

// Passing depth + 1 counts each nesting level, so check_query_depth in parse_span_expression_node
// can end deep recursion.
Result<std::unique_ptr<SpanExpression>> inner(const json::Value& v, size_t depth) {
  KEST_ASSIGN_OR_RETURN(SpanExpression e, parse_span_expression_node(v, depth + 1));
  return std::make_unique<SpanExpression>(std::move(e));
}

// An error passes through unchanged; a parsed span is moved into a Span node.
Result<ScoringExpression> as_node(Result<SpanExpression> parsed) {
  if (!parsed) return std::move(parsed).error();
  return ScoringExpression(ScoringExpression::Span{std::move(parsed).value()});
}

}  // namespace

Result<SpanExpression> parse_span_expression_term(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("span_term must be an object");
  ObjectReader outer(*object, "span_term");
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member, outer.sole_member("field"));
  // A null member means the object had no key at all, which is reported as a missing field.
  if (member == nullptr) return KestError::invalid_query("span_term: missing field");
  S::SpanTerm term{std::string(view(member->key())), {}};
  const json::Value& field_value = member->value();
  const std::string label = "span_term[" + json::quoted_text(term.field) + "]";
  // A non-object value is the short form {"field": text} and goes through short_form_text; an
  // object is the long form and must carry "value".
  if (!field_value.is_object()) {
    KEST_ASSIGN_OR_RETURN(term.value, short_form_text(field_value, label));
    return SpanExpression{std::move(term)};
  }
  ObjectReader r(field_value.get_object(), label, KeyList::Plain);
  const json::Value* v = r.get("value");
  KEST_TRY(r.finish());
  // In the long form, "value" must be a JSON string; any other type is reported as missing.
  if (v == nullptr || !v->is_string()) {
    return KestError::invalid_query(label + ": missing 'value'");
  }
  term.value = std::string(view(v->get_string()));
  return SpanExpression{std::move(term)};
}

Result<SpanExpression> parse_span_expression_near(const json::Value& value) {
  constexpr std::string_view kLabel = "span_near";
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, kLabel, KeyList::Plain));
  const json::Value* clauses = r.get("clauses");
  // slop and in_order are requested before finish(), although their values are parsed later
  // through opt_u64 and opt_bool.
  r.get("slop");
  r.get("in_order");
  KEST_TRY(r.finish());
  if (clauses == nullptr || !clauses->is_array()) {
    return KestError::invalid_query("span_near: missing 'clauses'");
  }
  // An empty clauses array is refused, so a SpanNear always has at least one term and a field.
  if (clauses->get_array().empty()) return KestError::invalid_query("span_near: no clauses");
  S::SpanNear near;
  KEST_ASSIGN_OR_RETURN(auto slop, r.opt_u64("slop"));
  // Keeping only the low 32 bits would silently turn 2^32 + 1 into 1: refuse
  // what does not fit instead.
  if (slop && *slop > std::numeric_limits<uint32_t>::max()) {
    // r.get("slop") is non-null here because slop was parsed from it.
    return json::type_error(kLabel, "slop", "a non-negative integer", *r.get("slop"));
  }
  // An absent slop means 0. An absent in_order leaves SpanNear's own default in place.
  near.slop = static_cast<uint32_t>(slop.value_or(0));
  KEST_ASSIGN_OR_RETURN(std::optional<bool> in_order, r.opt_bool("in_order"));
  if (in_order) near.in_order = *in_order;
  for (const json::Value& clause : clauses->get_array()) {
    const json::Value* term_value = nullptr;
    if (const json::Object* object = clause.if_object()) {
      ObjectReader c(*object, "span_near.clauses[]");
      KEST_ASSIGN_OR_RETURN(const json::Object::value_type* only, c.sole_member("clause"));
      // Any single key other than span_term leaves term_value null, and the clause is refused
      // below.
      if (only != nullptr && view(only->key()) == "span_term") term_value = &only->value();
    }
    if (term_value == nullptr) {
      return KestError::invalid_query("span_near.clauses[] must be span_term");
    }
    KEST_ASSIGN_OR_RETURN(SpanExpression term, parse_span_expression_term(*term_value));
    // parse_span_expression_term only builds SpanTerm nodes, so this get does not throw.
    auto& t = std::get<S::SpanTerm>(term.node);
    // The first clause fixes the field, and later ones must match it. For example, clauses on
    // title, title and body fail on the third, with a message naming "title" and "body".
    if (near.terms.empty()) {
      near.field = t.field;
    } else if (t.field != near.field) {
      std::string message = "span_near: all clauses must be on the same field; got ";
      json::write_string(json::quoted_text(near.field), message);
      message += " and ";
      json::write_string(json::quoted_text(t.field), message);
      return KestError::invalid_query(std::move(message));
    }
    // Only the term texts are kept, in clause order; the shared field is stored once.
    near.terms.push_back(std::move(t.value));
  }
  return SpanExpression{std::move(near)};
}

Result<SpanExpression> parse_span_expression_not(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "span_not", KeyList::Plain));
  const json::Value* include = r.get("include");
  const json::Value* exclude = r.get("exclude");
  KEST_TRY(r.finish());
  if (include == nullptr) return KestError::invalid_query("span_not: missing 'include'");
  if (exclude == nullptr) return KestError::invalid_query("span_not: missing 'exclude'");
  S::SpanNot n;
  // include is parsed before exclude, so an error in include is the one reported when both are
  // bad. Both are parsed one level deeper.
  KEST_ASSIGN_OR_RETURN(n.include, inner(*include, depth));
  KEST_ASSIGN_OR_RETURN(n.exclude, inner(*exclude, depth));
  return SpanExpression{std::move(n)};
}

Result<SpanExpression> parse_span_expression_first(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(value, "span_first", KeyList::Plain));
  const json::Value* match = r.get("match");
  const json::Value* end_value = r.get("end");
  KEST_TRY(r.finish());
  if (match == nullptr) return KestError::invalid_query("span_first: missing 'match'");
  // An absent end and a present end that yields no value both reach the "missing 'end'" message
  // below.
  std::optional<uint64_t> end =
      end_value == nullptr ? std::nullopt : json::non_negative_integer(*end_value);
  if (!end) return KestError::invalid_query("span_first: missing 'end'");
  // Values above the uint32_t range are refused rather than truncated by the cast below.
  if (*end > std::numeric_limits<uint32_t>::max()) {
    return json::type_error("span_first", "end", "a non-negative integer", *end_value);
  }
  S::SpanFirst first;
  first.end = static_cast<uint32_t>(*end);
  KEST_ASSIGN_OR_RETURN(first.match, inner(*match, depth));
  return SpanExpression{std::move(first)};
}

Result<SpanExpression> parse_span_expression_node(const json::Value& value, size_t depth) {
  // The depth is checked before the value is inspected at all.
  KEST_TRY(check_query_depth(depth));
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return KestError::invalid_query("span_first/span_not inner must be a span query object");
  }
  ObjectReader r(*object, "span_first/span_not inner");
  KEST_ASSIGN_OR_RETURN(const json::Object::value_type* member, r.sole_member("clause"));
  // With no member, keyword equals none of the four names, so the call ends in the error below.
  const std::string_view keyword = member == nullptr ? "" : view(member->key());
  // span_term and span_near do not nest further, so they take no depth.
  if (keyword == "span_term") return parse_span_expression_term(member->value());
  if (keyword == "span_near") return parse_span_expression_near(member->value());
  if (keyword == "span_not") return parse_span_expression_not(member->value(), depth);
  if (keyword == "span_first") return parse_span_expression_first(member->value(), depth);
  return KestError::invalid_query(
      "span_first/span_not inner must be one of: span_term, span_near, span_not, span_first");
}

// Top-level entry points: each parses one span clause and wraps the result as a ScoringExpression
// node, forwarding depth only for the clauses that nest.
Result<ScoringExpression> parse_span_term_query(const json::Value& value) {
  return as_node(parse_span_expression_term(value));
}
Result<ScoringExpression> parse_span_near_query(const json::Value& value) {
  return as_node(parse_span_expression_near(value));
}
Result<ScoringExpression> parse_span_not_query(const json::Value& value, size_t depth) {
  return as_node(parse_span_expression_not(value, depth));
}
Result<ScoringExpression> parse_span_first_query(const json::Value& value, size_t depth) {
  return as_node(parse_span_expression_first(value, depth));
}

}  // namespace kest::query::parser
