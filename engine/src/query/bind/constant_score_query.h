#pragma once

// The constant_score query: exactly the documents of its filter, each scoring
// the clause's boost. The filter is bound in filter context whatever the
// caller asked. The scorer keeps the bounds that tell nothing and is never
// pruned.

#include <cstdint>
#include <memory>
#include <optional>

#include "query/query.h"

namespace kest::query {

class ConstantScoreQuery final : public Query {
 public:
  ConstantScoreQuery(std::unique_ptr<Query> filter, float score)
      : filter_(std::move(filter)), score_(score) {}

  Result<std::unique_ptr<BoundQuery>> bind(search::Searcher& searcher,
                                           Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> filter_;
  const float score_;
};

class BoundConstantScoreQuery final : public BoundQuery {
 public:
  BoundConstantScoreQuery(std::unique_ptr<BoundQuery> filter, float score)
      : filter_(std::move(filter)), score_(score) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  std::optional<uint64_t> cost_hint() const override { return filter_->cost_hint(); }

 private:
  const std::unique_ptr<BoundQuery> filter_;
  const float score_;
};

class ConstantScoreScorerSupplier final : public ScorerSupplier {
 public:
  ConstantScoreScorerSupplier(std::unique_ptr<ScorerSupplier> filter, float score)
      : filter_(std::move(filter)), score_(score) {}

  uint64_t cost() const override { return filter_->cost(); }
  Result<std::unique_ptr<Scorer>> scorer() && override;

 private:
  std::unique_ptr<ScorerSupplier> filter_;
  const float score_;
};

class ConstantScoreScorer final : public Scorer {
 public:
  ConstantScoreScorer(std::unique_ptr<Scorer> filter, float score)
      : filter_(std::move(filter)), score_(score) {}

  DocId doc_id() const override { return filter_->doc_id(); }
  DocId next() override { return filter_->next(); }
  DocId advance(DocId target) override { return filter_->advance(target); }
  float score() override { return score_; }
  TwoPhaseView* two_phase() override { return filter_->two_phase(); }

 private:
  const std::unique_ptr<Scorer> filter_;
  const float score_;
};

}  // namespace kest::query
