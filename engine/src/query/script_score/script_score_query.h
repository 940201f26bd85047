#pragma once

// script_score: every match of the inner query scored by an expression over
// its inner score (query/script_score/expression.h). The source is compiled
// when the query is bound, once per search, after the inner query binds.
// Scores follow no bound of the inner query, so the scorer reports none and
// prunes nothing.

#include <memory>
#include <string>
#include <vector>

#include "query/bind_context.h"
#include "query/forwarding.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"
#include "query/script_score/expression.h"

namespace kest::query {

class ScriptScoreQuery final : public Query {
 public:
  ScriptScoreQuery(std::unique_ptr<Query> inner, std::string source, ScriptParams params)
      : inner_(std::move(inner)), source_(std::move(source)), params_(std::move(params)) {}

  // The inner query's binding error first, then the compile error.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> inner_;
  const std::string source_;
  const ScriptParams params_;
};

class BoundScriptScoreQuery final : public ForwardingBoundQuery {
 public:
  BoundScriptScoreQuery(std::unique_ptr<BoundQuery> inner,
                        std::shared_ptr<const script_score::Expression> expression,
                        std::shared_ptr<ScoreFaults> faults)
      : ForwardingBoundQuery(std::move(inner)),
        expression_(std::move(expression)),
        faults_(std::move(faults)) {}

 private:
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const override;

  // Read-only, shared by the segments' scorers.
  const std::shared_ptr<const script_score::Expression> expression_;
  const std::shared_ptr<ScoreFaults> faults_;
};

// A score that is NaN, infinite (as a 32-bit score) or negative would rank
// the document nowhere meaningful, so the scorer records it in faults, which
// fails the search, and scores the document 0 meanwhile.
class ScriptScoreScorer final : public UnboundedForwardingScorer {
 public:
  ScriptScoreScorer(std::unique_ptr<scoring::Scorer> inner,
                    std::shared_ptr<const script_score::Expression> expression,
                    std::shared_ptr<ScoreFaults> faults)
      : UnboundedForwardingScorer(std::move(inner)),
        expression_(std::move(expression)),
        faults_(std::move(faults)),
        stack_(expression_->stack_size()) {}

  float score() override {
    const double q = inner().score();
    const double v = expression_->eval(q, stack_);
    const float s = script_score::narrow_score(v);
    if (v >= 0.0 && s <= scoring::kNoBound) [[likely]] return s;
    faults_->record(script_score::invalid_score_message(v));
    return 0.0f;
  }

 private:
  const std::shared_ptr<const script_score::Expression> expression_;
  const std::shared_ptr<ScoreFaults> faults_;
  std::vector<double> stack_;  // sized once; a document allocates nothing
};

}  // namespace kest::query
