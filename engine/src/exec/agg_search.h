#pragma once

// The aggregation pass: one walk over each segment's matches collects the top
// k hits by score and feeds every matching live document to one collector per
// aggregation; the per-segment results then merge, aggregation by
// aggregation, in store order.
//
// With k = 0 and a query matching everything, no scorer is built: collectors
// take a whole segment (collect_range) or its live set (collect_live) at once,
// which lets them use whole-column shortcuts; with k = 0 no score is computed.
// The pass never tells a scorer a minimum competitive score, so every match
// reaches every collector and the total is exact.

#include <cstdint>

#include "agg/expression.h"
#include "core/result.h"
#include "exec/hit_ref.h"
#include "query/parser/scoring_expression.h"
#include "search/searcher.h"

namespace kest::search {

// Matches collected before the collectors take them as one run.
inline constexpr size_t kAggDocRun = 512;

// The hits and total of the pass, and every aggregation's rendered result by
// name in request order.
struct AggSearchResults {
  ScoringResults scored;
  json::Object aggregations;
};

// Binds every aggregation (first error wins, before the query is bound), then
// the query with scores; searches every segment; merges. Hits are the best k
// by score (ties by segment, then document), the first from skipped.
// Errors: binding, a segment's supplier, scorer or collector (damage met
// while collecting), merging.
Result<AggSearchResults> search_with_aggs(Searcher& searcher, const query::ScoringExpression& tree,
                                        const agg::AggregationList& aggs, uint64_t k,
                                        uint64_t from);

}  // namespace kest::search
