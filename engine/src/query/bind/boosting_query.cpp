/*
 * Binds the boosting query as a chain of wrappers around the positive side. The bound query keeps
 * the negative query, bound in filter context. Each segment's supplier fetches the negative
 * supplier. The scorer builds the negative scorer beside the positive one. Scores always come from
 * the positive scorer; the negative one only decides whether a score is multiplied by
 * negative_boost.
 */
#include "query/bind/boosting_query.h"

#include <utility>

namespace kest::query {

Result<std::unique_ptr<BoundQuery>> BoostingQuery::bind(BindContext& context,
                                                        Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> positive, positive_->bind(context, scoring));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> negative,
                        negative_->bind(context, Scoring::Filter));
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundBoostingQuery>(
      std::move(positive), std::move(negative), negative_boost_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundBoostingQuery::wrap_supplier(
    std::unique_ptr<ScorerSupplier> positive, const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> negative,
                        negative_->scorer_supplier(segment));
  return std::unique_ptr<ScorerSupplier>(std::make_unique<BoostingScorerSupplier>(
      std::move(positive), std::move(negative), negative_boost_));
}

Result<std::unique_ptr<scoring::Scorer>> BoostingScorerSupplier::wrap_scorer(
    std::unique_ptr<scoring::Scorer> positive) && {
  std::unique_ptr<scoring::Scorer> negative;
  if (negative_ != nullptr) {
    // The negative supplier is moved from, so it yields its scorer once; with no supplier the
    // scorer gets a null negative and returns positive scores unchanged.
    KEST_ASSIGN_OR_RETURN(negative, std::move(*negative_).scorer());
  }
  return std::unique_ptr<scoring::Scorer>(
      std::make_unique<BoostingScorer>(std::move(positive), std::move(negative), negative_boost_));
}

float BoostingScorer::score() {
  const float s = inner().score();
  if (negative_ == nullptr) return s;
  const DocId doc = inner().doc_id();
  DocId neg = negative_->doc_id();
  // The negative scorer only moves forward, and only when it is behind. Example: positive at 10
  // and negative at 7, advance(10) lands on 10 (a match, so the score is times negative_boost) or
  // past it, say 12 (score unchanged, and 12 is kept for later documents).
  if (neg < doc) neg = negative_->advance(doc);
  return neg == doc ? s * negative_boost_ : s;
}

}  // namespace kest::query
