#pragma once

// Syntax of the clauses that compute their own scores over an inner query:
// function_score (with its field_value_factor and random_score objects) and
// script_score. The inner query defaults to match_all and sits one nesting
// level below the clause.

#include <cstddef>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

// Functions come from the "functions" array first (a non-array value there
// is refused), then from the top-level field_value_factor, random_score and
// weight, in that order. A "query" inside a functions[] entry is refused as
// not yet supported: ignoring it would apply the function to every document
// the entry meant to filter out. An entry holds one function, so an entry
// with both field_value_factor and random_score is refused.
Result<ScoringExpression> parse_function_score_query(const json::Value& value, size_t depth);
Result<ScoreFunction::FieldValueFactor> parse_field_value_factor(const json::Value& value);
Result<ScoreFunction::RandomScore> parse_random_score(const json::Value& value);

// The script source is kept as text; it is tokenised and parsed at binding,
// where every text is accepted.
Result<ScoringExpression> parse_script_score_query(const json::Value& value, size_t depth);

}  // namespace kest::query::parser
