/*
 * Builds the error text for a score that is not finite, and checks a list of hits, which fails on
 * the first such score it meets.
 */
#include "exec/finite_scores.h"

namespace kest::exec {

std::string non_finite_score_message(float score) {
  const char* text = "NaN";
  // Only the two infinities get their own name, so any other non-finite value is written as NaN.
  if (std::isinf(score)) text = score > 0 ? "Infinity" : "-Infinity";
  return std::string("search: a hit scored [") + text +
         "], beyond the 32-bit float range of scores (boosts, weights or sums too large); a "
         "score must be finite";
}

Result<void> require_finite_scores(std::span<const HitRef> hits) {
  for (const HitRef& hit : hits) KEST_TRY(require_finite_score(hit.score));
  return ok();
}

}  // namespace kest::exec
