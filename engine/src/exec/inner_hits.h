#pragma once

// The nested clauses of a query that ask for inner hits: one spec per such
// clause, with its inner query bound inside the clause's nested scope. The
// walk runs once before a search (to report bad paths and unsupported
// shapes early) and again when a hit's inner hits are first asked for.

#include <memory>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "query/parser/query_expression.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"
#include "search/searcher.h"

namespace kest::exec {

struct InnerHitSpec {
  // The inner_hits "name", else the clause's path.
  std::string name;
  query::InnerHitsConfig config;
  FieldId nested_field;
  std::unique_ptr<query::BoundQuery> query;
};

// The specs of one query tree in walk order (an outer clause before the
// clauses inside it). Walks bool (must, should, must_not, filter), dis_max,
// constant_score, boost, nested, script_score, function_score and boosting
// (positive, then negative). A nested clause resolves its path (label
// "nested") and enters its scope for the rest of the clause; with inner_hits
// its inner query is bound with `scoring`. Errors: the path's, the
// binding's, and 'inner_hits on nested "{path}": inner_hits inside a nested
// query that has inner_hits is not supported'. The scope stack is restored
// on every path.
Result<std::vector<InnerHitSpec>> extract_inner_hit_specs(const query::ScoringExpression& tree,
                                                          search::Searcher& searcher,
                                                          query::Scoring scoring);

// The check before a search: a rank fusion refuses any source (at any depth)
// that asks for inner hits, with "inner_hits inside a fusion source is not
// supported"; a single tree is walked for its errors only.
Result<void> check_inner_hits(const query::QueryExpression& query, search::Searcher& searcher);

}  // namespace kest::exec
