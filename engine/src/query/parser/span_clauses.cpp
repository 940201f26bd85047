#include "query/parser/span_clauses.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "query/parser/getters.h"
#include "query/parser/parser.h"

namespace kest::query::parser {

namespace {

using S = SpanExpression;

constexpr std::string_view kSpanTermKeys[] = {"value"};
constexpr std::string_view kSpanNearKeys[] = {"clauses", "slop", "in_order"};
constexpr std::string_view kSpanNotKeys[] = {"include", "exclude"};
constexpr std::string_view kSpanFirstKeys[] = {"match", "end"};

std::optional<uint64_t> non_negative_integer(const json::Value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

Result<std::unique_ptr<SpanExpression>> inner(const json::Value& v, size_t depth) {
  KEST_ASSIGN_OR_RETURN(SpanExpression e, parse_span_expression_node(v, depth + 1));
  return std::make_unique<SpanExpression>(std::move(e));
}

Result<ScoringExpression> as_node(Result<SpanExpression> parsed) {
  if (!parsed) return std::move(parsed).error();
  return ScoringExpression(ScoringExpression::Span{std::move(parsed).value()});
}

}  // namespace

Result<SpanExpression> parse_span_expression_term(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("span_term must be an object");
  if (object->empty()) return KestError::invalid_query("span_term: missing field");
  KEST_TRY(check_single_member(*object, "span_term", "field"));
  const auto& member = *object->begin();
  S::SpanTerm term{std::string(view(member.key())), {}};
  const json::Value& field_value = member.value();
  if (const json::String* s = field_value.if_string()) {
    term.value = std::string(view(*s));
  } else if (field_value.is_object()) {
    std::string label = "span_term[" + term.field + "]";
    KEST_ASSIGN_OR_RETURN(const json::Object* body,
                          validate_keys(field_value, kSpanTermKeys, label));
    const json::Value* v = body->if_contains("value");
    if (v == nullptr || !v->is_string()) {
      return KestError::invalid_query(label + ": missing 'value'");
    }
    term.value = std::string(view(v->get_string()));
  } else {
    term.value = json::to_string(field_value);
  }
  return SpanExpression{std::move(term)};
}

Result<SpanExpression> parse_span_expression_near(const json::Value& value) {
  constexpr std::string_view kLabel = "span_near";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kSpanNearKeys, kLabel));
  const json::Value* clauses = body->if_contains("clauses");
  if (clauses == nullptr || !clauses->is_array()) {
    return KestError::invalid_query("span_near: missing 'clauses'");
  }
  if (clauses->get_array().empty()) return KestError::invalid_query("span_near: no clauses");
  S::SpanNear near;
  KEST_ASSIGN_OR_RETURN(auto slop, opt_u64(*body, "slop", kLabel));
  // Keeping only the low 32 bits would silently turn 2^32 + 1 into 1: refuse
  // what does not fit instead.
  if (slop && *slop > std::numeric_limits<uint32_t>::max()) {
    return type_error(kLabel, "slop", "a non-negative integer", *body->if_contains("slop"));
  }
  near.slop = static_cast<uint32_t>(slop.value_or(0));
  if (const json::Value* in_order = non_null_member(*body, "in_order")) {
    if (!in_order->is_bool()) return type_error(kLabel, "in_order", "a boolean", *in_order);
    near.in_order = in_order->get_bool();
  }
  for (const json::Value& clause : clauses->get_array()) {
    const json::Value* term_value = nullptr;
    if (const json::Object* object = clause.if_object()) {
      KEST_TRY(check_single_member(*object, "span_near.clauses[]", "clause"));
      term_value = object->if_contains("span_term");
    }
    if (term_value == nullptr) {
      return KestError::invalid_query("span_near.clauses[] must be span_term");
    }
    KEST_ASSIGN_OR_RETURN(SpanExpression term, parse_span_expression_term(*term_value));
    auto& t = std::get<S::SpanTerm>(term.node);
    if (near.terms.empty()) {
      near.field = t.field;
    } else if (t.field != near.field) {
      std::string message = "span_near: all clauses must be on the same field; got ";
      json::write_string(near.field, message);
      message += " and ";
      json::write_string(t.field, message);
      return KestError::invalid_query(std::move(message));
    }
    near.terms.push_back(std::move(t.value));
  }
  return SpanExpression{std::move(near)};
}

Result<SpanExpression> parse_span_expression_not(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body, validate_keys(value, kSpanNotKeys, "span_not"));
  const json::Value* include = body->if_contains("include");
  if (include == nullptr) return KestError::invalid_query("span_not: missing 'include'");
  const json::Value* exclude = body->if_contains("exclude");
  if (exclude == nullptr) return KestError::invalid_query("span_not: missing 'exclude'");
  S::SpanNot n;
  KEST_ASSIGN_OR_RETURN(n.include, inner(*include, depth));
  KEST_ASSIGN_OR_RETURN(n.exclude, inner(*exclude, depth));
  return SpanExpression{std::move(n)};
}

Result<SpanExpression> parse_span_expression_first(const json::Value& value, size_t depth) {
  KEST_ASSIGN_OR_RETURN(const json::Object* body,
                        validate_keys(value, kSpanFirstKeys, "span_first"));
  const json::Value* match = body->if_contains("match");
  if (match == nullptr) return KestError::invalid_query("span_first: missing 'match'");
  const json::Value* end_value = body->if_contains("end");
  std::optional<uint64_t> end =
      end_value == nullptr ? std::nullopt : non_negative_integer(*end_value);
  if (!end) return KestError::invalid_query("span_first: missing 'end'");
  if (*end > std::numeric_limits<uint32_t>::max()) {
    return type_error("span_first", "end", "a non-negative integer", *end_value);
  }
  S::SpanFirst first;
  first.end = static_cast<uint32_t>(*end);
  KEST_ASSIGN_OR_RETURN(first.match, inner(*match, depth));
  return SpanExpression{std::move(first)};
}

Result<SpanExpression> parse_span_expression_node(const json::Value& value, size_t depth) {
  KEST_TRY(check_query_depth(depth));
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return KestError::invalid_query("span_first/span_not inner must be a span query object");
  }
  KEST_TRY(check_single_member(*object, "span_first/span_not inner", "clause"));
  if (const json::Value* v = object->if_contains("span_term")) {
    return parse_span_expression_term(*v);
  }
  if (const json::Value* v = object->if_contains("span_near")) {
    return parse_span_expression_near(*v);
  }
  if (const json::Value* v = object->if_contains("span_not")) {
    return parse_span_expression_not(*v, depth);
  }
  if (const json::Value* v = object->if_contains("span_first")) {
    return parse_span_expression_first(*v, depth);
  }
  return KestError::invalid_query(
      "span_first/span_not inner must be one of: span_term, span_near, span_not, span_first");
}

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
