#pragma once

// Syntax of the span clauses. The parse_span_*_query functions take the value
// of their keyword and give a Span node; the parse_span_expression_*
// functions give the bare SpanExpression. depth is the nesting level of the
// clause itself; the inner clauses of span_not and span_first sit one level
// deeper.

#include <cstddef>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"
#include "query/parser/span_expression.h"

namespace kest::query::parser {

Result<ScoringExpression> parse_span_term_query(const json::Value& value);
Result<ScoringExpression> parse_span_near_query(const json::Value& value);
Result<ScoringExpression> parse_span_not_query(const json::Value& value, size_t depth);
Result<ScoringExpression> parse_span_first_query(const json::Value& value, size_t depth);

Result<SpanExpression> parse_span_expression_term(const json::Value& value);
// Slop is held in 32 bits: 2^32 or more is refused.
Result<SpanExpression> parse_span_expression_near(const json::Value& value);
Result<SpanExpression> parse_span_expression_not(const json::Value& value, size_t depth);
// End is held in 32 bits: 2^32 or more is refused.
Result<SpanExpression> parse_span_expression_first(const json::Value& value, size_t depth);

// An inner clause of span_not or span_first: an object holding exactly one
// of span_term, span_near, span_not or span_first.
Result<SpanExpression> parse_span_expression_node(const json::Value& value, size_t depth);

}  // namespace kest::query::parser
