#pragma once

// Entry points of the query parser, the keyword dispatch and the rules every
// clause shares. Each clause's own syntax lives in the file named after its
// family (term_level, full_text, compound, scoring_clauses, span_clauses,
// knn_geo). Every failure is InvalidQuery; parsing stops at the first one and
// returns nothing partly built. The parser keeps no state, so any number of
// threads may parse at once.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "query/parser/query_expression.h"
#include "query/parser/scoring_expression.h"

namespace kest::query::parser {

// How deeply clauses may nest. The outermost clause is level 1; the children
// of a compound clause, the inner clauses of span_not and span_first and the
// sources of a fusion are one level below their parent. A deeper query fails
// with "query nesting deeper than 128 levels", so every later recursive pass
// over a tree (copy, binding, display, destruction) has a bounded depth.
inline constexpr size_t kMaxQueryDepth = 128;

// The three entry points also refuse a JSON value nested deeper than
// json::kMaxDepth ("JSON nesting deeper than 512 levels"), which text parsing
// and Python conversion already enforce, so that no recursive walk of the
// JSON itself (printing a value into a message, copying a shape) can run out
// of stack on a value built in code.

// A value that is an object with a member "query" (the wrapper) has that
// member parsed; any other value is parsed itself, as one query object. No
// fusion here.
Result<ScoringExpression> parse_query(const json::Value& value);

// The wrapper {"query": Q} gives Q; any other value gives itself. The wrapper
// holds "query" alone: a member beside it would be dropped unread (a count
// or a delete by query would act on Q alone), so it fails with "{label}:
// unknown field `{key}`, expected one of `query`".
Result<const json::Value*> unwrap_query(const json::Value& value, std::string_view label);

// One query object: {"<keyword>": <clause>}, with no other member.
Result<ScoringExpression> parse_query_node(const json::Value& value);

// The top-level query of a search request: a query object, or
// {"fusion": {...}}, whose sources are parsed by this same function.
Result<QueryExpression> parse_query_expression_node(const json::Value& value);

// Whether key names a query clause ("term", "bool", "knn", ... and
// "fusion"): a caller that finds one where a query does not go can say
// where it does.
bool is_query_keyword(std::string_view key);

// Wraps node in a Boost node when a boost was given and differs from 1 by
// more than the 64-bit float epsilon (2^-52); the factor is the boost as a
// 32-bit float. A boost of 0 or below is wrapped like any other. Never fails.
ScoringExpression maybe_boost(ScoringExpression node, std::optional<double> boost);

// ---- used by the clause parsers -------------------------------------------
// These assume an entry point above has checked the JSON depth of the whole
// input; they are not entry points themselves.

// One query object at nesting level depth (1 for the outermost clause).
Result<ScoringExpression> parse_query_node_at(const json::Value& value, size_t depth);

// Each element with parse_query_node_at, in order; the first failure wins.
Result<ExpressionList> parse_query_array(const json::Array& array, size_t depth);

// The body of "fusion", whose sources sit at level depth + 1.
Result<RankingExpression> parse_fusion_query(const json::Value& body, size_t depth);

// "query nesting deeper than 128 levels" when depth exceeds kMaxQueryDepth.
Result<void> check_query_depth(size_t depth);

}  // namespace kest::query::parser
