/*
 * Binds constant_score as a chain of wrappers. The filter is bound in filter context, the bound
 * query wraps its supplier per segment, and the supplier wraps its scorer. That scorer reports the
 * stored score for every filter match, and the score passes unchanged down the chain.
 */
#include "query/bind/constant_score_query.h"

#include <utility>

namespace kest::query {

Result<std::unique_ptr<BoundQuery>> ConstantScoreQuery::bind(BindContext& context,
                                                             Scoring scoring) const {
  (void)scoring;
  // The caller's scoring is ignored, since the filter's own scores are never read.
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> filter,
                        filter_->bind(context, Scoring::Filter));
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundConstantScoreQuery>(std::move(filter), score_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundConstantScoreQuery::wrap_supplier(
    std::unique_ptr<ScorerSupplier> filter, const segment::SegmentReader& segment) const {
  (void)segment;
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<ConstantScoreScorerSupplier>(std::move(filter), score_));
}

Result<std::unique_ptr<scoring::Scorer>> ConstantScoreScorerSupplier::wrap_scorer(
    std::unique_ptr<scoring::Scorer> filter) && {
  return std::unique_ptr<scoring::Scorer>(
      std::make_unique<ConstantScoreScorer>(std::move(filter), score_));
}

}  // namespace kest::query
