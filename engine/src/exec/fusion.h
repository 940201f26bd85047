#pragma once

// Rank fusion: several queries searched on their own, their hit lists
// combined by reciprocal rank fusion (positions) or one of four score
// combinations (scores), and the reshaping of the fused list by the
// request's sort, cursor, collapse and paging.
//
// A document is (segment id, document number). Documents with equal fused
// scores, and a NaN fused score, rank by score descending (NaN last), then
// segment id, then document number, so a fusion answers the same every run.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "agg/expression.h"
#include "core/json.h"
#include "core/result.h"
#include "query/parser/query_expression.h"
#include "exec/hit_ref.h"
#include "exec/search_expression.h"
#include "search/searcher.h"

namespace kest::exec {

// The weight of source i: weights[i] when given, else 1.
float source_weight(const std::optional<std::vector<float>>& weights, size_t i);

// Sum over the sources of w_i / (rank_constant + position), positions from 1.
ScoringResults reciprocal_rank_fusion(std::span<const ScoringResults> sources,
                                      const std::optional<std::vector<float>>& weights,
                                      uint64_t cut, float rank_constant);

// One document's fused score from its (source, score) pairs: sum Σ w·s; avg
// Σ w·s / Σ w (0 unless Σ w > 0); harmonic_mean Σ w / Σ (w / s) and
// geometric_mean exp(Σ w·ln s / Σ w), both 0 when some s is not above 0 or
// the denominator is not above 0.
float fuse_hit_score(query::FusionMethod method, std::span<const std::pair<size_t, float>> scores,
                     const std::optional<std::vector<float>>& weights);

// The score combinations (every method but rrf).
ScoringResults score_fusion(std::span<const ScoringResults> sources, query::FusionMethod method,
                            const std::optional<std::vector<float>>& weights, uint64_t cut);

// Runs every source (a query tree as a plain top-k search of k hits, a nested
// fusion with its own window, else k, and cut k) and fuses the lists; the
// best cut documents remain. total counts the distinct documents of the
// lists. The first source error ends the fusion, and so does a kept fused
// score that is NaN or infinite.
Result<ScoringResults> execute_fusion(search::Searcher& searcher,
                                      const query::RankingExpression& fusion, uint64_t k,
                                      uint64_t cut);

// The fusion path of a request: k is the fusion's rank_window_size, else
// size + from. With a sort or a collapse the whole fused window is reshaped:
// sorted by the request's sort keys (hits equal on every key keep their
// fused order), collapsed on its collapse field (the first hit of each group
// in list order stays), then, with a cursor, kept only strictly after it;
// without either the fused list is cut to size + from. The first size +
// from hits of that list are aggregated when aggs is given (not every
// match: the rendered results go to *aggregations) and paged, so that under
// a fixed window the pages by from and by cursor are slices of one list.
// Errors: the fusion's, then the sort-mode check, the cursor conversion, a
// sort value, a document with several collapse values, then the
// aggregations' (aggregate_hits).
Result<ScoringResults> search_fused(search::Searcher& searcher,
                                    const query::RankingExpression& fusion,
                                    const SearchExpression& request,
                                    const agg::AggregationList* aggs = nullptr,
                                    json::Object* aggregations = nullptr);

}  // namespace kest::exec
