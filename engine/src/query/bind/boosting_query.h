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
  Result<std::unique_ptr<BoundQuery>> bind(search::Searcher& searcher,
                                           Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> positive_;
  const std::unique_ptr<Query> negative_;
  const float negative_boost_;
};

class BoundBoostingQuery final : public BoundQuery {
 public:
  BoundBoostingQuery(std::unique_ptr<BoundQuery> positive, std::unique_ptr<BoundQuery> negative,
                     float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  // None when the positive query cannot match in the segment; a negative
  // query that cannot match there is simply absent.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;

 private:
  const std::unique_ptr<BoundQuery> positive_;
  const std::unique_ptr<BoundQuery> negative_;
  const float negative_boost_;
};

class BoostingScorerSupplier final : public ScorerSupplier {
 public:
  // negative may be null.
  BoostingScorerSupplier(std::unique_ptr<ScorerSupplier> positive,
                         std::unique_ptr<ScorerSupplier> negative, float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  uint64_t cost() const override { return positive_->cost(); }
  Result<std::unique_ptr<Scorer>> scorer() && override;

 private:
  std::unique_ptr<ScorerSupplier> positive_;
  std::unique_ptr<ScorerSupplier> negative_;
  const float negative_boost_;
};

class BoostingScorer final : public Scorer {
 public:
  // negative may be null.
  BoostingScorer(std::unique_ptr<Scorer> positive, std::unique_ptr<Scorer> negative,
                 float negative_boost)
      : positive_(std::move(positive)),
        negative_(std::move(negative)),
        negative_boost_(negative_boost) {}

  DocId doc_id() const override { return positive_->doc_id(); }
  DocId next() override { return positive_->next(); }
  DocId advance(DocId target) override { return positive_->advance(target); }
  // The negative scorer trails the positive one and moves only here, when a
  // score is asked for.
  float score() override;
  TwoPhaseView* two_phase() override { return nullptr; }

 private:
  const std::unique_ptr<Scorer> positive_;
  const std::unique_ptr<Scorer> negative_;
  const float negative_boost_;
};

}  // namespace kest::query
