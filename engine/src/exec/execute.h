#pragma once

// The driver of one search request over one store: the choice of path, and
// the whole road the index facade runs for a search.
//
// Paths, tested in order: a rank fusion; a collapse field (under the sort
// when the request has one); a non-empty sort list; otherwise the plain
// top-k search by score. Aggregations ride along
// on the collapse and sort paths (fed every match in the same walk), see
// only the reshaped fused list under a rank fusion, and otherwise take the
// aggregation pass. Rescoring follows the search, on its page.
//
// Refused with InvalidQuery: rescore together with sort or collapse, and a
// collapse field that cannot group hits (check_collapse_field).

#include <memory>

#include "core/result.h"
#include "query/parser/query_expression.h"
#include "exec/hit_ref.h"
#include "exec/result_json.h"
#include "exec/search_expression.h"
#include "exec/search_results.h"
#include "search/searcher.h"
#include "search/segment_store.h"

namespace kest::exec {

// Runs the request with query (the request's own, or match_all when it has
// none) over the searcher's store: at most size hits after skipping from,
// out of the best size + from (saturating). The total counts matching live
// documents; lower_bound says a pruning scorer may have skipped some.
// With aggregations, their rendered results go to *aggregations when given.
Result<ScoringResults> execute_query(search::Searcher& searcher,
                                     const query::QueryExpression& query,
                                     const SearchExpression& request,
                                     json::Object* aggregations = nullptr);

// The total as reported under track_total_hits: exact (absent or true) the
// count, "gte" when it is a lower bound; off 0 and "gte"; up to n min(count,
// n), "gte" when the count exceeds n or is a lower bound.
TotalHits report_total(uint64_t total, bool lower_bound, const TrackTotalHits& track);

// The whole search of one request: keeps a copy of the query, refuses inner
// hits inside a fusion source (and reports a bad nested path or inner-hits
// shape before searching), executes the request and wraps the reported
// total and hits into results that keep the store alive, with the request's
// hit output.
// REQUIRES: store is not null.
Result<results::SearchResults> run_search(std::shared_ptr<const search::SegmentStore> store,
                                          const SearchExpression& request);
// As above, for a request that ends with the search: its query is moved
// into the results instead of copied.
Result<results::SearchResults> run_search(std::shared_ptr<const search::SegmentStore> store,
                                          SearchExpression&& request);

}  // namespace kest::exec
