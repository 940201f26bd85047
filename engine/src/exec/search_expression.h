#pragma once

// A parsed search request and its parser. The parser reads the whole
// request, every object of it with json::ObjectReader, in one pass before
// the search checks anything against the index: the query, the
// aggregations, the sort, and what each hit gives back ("_source",
// "fields"). A member it does not read is refused, and at each object an
// unknown key is named before any other complaint about that object or
// what it holds. Every refusal is InvalidQuery; the query, aggregation,
// sort and cursor parsers' own messages pass through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agg/expression.h"
#include "core/json.h"
#include "core/result.h"
#include "query/parser/query_expression.h"
#include "query/parser/scoring_expression.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"
#include "exec/source_filter.h"

namespace kest::exec {

// How the total hit count is reported; applied after the search.
struct TrackTotalHits {
  enum class Mode : uint8_t {
    Exact = 0,  // absent or true: the count, relation "eq"
    Off = 1,    // false: 0, relation "gte"
    UpTo = 2,   // n: min(count, n), "gte" when the count exceeds n
  };
  Mode mode = Mode::Exact;
  uint64_t limit = 0;  // UpTo only
  // The request said true: it wants the exact count, so the search must not
  // prune (an absent member is exact too, but lets a pruned count through
  // as a lower bound).
  bool exact_requested = false;

  bool operator==(const TrackTotalHits&) const = default;
};

// The codes are fixed.
enum class RescoreMode : uint8_t { Total = 0, Multiply = 1, Avg = 2, Max = 3, Min = 4 };

struct RescoreSpec {
  query::ScoringExpression query;
  uint64_t window_size = 10;
  float query_weight = 1.0f;
  float rescore_query_weight = 1.0f;
  RescoreMode score_mode = RescoreMode::Total;
};

inline constexpr uint64_t kDefaultRescoreWindow = 10;

struct SearchExpression {
  // Absent: the search runs match_all.
  std::optional<query::QueryExpression> query;
  // The "aggs" (or "aggregations") in request order; empty when the request
  // has none.
  agg::AggregationList aggregations;
  uint64_t size = 0;
  uint64_t from = 0;
  // Absent: by score. Present but empty counts as absent for the searcher.
  std::optional<std::vector<SortField>> sort;
  std::optional<std::vector<SortValue>> search_after;
  std::optional<std::string> collapse;
  TrackTotalHits track_total_hits;
  std::optional<RescoreSpec> rescore;
  // What each hit gives back besides its score.
  HitOutput output;

  bool has_aggregations() const noexcept { return !aggregations.empty(); }
  bool has_sort() const noexcept { return sort.has_value() && !sort->empty(); }

  // The request (consumed) with default_size for an absent or null "size".
  // 1. A value that is not an object, or an object with a single key that is
  //    not a request key, is parsed whole as the query (a bare query).
  // 2. Any other key than the twelve request keys fails with "invalid search
  //    request: unknown field `{key}`, expected one of `query`, `aggs`, ...",
  //    before any member is interpreted.
  // 3. Then query (one {"query": ...} wrapper unwrapped, which holds "query"
  //    alone: "query: unknown field `{key}`, expected one of `query`"), aggs or
  //    aggregations ("search: give "aggs" or "aggregations", not both";
  //    "aggs must be an object"), size and from (the u64
  //    getter, label "search"), sort, search_after ("search_after: must be an
  //    array of cursor values, got {value}"), collapse ({"field": text}),
  //    track_total_hits ("track_total_hits: integer count must be a
  //    non-negative integer", "track_total_hits: must be a boolean or
  //    integer, got {value}") and rescore ("rescore.query.score_mode: unknown
  //    value '{text}', expected one of `total`, `multiply`, `avg`, `max`,
  //    `min`"), "_source" and "fields" (parse_hit_output), in that order;
  //    the first failure is returned.
  // 4. A rescore beside a sort or collapse: "rescore cannot be combined with
  //    sort or collapse: it re-orders hits by score", before any index is
  //    read.
  static Result<SearchExpression> from_json(json::Value request, uint64_t default_size);
};

namespace expression {

// The same as SearchExpression::from_json.
Result<SearchExpression> parse_search(json::Value request, uint64_t default_size);

}  // namespace expression

}  // namespace kest::exec
