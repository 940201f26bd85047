#pragma once

// Rescoring: a second query re-scores the first hits of a page and re-orders
// them by their new scores; the hits after the window keep their places.

#include <vector>

#include "core/result.h"
#include "exec/hit_ref.h"
#include "exec/search_expression.h"
#include "search/searcher.h"

namespace kest::exec {

// The new score of a hit from X = score * query_weight and Y = rescore score
// * rescore_query_weight (0 for a hit the rescore query does not match):
// total X + Y, multiply X * Y, avg (X + Y) * 0.5, max and min the larger and
// smaller (a NaN operand ignored).
float combine_rescore(RescoreMode mode, float x, float y);

// Rescores the first min(window_size, hits) hits in place with the rescore
// request's query, each segment's hits visited in document order so the scorer only
// moves forward; segments without window hits are skipped. The window is then
// ordered by score descending (NaN last), ties by segment id and document
// number. Errors: the binding's, a supplier's or a scorer's, then a window
// score that came out NaN or infinite (finite_scores.h); hits may then be
// partly rescored and the caller drops them.
Result<void> apply_rescore(search::Searcher& searcher, std::vector<HitRef>& hits,
                           const RescoreSpec& spec);

}  // namespace kest::exec
