#pragma once

// The one rule every ranked list of hits keeps: its scores are finite. An
// infinite score ties every other at the top and NaN compares with nothing,
// so neither ranks a hit; they come from boosts, weights and sums that leave
// the 32-bit float range (two boosts of 3e38 summed by a bool, a boost of
// 1e10 over a large function score) or from such an infinity multiplied by
// 0. Any clause can make one, so the searches check the hits they rank, once
// per ranked list and never per posting, and fail as function_score and
// script_score already do for their own scores.

#include <cmath>
#include <span>
#include <string>

#include "core/result.h"
#include "exec/hit_ref.h"

namespace kest::exec {

// "search: a hit scored [Infinity], beyond the 32-bit float range of scores
// (boosts, weights or sums too large); a score must be finite", the value
// written as NaN, Infinity or -Infinity.
std::string non_finite_score_message(float score);

// Ok for a finite score, else InvalidQuery with non_finite_score_message.
inline Result<void> require_finite_score(float score) {
  if (std::isfinite(score)) [[likely]] return ok();
  return KestError::invalid_query(non_finite_score_message(score));
}

// The check over a list of hits: the first non-finite score fails it.
Result<void> require_finite_scores(std::span<const HitRef> hits);

}  // namespace kest::exec
