#pragma once

// The dis_max query: every document any sub-query matches, scored by the
// best sub-query's score plus tie_breaker times the sum of the others'
// scores on that document (WAND in its dis_max mode). multi_match binds as a
// dis_max of one match query per field.
//
// Two tie_breakers have executions of their own, so that each sub-query
// runs the pruned path it would run alone:
//   - 1 (most_fields): the score is the sum of the sub-scores, so the
//     dis_max binds as the should-only bool of its sub-queries, whose
//     clauses (a match's words) it reads in: one disjunction of every
//     field's words. The sum is taken in the disjunction's order, not best
//     first: the same to the rounding of the additions.
//   - 0 (best_fields): the top k by the best sub-score are among the
//     sub-queries' own top k (a document outside sub-query j's top k has k
//     documents ahead of it there, each at least as good here), so with
//     top hits wanted and no exact count each sub-query collects its own
//     top k through its own execution and the best score of each document
//     collected is offered.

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
  // error is returned. Scoring, a tie_breaker of 1 over two or more
  // sub-queries binds as their should-only bool.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::vector<std::unique_ptr<Query>> queries_;
  const float tie_breaker_;
};

class BoundDisMaxQuery final : public BoundQuery {
 public:
  BoundDisMaxQuery(std::vector<std::unique_ptr<BoundQuery>> queries, float tie_breaker,
                   Scoring scoring)
      : queries_(std::move(queries)), tie_breaker_(tie_breaker), scoring_(scoring) {}

  // The suppliers of the sub-queries that can match in the segment; none
  // when no sub-query can.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the saturating sum of the sub-queries' costs; none when
  // one is unknown.
  QueryShape shape() const override;
  // tie_breaker 0, scoring, top hits without an exact count, two or more
  // sub-queries: each sub-query's own top k, through its planned
  // execution or its scorer loop, merged by best score. The count is of
  // the documents merged; a lower bound (noted skipped) unless every
  // sub-query held all of its matches. Declines otherwise.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::vector<std::unique_ptr<BoundQuery>> queries_;
  const float tie_breaker_;
  const Scoring scoring_;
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
