#include "exec/execute.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "core/check.h"
#include "query/bind/bind.h"
#include "query/bind/clause_count.h"
#include "agg/bind/bind.h"
#include "exec/agg_search.h"
#include "exec/inner_hits.h"
#include "exec/collapse.h"
#include "exec/fusion.h"
#include "exec/plain_search.h"
#include "exec/rescore.h"
#include "exec/sorted_search.h"
#include "exec/stored_fields.h"

namespace kest::exec {

namespace {

// Every query of the request counted as one, before any is bound: a request
// refused for its clauses costs no search, however its clauses are spread
// over its parts.
Result<void> count_request_clauses(const search::Searcher& searcher,
                                   const query::QueryExpression& query,
                                   const agg::AggregationList* aggs,
                                   const SearchExpression& request) {
  query::RequestClauses count(searcher);
  KEST_TRY(count.add(query, "the query"));
  if (aggs != nullptr) KEST_TRY(agg::count_clauses(*aggs, count));
  if (request.rescore) KEST_TRY(count.add(request.rescore->query, "the rescore query"));
  return ok();
}

}  // namespace

Result<ScoringResults> execute_query(search::Searcher& searcher,
                                     const query::QueryExpression& query,
                                     const SearchExpression& request, json::Object* aggregations) {
  // Refused before any search: the failure must not depend on what matches.
  if (request.collapse) KEST_TRY(check_collapse_field(searcher, *request.collapse));
  const uint64_t k = page_end(request.size, request.from);
  // The collapse path, under the request's sort when it has one.
  const auto collapsed = [&](const query::ScoringExpression& tree, const BoundAggs* bound,
                             json::Object* rendered) {
    if (request.has_sort()) {
      return search_collapsed_sorted(searcher, tree, *request.collapse, *request.sort,
                                     request.search_after, k, request.from, bound, rendered);
    }
    return search_collapsed(searcher, tree, *request.collapse, k, request.from, bound, rendered);
  };
  const agg::AggregationList* parsed_aggs =
      request.has_aggregations() ? &request.aggregations : nullptr;
  KEST_TRY(count_request_clauses(searcher, query, parsed_aggs, request));
  if (parsed_aggs != nullptr) {
    const agg::AggregationList& aggs = *parsed_aggs;
    if (const auto* fusion = std::get_if<query::RankingExpression>(&query.expression)) {
      // Over the fused list, which only exists once the sources are fused.
      return search_fused(searcher, *fusion, request, &aggs, aggregations);
    }
    const auto& tree = std::get<query::ScoringExpression>(query.expression);
    if (request.collapse || request.has_sort()) {
      // The collapsed or sorted walk feeds every match to the aggregations,
      // so one pass answers both.
      KEST_ASSIGN_OR_RETURN(BoundAggs bound, BoundAggs::bind(aggs, searcher));
      json::Object rendered;
      KEST_ASSIGN_OR_RETURN(
          ScoringResults found,
          request.collapse
              ? collapsed(tree, &bound, &rendered)
              : search_sorted(searcher, tree, *request.sort, request.search_after, k,
                              request.from, &bound, &rendered));
      if (aggregations != nullptr) *aggregations = std::move(rendered);
      return found;
    }
    KEST_ASSIGN_OR_RETURN(AggSearchResults found,
                          search_with_aggs(searcher, tree, aggs, k, request.from));
    if (aggregations != nullptr) *aggregations = std::move(found.aggregations);
    return std::move(found.scored);
  }
  if (const auto* fusion = std::get_if<query::RankingExpression>(&query.expression)) {
    return search_fused(searcher, *fusion, request);
  }
  const auto& tree = std::get<query::ScoringExpression>(query.expression);
  if (request.collapse) return collapsed(tree, nullptr, nullptr);
  if (request.has_sort()) {
    return search_sorted(searcher, tree, *request.sort, request.search_after, k, request.from);
  }
  const query::ExpressionQuery plain(tree);
  return search_query(searcher, plain, k, request.from,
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

namespace {

// The sorted page of a request over every document with nothing else to do
// (no aggregations, collapse or rescore), when the value-order walk can give
// it: such a request needs no inner-hits check, no path choice and no bound
// query, code a cold request pays for in misses. None otherwise.
std::optional<ScoringResults> search_every_sorted(const search::Searcher& searcher,
                                                  const SearchExpression& request) {
  if (!request.has_sort() || request.has_aggregations() || request.collapse || request.rescore) {
    return std::nullopt;
  }
  if (request.query) {
    const auto* tree = std::get_if<query::ScoringExpression>(&request.query->expression);
    if (tree == nullptr || tree->kind() != query::ScoringExpression::Kind::MatchAll) {
      return std::nullopt;
    }
  }
  return search_every_by_value(searcher, *request.sort, request.search_after,
                               page_end(request.size, request.from), request.from);
}

// The search of run_search; kept() gives the query and output() the hit
// output the results keep, asked once the search is done, when the request
// is no longer in use.
template <typename Kept, typename Output>
Result<results::SearchResults> run(std::shared_ptr<const search::SegmentStore> store,
                                   const SearchExpression& request, Kept kept, Output output) {
  KEST_CHECK(store != nullptr);
  if (request.search_after && !request.has_sort()) {
    // The cursor is a position in the sort order; without one every page
    // would silently be the first.
    return KestError::invalid_query(
        "search_after needs a sort: give \"sort\" with the keys the cursor's values follow");
  }
  if (request.output.fields) KEST_TRY(check_output_fields(*store, *request.output.fields));
  search::Searcher searcher(*store);
  json::Object aggregations;
  ScoringResults scored;
  if (std::optional<ScoringResults> walked = search_every_sorted(searcher, request)) {
    scored = std::move(*walked);
  } else {
    const query::QueryExpression match_all{
        query::ScoringExpression(query::ScoringExpression::MatchAll{})};
    const query::QueryExpression& query = request.query ? *request.query : match_all;
    KEST_TRY(check_inner_hits(query, searcher));
    KEST_ASSIGN_OR_RETURN(scored, execute_query(searcher, query, request, &aggregations));
    if (request.rescore) KEST_TRY(apply_rescore(searcher, scored.hits, *request.rescore));
  }
  const TotalHits total = report_total(scored.total, scored.lower_bound, request.track_total_hits);
  results::SearchResults out(std::move(scored.hits), total, std::move(store), kept());
  // Most searches have none; moving an empty object in still calls into
  // the JSON library, a page of code of its own.
  if (!aggregations.empty()) out.set_aggregations(std::move(aggregations));
  // Likewise the hit output, which most requests leave as the results'.
  if (!request.output.is_default()) out.set_hit_output(output());
  return out;
}

}  // namespace

Result<results::SearchResults> run_search(std::shared_ptr<const search::SegmentStore> store,
                                          const SearchExpression& request) {
  return run(
      std::move(store), request,
      [&] {
        std::optional<query::QueryExpression> copy;
        if (request.query) copy.emplace(request.query->clone());
        return copy;
      },
      [&] { return request.output; });
}

Result<results::SearchResults> run_search(std::shared_ptr<const search::SegmentStore> store,
                                          SearchExpression&& request) {
  // The request ends here: its query moves into the results, no copy made.
  return run(
      std::move(store), request, [&] { return std::move(request.query); },
      [&] { return std::move(request.output); });
}

}  // namespace kest::exec
