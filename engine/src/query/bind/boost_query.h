#pragma once

// The boost query: every score of its inner query times a factor. The parser
// makes it for a clause whose "boost" differs from 1.
//
// For a factor of 0 or more the scorer scales the inner bounds and passes the
// minimum competitive score down divided by the factor, so the inner scorer
// keeps pruning. A negative factor turns the inner bounds into lower bounds:
// the scorer then reports bounds that tell nothing and passes nothing down.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "query/forwarding.h"
#include "query/query.h"

namespace kest::query {

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}

  // Binds the inner query with the caller's scoring. A scoring factor above
  // 0 is folded into the inner query where it takes it (BoundQuery::
  // fold_boost: a term's weight, a sum's clauses), so that the query keeps
  // its shape; elsewhere the bound query wraps the inner one.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> inner_;
  const float boost_;
};

class BoundBoostQuery final : public ForwardingBoundQuery {
 public:
  BoundBoostQuery(std::unique_ptr<BoundQuery> inner, float boost)
      : ForwardingBoundQuery(std::move(inner)), boost_(boost) {}

 private:
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const override;

  const float boost_;
};

class BoostScorerSupplier final : public ForwardingScorerSupplier {
 public:
  BoostScorerSupplier(std::unique_ptr<ScorerSupplier> inner, float boost)
      : ForwardingScorerSupplier(std::move(inner)), boost_(boost) {}

 private:
  Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(std::unique_ptr<scoring::Scorer> inner) &&
      override;

  const float boost_;
};

// Keeps the inner's block ends, since its bounds are the inner's scaled.
class BoostScorer final : public ForwardingScorer {
 public:
  BoostScorer(std::unique_ptr<scoring::Scorer> inner, float boost)
      : ForwardingScorer(std::move(inner)), boost_(boost) {}

  float score() override { return inner().score() * boost_; }
  float max_score() override { return scale_bound(inner().max_score()); }
  float max_score_within(DocId from, DocId to) override {
    return scale_bound(inner().max_score_within(from, to));
  }
  void set_min_competitive_score(float min) override;
  bool acts_on_minimum() const override { return boost_ > 0.0f && inner().acts_on_minimum(); }
  bool scores_non_negative() const override {
    // An infinite factor makes a score of 0 NaN.
    return boost_ >= 0.0f && boost_ <= scoring::kNoBound && inner().scores_non_negative();
  }

 private:
  float scale_bound(float bound) const;

  const float boost_;
};

// A clause written count times where repeats add their scores (a word
// repeated in a match text, a term repeated among a bool's should clauses
// or in a terms list), as one clause: the clause itself for a count of 1,
// else boosted by the count, so that its one scorer gives what count copies
// of it summed would, to the rounding of the sum. A term's count joins its
// weight, so a repeated word is still a term to every execution.
std::unique_ptr<Query> repeated_clause(std::unique_ptr<Query> clause, size_t count);

// The value to pass down to the inner scorer of a boost by factor > 0 when
// the minimum competitive score is min: min / boost, stepped down until its
// own boosted score (rounded to a 32-bit float) falls below min, so that no
// inner score below it can reach min once boosted. min / boost itself may be
// rounded up past such a score, which would let the inner scorer skip a
// competitive document. -infinity (nothing to skip) when min is not finite.
float inner_min_competitive(float min, float boost);

}  // namespace kest::query
