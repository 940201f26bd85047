#pragma once

// Syntax of the clauses that hold other queries: bool, dis_max, boosting,
// constant_score and nested. Each takes the value of its keyword and the
// nesting level of the clause itself; the queries inside are one level
// deeper.

#include <cstddef>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

// must, should, must_not and filter each take an array of queries or one
// query object. minimum_should_match must fit in 32 bits: keeping the low
// bits of a larger number would silently require a different count.
Result<ScoringExpression> parse_bool_query(const json::Value& value, size_t depth);
// An empty "queries" array is accepted; tie_breaker defaults to 0, unranged.
Result<ScoringExpression> parse_dis_max_query(const json::Value& value, size_t depth);
// negative_boost defaults to 0.5, unranged; the body takes no boost.
Result<ScoringExpression> parse_boosting_query(const json::Value& value, size_t depth);
// "boost" (default 1) is the constant score itself, not a Boost wrapper.
Result<ScoringExpression> parse_constant_score_query(const json::Value& value, size_t depth);
// inner_hits, when present (null included), must be an object; size and
// from default to 3 and 0. It is checked before the inner query is parsed.
Result<ScoringExpression> parse_nested_query(const json::Value& value, size_t depth);

}  // namespace kest::query::parser
