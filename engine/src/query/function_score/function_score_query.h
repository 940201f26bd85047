#pragma once

// function_score: the matches of the inner query, each scored by combining
// its score functions (score mode) and merging the result with the inner
// score (boost mode). The columns that field_value_factor functions read
// are decoded once per segment, when the segment's supplier is made. Scores
// follow no bound of the inner query, so the scorer reports none and prunes
// nothing.

#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "columnar/column_reader.h"
#include "query/bind_context.h"
#include "query/forwarding.h"
#include "query/function_score/score_functions.h"
#include "query/parser/score_function.h"
#include "query/query.h"

namespace kest::query {

// The functions in evaluation order and how their values combine.
struct ScoreFunctions {
  std::vector<ScoreFunction> functions;
  ScoreMode score_mode = ScoreMode::Multiply;
  BoostMode boost_mode = BoostMode::Multiply;
};

class FunctionScoreQuery final : public Query {
 public:
  FunctionScoreQuery(std::unique_ptr<Query> inner, ScoreFunctions functions)
      : inner_(std::move(inner)), functions_(std::move(functions)) {}

  // Binds the inner query with the caller's scoring; its error is returned.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::unique_ptr<Query> inner_;
  const ScoreFunctions functions_;
};

class BoundFunctionScoreQuery final : public ForwardingBoundQuery {
 public:
  BoundFunctionScoreQuery(std::unique_ptr<BoundQuery> inner, ScoreFunctions functions,
                          std::shared_ptr<ScoreFaults> faults)
      : ForwardingBoundQuery(std::move(inner)),
        functions_(std::move(functions)),
        faults_(std::move(faults)) {}

 private:
  // Reads the columns of the segment's field_value_factor functions; the
  // errors of opening them (IndexCorrupted for a damaged column).
  Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const override;

  const ScoreFunctions functions_;
  const std::shared_ptr<ScoreFaults> faults_;
};

// What one segment's scorer evaluates: the functions, with the column arrays
// their spans point into. Moving keeps every array where it is; a copy would
// point into the original's, so there is none.
struct SegmentFunctions {
  SegmentFunctions() = default;
  SegmentFunctions(SegmentFunctions&&) = default;
  SegmentFunctions& operator=(SegmentFunctions&&) = default;
  SegmentFunctions(const SegmentFunctions&) = delete;
  SegmentFunctions& operator=(const SegmentFunctions&) = delete;

  std::vector<std::vector<double>> columns;
  std::vector<columnar::ColumnReader> readers;  // reserved up front: never moves
  std::vector<function_score::SegmentFunction> functions;
  ScoreMode score_mode = ScoreMode::Multiply;
  BoostMode boost_mode = BoostMode::Multiply;
};

// Keeps the inner scorer's current document as it moves, so that a score
// costs no further call to find it. A NaN or infinite score (large weights
// multiplied, a modifier's infinity) would rank the document nowhere
// meaningful, so it is recorded in faults, which fails the search, and the
// document scores 0 meanwhile.
class FunctionScoreScorer final : public UnboundedForwardingScorer {
 public:
  FunctionScoreScorer(std::unique_ptr<scoring::Scorer> inner, SegmentFunctions functions,
                      std::shared_ptr<ScoreFaults> faults)
      : UnboundedForwardingScorer(std::move(inner)),
        f_(std::move(functions)),
        faults_(std::move(faults)),
        doc_(this->inner().doc_id()) {}

  DocId doc_id() const override { return doc_; }
  DocId next() override { return doc_ = inner().next(); }
  DocId advance(DocId target) override { return doc_ = inner().advance(target); }
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override {
    inner().fill_window(base, words);
    doc_ = inner().doc_id();
  }
  float score() override {
    const float q = inner().score();
    const float s = function_score::merge(
        q, function_score::combine(f_.functions, f_.score_mode, doc_), f_.boost_mode);
    if (std::isfinite(s)) [[likely]] return s;
    faults_->record(function_score::invalid_score_message(s));
    return 0.0f;
  }

 private:
  const SegmentFunctions f_;
  const std::shared_ptr<ScoreFaults> faults_;
  DocId doc_;
};

}  // namespace kest::query
