#pragma once

// The boosting query: the documents of its positive query, with the score of
// those that its negative query also matches multiplied by negative_boost.
// The negative query only decides membership, so it is bound in filter
// context. The scorer keeps the bounds that tell nothing: a negative_boost
// above 1 (or below 0) would break any bound derived from the positive
// query's.

#include <cstdint>
#include <memory>
#include <optional>

#include "query/forwarding.h"
#include "query/query.h"

namespace kest::query {

class BoostingQuery final : public Query {
 public:
  BoostingQuery(std::unique_ptr<Query> positive, std::unique_ptr<Query> negative,
                float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  // Binds positive with the caller's scoring, then negative in filter
  // context; the first error is returned.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> positive_;
  const std::unique_ptr<Query> negative_;
  const float negative_boost_;
};

// Wraps the positive query. None when the positive query cannot match in the
// segment; a negative query that cannot match there is simply absent.
class BoundBoostingQuery final : public ForwardingBoundQuery {
 public:
  BoundBoostingQuery(std::unique_ptr<BoundQuery> positive, std::unique_ptr<BoundQuery> negative,
                     float negative_boost)
      : ForwardingBoundQuery(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  // The interface's answer (Other without a cost) rather than the positive
  // query's cost.
  QueryShape shape() const override { return BoundQuery::shape(); }

 private:
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> positive,
      const segment::SegmentReader& segment) const override;

  const std::unique_ptr<BoundQuery> negative_;
  const float negative_boost_;
};

class BoostingScorerSupplier final : public ForwardingScorerSupplier {
 public:
  // negative may be null.
  BoostingScorerSupplier(std::unique_ptr<ScorerSupplier> positive,
                         std::unique_ptr<ScorerSupplier> negative, float negative_boost)
      : ForwardingScorerSupplier(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

 private:
  Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(std::unique_ptr<scoring::Scorer> positive) &&
      override;

  std::unique_ptr<ScorerSupplier> negative_;
  const float negative_boost_;
};

class BoostingScorer final : public UnboundedForwardingScorer {
 public:
  // negative may be null.
  BoostingScorer(std::unique_ptr<scoring::Scorer> positive,
                 std::unique_ptr<scoring::Scorer> negative, float negative_boost)
      : UnboundedForwardingScorer(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  // The negative scorer trails the positive one and moves only here, when a
  // score is asked for.
  float score() override;

 private:
  const std::unique_ptr<scoring::Scorer> negative_;
  const float negative_boost_;
};

}  // namespace kest::query
