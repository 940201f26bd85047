#pragma once

// The terms a query looks for, per field, as the query itself analysed
// them: what the highlighter marks in a hit's stored text. Only clauses that
// select documents by their terms contribute; must_not and boosting's
// negative side never do, and neither do patterns that name no literal term
// (regexp) or clauses without terms (range, exists, geo, knn).

#include <map>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/result.h"
#include "query/parser/query_expression.h"
#include "query/parser/scoring_expression.h"
#include "search/searcher.h"

namespace kest::exec::highlight {

using TermSet = boost::unordered_flat_set<std::string>;
// Field name to the term texts aimed at it.
using TermMap = std::map<std::string, TermSet, std::less<>>;

// Adds the tree's terms to `terms`:
// - term, prefix, fuzzy, wildcard: the value as written (a pattern marks
//   only tokens equal to its literal text; fuzzy is not expanded);
// - terms: every value;
// - match, match_phrase, match_bool_prefix: the tokens of the query text,
//   analysed as the match query binds it (the clause's analyzer, else the
//   field's search analyzer or analyzer, "keyword" for a keyword field, the
//   whole text for a mapped field of another kind);
// - multi_match: the same per listed field;
// - bool: must, should and filter; dis_max: every query; constant_score,
//   boost, nested, script_score, function_score: the wrapped query;
//   boosting: the positive query;
// - span_term its term, span_near its terms, span_not its include side,
//   span_first its inner span.
// Errors: an analyzer the index does not hold (which binding the same query
// has already refused).
Result<void> collect_terms(const query::ScoringExpression& tree, const search::Searcher& searcher,
                           TermMap& terms);

// The same for a whole request query: every source of a rank fusion, at any
// depth, merged into one map.
Result<void> collect_terms(const query::QueryExpression& query, const search::Searcher& searcher,
                           TermMap& terms);

}  // namespace kest::exec::highlight
