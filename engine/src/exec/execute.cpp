#include "exec/execute.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/check.h"
#include "query/bind/bind.h"
#include "exec/inner_hits.h"
#include "exec/plain_search.h"

namespace kest::search {

namespace {

KestError not_yet_supported(std::string_view what) {
  return KestError::invalid_query(std::string(what) + " not yet supported");
}

}  // namespace

Result<ScoringResults> execute_query(Searcher& searcher, const query::QueryExpression& query,
                                     const SearchExpression& request) {
  if (std::holds_alternative<query::RankingExpression>(query.expression)) {
    return not_yet_supported("rank fusion is");
  }
  if (request.has_aggregations()) return not_yet_supported("aggregations are");
  if (request.collapse) return not_yet_supported("collapse is");
  if (request.has_sort()) return not_yet_supported("sort by fields is");
  // Rescoring belongs after this call; until it exists a rescore request is
  // refused here rather than answered without it.
  if (request.rescore) return not_yet_supported("rescore is");
  const query::ExpressionQuery plain(std::get<query::ScoringExpression>(query.expression));
  return search_query(searcher, plain, page_end(request.size, request.from), request.from,
                      CountPolicy::from(request.track_total_hits));
}

TotalHits report_total(uint64_t total, bool lower_bound, const TrackTotalHits& track) {
  switch (track.mode) {
    case TrackTotalHits::Mode::Exact: return TotalHits{total, lower_bound};
    case TrackTotalHits::Mode::Off: return TotalHits{0, true};
    case TrackTotalHits::Mode::UpTo:
      return TotalHits{std::min(total, track.limit), total > track.limit || lower_bound};
  }
  return TotalHits{total, lower_bound};
}

Result<results::SearchResults> run_search(std::shared_ptr<const SegmentStore> store,
                                          const SearchExpression& request) {
  KEST_CHECK(store != nullptr);
  std::optional<query::QueryExpression> kept;
  if (request.query) kept.emplace(request.query->clone());
  Searcher searcher(*store);
  const query::QueryExpression match_all{
      query::ScoringExpression(query::ScoringExpression::MatchAll{})};
  const query::QueryExpression& query = request.query ? *request.query : match_all;
  KEST_TRY(check_inner_hits(query, searcher));
  KEST_ASSIGN_OR_RETURN(ScoringResults scored, execute_query(searcher, query, request));
  const TotalHits total = report_total(scored.total, scored.lower_bound, request.track_total_hits);
  return results::SearchResults(std::move(scored.hits), total, std::move(store), std::move(kept));
}

}  // namespace kest::search
