#include "query/bind/constant_score_query.h"

#include <utility>

namespace kest::query {

Result<std::unique_ptr<BoundQuery>> ConstantScoreQuery::bind(search::Searcher& searcher,
                                                             Scoring scoring) const {
  (void)scoring;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> filter,
                        filter_->bind(searcher, Scoring::Filter));
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundConstantScoreQuery>(std::move(filter), score_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundConstantScoreQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> filter, filter_->scorer_supplier(segment));
  if (filter == nullptr) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<ConstantScoreScorerSupplier>(std::move(filter), score_));
}

Result<std::unique_ptr<Scorer>> ConstantScoreScorerSupplier::scorer() && {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> filter, std::move(*filter_).scorer());
  return std::unique_ptr<Scorer>(std::make_unique<ConstantScoreScorer>(std::move(filter), score_));
}

}  // namespace kest::query
