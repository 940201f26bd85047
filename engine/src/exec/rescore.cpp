/*
 * Rescores a page's leading window of hits with a second bound query. The window's positions are
 * grouped by segment, and the store's segments are walked in order. One scorer is built only for
 * each segment holding window hits, and it moves forward through those hits. Each hit's weighted
 * old score is combined with its weighted rescore. The window is then checked for finite scores
 * and re-sorted, while the hits after it are left untouched.
 */
#include "exec/rescore.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/check.h"
#include "exec/collapse.h"
#include "exec/finite_scores.h"
#include "query/bind/bind.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::exec {

float combine_rescore(RescoreMode mode, float x, float y) {
  switch (mode) {
    case RescoreMode::Total: return x + y;
    case RescoreMode::Multiply: return x * y;
    case RescoreMode::Avg: return (x + y) * 0.5f;
    case RescoreMode::Max:
      // With both operands NaN, the result is NaN, so max and min keep NaN only when neither side
      // has a number.
      if (std::isnan(x)) return y;
      if (std::isnan(y)) return x;
      return std::max(x, y);
    case RescoreMode::Min:
      if (std::isnan(x)) return y;
      if (std::isnan(y)) return x;
      return std::min(x, y);
  }
  // Reached only for a mode value outside the listed enumerators, which are then treated like
  // Total.
  return x + y;
}

Result<void> apply_rescore(search::Searcher& searcher, std::vector<HitRef>& hits,
                           const RescoreSpec& spec) {
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query::bind_query(spec.query, bind_context, query::Scoring::Scores));
  KEST_CHECK(bound != nullptr);
  // The window is clamped to the hits present: window_size 50 over 10 hits rescores all 10. The
  // query is bound even for an empty window, so binding errors still surface.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(spec.window_size, hits.size()));
  if (window == 0) return ok();
  // Window positions by segment, each list in document order.
  std::unordered_map<SegmentId, std::vector<size_t>> by_segment;
  for (size_t i = 0; i < window; ++i) by_segment[hits[i].segment].push_back(i);
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    const auto it = by_segment.find(segment.id);
    if (it == by_segment.end()) continue;
    std::vector<size_t>& positions = it->second;
    // The scorer cannot move backwards, so visiting a lower document after a higher one would miss
    // its match.
    std::stable_sort(positions.begin(), positions.end(),
                     [&](size_t a, size_t b) { return hits[a].doc < hits[b].doc; });
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                          bound->scorer_supplier(*segment.reader));
    std::unique_ptr<scoring::Scorer> scorer;
    if (supplier) {
      KEST_ASSIGN_OR_RETURN(scorer, std::move(*supplier).scorer());
      KEST_CHECK(scorer != nullptr);
    }
    for (const size_t p : positions) {
      HitRef& hit = hits[p];
      float rescore = 0.0f;
      // Example: the scorer sits on document 7 and the hit is document 5, so at = 7 and the
      // rescore stays 0. An exhausted or absent scorer also leaves 0.
      if (scorer && scorer->doc_id() != kNoMoreDocs) {
        const DocId at =
            scorer->doc_id() < hit.doc ? scorer->advance(hit.doc) : scorer->doc_id();
        if (at == hit.doc) rescore = scorer->score();
      }
      hit.score = combine_rescore(spec.score_mode, hit.score * spec.query_weight,
                                  rescore * spec.rescore_query_weight);
    }
  }
  KEST_TRY(bind_context.score_outcome());
  // Weights times scores, and their sums, can leave the float range.
  KEST_TRY(require_finite_scores(std::span<const HitRef>(hits).first(window)));
  // Ties fall back to segment id and document number, so the order is deterministic across runs.
  std::stable_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(window),
                   [](const HitRef& a, const HitRef& b) {
                     return ranks_by_score(a.score, a.segment, a.doc, b.score, b.segment, b.doc);
                   });
  return ok();
}

}  // namespace kest::exec
