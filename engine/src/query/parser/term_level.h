#pragma once

// Syntax of the clauses that name exact terms or term patterns: term, terms,
// range, exists, prefix, fuzzy, regexp and wildcard. Each takes the value of
// its keyword. Except for exists, the value is an object whose one member
// names the field; a second member is refused.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

Result<ScoringExpression> parse_term_query(const json::Value& value);
Result<ScoringExpression> parse_terms_query(const json::Value& value);
Result<ScoringExpression> parse_range_query(const json::Value& value);
Result<ScoringExpression> parse_exists_query(const json::Value& value);
Result<ScoringExpression> parse_prefix_query(const json::Value& value);
Result<ScoringExpression> parse_fuzzy_query(const json::Value& value);
Result<ScoringExpression> parse_regexp_query(const json::Value& value);
Result<ScoringExpression> parse_wildcard_query(const json::Value& value);

// One range bound: nothing for an absent key or null; a boolean, an integer
// (a non-negative one only up to 2^63 - 1), a real (every float and larger
// integers) or a text bound. An array or object fails with
// {label}: "{key}" must be a number, a string or a boolean, got {value}.
Result<std::optional<RangeBound>> opt_range_bound(const json::Object& object, std::string_view key,
                                                  std::string_view label);

// The field value of regexp and wildcard: a string is the pattern; an object
// {"value": <string>, "boost": <number>} gives the pattern and a boost; any
// other value's compact JSON text is the pattern.
Result<std::pair<std::string, std::optional<double>>> parse_pattern_value(
    const json::Value& field_value, std::string_view label);

}  // namespace kest::query::parser
