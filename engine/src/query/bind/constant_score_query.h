#pragma once

// The constant_score query: exactly the documents of its filter, each scoring
// the clause's boost. The filter is bound in filter context whatever the
// caller asked. The scorer keeps the bounds that tell nothing and is never
// pruned.

#include <cstdint>
#include <memory>
#include <optional>

#include "query/forwarding.h"
#include "query/query.h"

namespace kest::query {

class ConstantScoreQuery final : public Query {
 public:
  ConstantScoreQuery(std::unique_ptr<Query> filter, float score)
      : filter_(std::move(filter)), score_(score) {}

  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> filter_;
  const float score_;
};

class BoundConstantScoreQuery final : public ForwardingBoundQuery {
 public:
  BoundConstantScoreQuery(std::unique_ptr<BoundQuery> filter, float score)
      : ForwardingBoundQuery(std::move(filter)), score_(score) {}

 private:
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> filter, const segment::SegmentReader& segment) const override;

  const float score_;
};

class ConstantScoreScorerSupplier final : public ForwardingScorerSupplier {
 public:
  ConstantScoreScorerSupplier(std::unique_ptr<ScorerSupplier> filter, float score)
      : ForwardingScorerSupplier(std::move(filter)), score_(score) {}

 private:
  Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(std::unique_ptr<scoring::Scorer> filter) &&
      override;

  const float score_;
};

class ConstantScoreScorer final : public UnboundedForwardingScorer {
 public:
  ConstantScoreScorer(std::unique_ptr<scoring::Scorer> filter, float score)
      : UnboundedForwardingScorer(std::move(filter)), score_(score) {}

  float score() override { return score_; }

 private:
  const float score_;
};

}  // namespace kest::query
