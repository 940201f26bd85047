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

// The text of a field's value written in short form ({field: value}): a
// string unchanged, a number or boolean as its JSON text (2.0 stays "2.0").
// null, an array or an object fails with "{label}: the value must be a
// string, a number or a boolean, got {value}", as reading it as its JSON
// text would search for text nobody wrote.
Result<std::string> short_form_text(const json::Value& value, std::string_view label);

}  // namespace kest::query::parser
