#pragma once

// Syntax of the clauses whose text is analysed at binding: match,
// match_phrase, match_bool_prefix and multi_match. Texts and field names are
// kept exactly as written (a multi_match field "title^2" is a field name with
// a caret in it).

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

Result<ScoringExpression> parse_match_query(const json::Value& value);
Result<ScoringExpression> parse_match_phrase_query(const json::Value& value);
Result<ScoringExpression> parse_match_bool_prefix_query(const json::Value& value);
// The "type" picks the default tie_breaker (0 for best_fields, 1 for
// most_fields and bool_prefix) and is not kept, except that bool_prefix makes
// every field's last token match as a prefix, as match_bool_prefix does.
Result<ScoringExpression> parse_multi_match_query(const json::Value& value);

}  // namespace kest::query::parser
