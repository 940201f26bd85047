#pragma once

// function_score: the matches of the inner query, each scored by combining
// its score functions (score mode) and merging the result with the inner
// score (boost mode). The columns that field_value_factor functions read
// are decoded once per segment, when the segment's supplier is made. Scores
// follow no bound of the inner query, so the scorer reports none and prunes
// nothing.

#include <memory>
#include <vector>

#include "query/forwarding.h"
#include "query/function_score/score_functions.h"
#include "query/parser/score_function.h"
#include "query/query.h"

namespace kest::query {

class FunctionScoreQuery final : public Query {
 public:
  FunctionScoreQuery(std::unique_ptr<Query> inner, std::vector<ScoreFunction> functions,
                     ScoreMode score_mode, BoostMode boost_mode)
      : inner_(std::move(inner)),
        functions_(std::move(functions)),
        score_mode_(score_mode),
        boost_mode_(boost_mode) {}

  // Binds the inner query with the caller's scoring; its error is returned.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> inner_;
  const std::vector<ScoreFunction> functions_;
  const ScoreMode score_mode_;
  const BoostMode boost_mode_;
};

class BoundFunctionScoreQuery final : public ForwardingBoundQuery {
 public:
  BoundFunctionScoreQuery(std::unique_ptr<BoundQuery> inner, std::vector<ScoreFunction> functions,
                          ScoreMode score_mode, BoostMode boost_mode)
      : ForwardingBoundQuery(std::move(inner)),
        functions_(std::move(functions)),
        score_mode_(score_mode),
        boost_mode_(boost_mode) {}

 private:
  // Reads the columns of the segment's field_value_factor functions; the
  // errors of opening them (IndexCorrupted for a damaged column).
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const override;

  const std::vector<ScoreFunction> functions_;
  const ScoreMode score_mode_;
  const BoostMode boost_mode_;
};

// What one segment's scorer evaluates: the functions, with the column arrays
// their spans point into.
struct SegmentFunctions {
  std::vector<std::vector<double>> columns;
  std::vector<function_score::SegmentFunction> functions;
  ScoreMode score_mode = ScoreMode::Multiply;
  BoostMode boost_mode = BoostMode::Multiply;
};

class FunctionScoreScorer final : public UnboundedForwardingScorer {
 public:
  FunctionScoreScorer(std::unique_ptr<Scorer> inner, SegmentFunctions functions)
      : UnboundedForwardingScorer(std::move(inner)), f_(std::move(functions)) {}

  float score() override {
    const float q = inner().score();
    const DocId d = inner().doc_id();
    return function_score::merge(q, function_score::combine(f_.functions, f_.score_mode, d),
                                 f_.boost_mode);
  }

 private:
  const SegmentFunctions f_;
};

}  // namespace kest::query
