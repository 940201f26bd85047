#pragma once

// The dis_max query: every document any sub-query matches, scored by the
// best sub-query's score plus tie_breaker times the sum of the others'
// scores on that document (WAND in its dis_max mode). multi_match binds as a
// dis_max of one match query per field.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "query/query.h"

namespace kest::query {

class DisMaxQuery final : public Query {
 public:
  DisMaxQuery(std::vector<std::unique_ptr<Query>> queries, float tie_breaker)
      : queries_(std::move(queries)), tie_breaker_(tie_breaker) {}

  // Binds every sub-query with the caller's scoring, in order; the first
  // error is returned.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::vector<std::unique_ptr<Query>> queries_;
  const float tie_breaker_;
};

class BoundDisMaxQuery final : public BoundQuery {
 public:
  BoundDisMaxQuery(std::vector<std::unique_ptr<BoundQuery>> queries, float tie_breaker)
      : queries_(std::move(queries)), tie_breaker_(tie_breaker) {}

  // The suppliers of the sub-queries that can match in the segment; none
  // when no sub-query can.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the saturating sum of the sub-queries' costs; none when
  // one is unknown.
  QueryShape shape() const override;

 private:
  const std::vector<std::unique_ptr<BoundQuery>> queries_;
  const float tie_breaker_;
};

class DisMaxScorerSupplier final : public ScorerSupplier {
 public:
  // REQUIRES: suppliers is not empty.
  DisMaxScorerSupplier(std::vector<std::unique_ptr<ScorerSupplier>> suppliers, float tie_breaker);

  uint64_t cost() const override { return cost_; }
  // WAND in dis_max mode over one scorer per supplier, at least one of which
  // must match. A negative tie_breaker makes a document's score fall as
  // other sub-queries match it, which WAND's bounds cannot follow: the
  // scorer then keeps no bounds and is never pruned.
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;

 private:
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers_;
  const float tie_breaker_;
  const uint64_t cost_;
};

}  // namespace kest::query
