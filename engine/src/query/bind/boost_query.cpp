#include "query/bind/boost_query.h"

#include <cmath>
#include <limits>
#include <utility>

#include "scoring/choices.h"

namespace kest::query {
namespace {

// fl(min / boost) lies within half a unit of the exact quotient, so a couple
// of steps always suffice; the cap only guards against a quotient that
// overflowed, which one step back from infinity settles.
constexpr int kMaxInnerMinSteps = 8;

}  // namespace

Result<std::unique_ptr<BoundQuery>> BoostQuery::bind(BindContext& context,
                                                     Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> inner, inner_->bind(context, scoring));
  if (scoring == Scoring::Scores && boost_ > 0.0f && std::isfinite(boost_) &&
      inner->fold_boost(boost_)) {
    scoring::count_choice(scoring::Choice::BoostFolded);
    return inner;
  }
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundBoostQuery>(std::move(inner), boost_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundBoostQuery::wrap_supplier(
    std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const {
  (void)segment;
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<BoostScorerSupplier>(std::move(inner), boost_));
}

Result<std::unique_ptr<scoring::Scorer>> BoostScorerSupplier::wrap_scorer(
    std::unique_ptr<scoring::Scorer> inner) && {
  return std::unique_ptr<scoring::Scorer>(std::make_unique<BoostScorer>(std::move(inner), boost_));
}

float BoostScorer::scale_bound(float bound) const {
  // A factor of 0 makes every score 0 whatever the inner bound (which may be
  // infinite under another boost, and infinity times 0 is NaN).
  if (boost_ == 0.0f) return 0.0f;
  if (!(boost_ > 0.0f)) return scoring::kNoBound;
  return bound * boost_;
}

void BoostScorer::set_min_competitive_score(float min) {
  if (boost_ > 0.0f) inner().set_min_competitive_score(inner_min_competitive(min, boost_));
}

std::unique_ptr<Query> repeated_clause(std::unique_ptr<Query> clause, size_t count) {
  if (count == 1) return clause;
  return std::make_unique<BoostQuery>(std::move(clause), static_cast<float>(count));
}

float inner_min_competitive(float min, float boost) {
  if (!std::isfinite(min)) return -std::numeric_limits<float>::infinity();
  float q = min / boost;
  for (int i = 0; i < kMaxInnerMinSteps; ++i) {
    if (q * boost < min) return q;
    q = std::nextafter(q, -std::numeric_limits<float>::infinity());
  }
  return -std::numeric_limits<float>::infinity();
}

}  // namespace kest::query
