/*
 * Binds script_score and wraps the inner query's scorers with one compiled expression. The inner
 * query binds first and the source is then compiled once per bind. The result sits behind a shared
 * pointer, so every segment's supplier and scorer read the same program and report to the same
 * fault sink from the bind context. Per segment, the bound query wraps the inner supplier, and
 * that supplier wraps the inner scorer in a ScriptScoreScorer.
 */
#include "query/script_score/script_score_query.h"

#include <utility>

namespace kest::query {

namespace {

class ScriptScoreScorerSupplier final : public ForwardingScorerSupplier {
 public:
  ScriptScoreScorerSupplier(std::unique_ptr<ScorerSupplier> inner,
                            std::shared_ptr<const script_score::Expression> expression,
                            std::shared_ptr<ScoreFaults> faults)
      : ForwardingScorerSupplier(std::move(inner)),
        expression_(std::move(expression)),
        faults_(std::move(faults)) {}

 private:
  // Runs on an rvalue supplier and moves both shared pointers into the scorer, which leaves this
  // supplier's copies empty.
  Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(std::unique_ptr<scoring::Scorer> inner) &&
      override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<ScriptScoreScorer>(
        std::move(inner), std::move(expression_), std::move(faults_)));
  }

  std::shared_ptr<const script_score::Expression> expression_;
  std::shared_ptr<ScoreFaults> faults_;
};

}  // namespace

Result<std::unique_ptr<BoundQuery>> ScriptScoreQuery::bind(BindContext& context,
                                                           Scoring scoring) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> inner, inner_->bind(context, scoring));
  // Compiling here, once per bind rather than per segment, keeps parsing out of the segment loop;
  // each segment's scorer then copies only a pointer.
  KEST_ASSIGN_OR_RETURN(script_score::Expression expression,
                        script_score::Expression::compile(source_, params_));
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundScriptScoreQuery>(
      std::move(inner), std::make_shared<const script_score::Expression>(std::move(expression)),
      context.score_faults()));
}

Result<std::unique_ptr<ScorerSupplier>> BoundScriptScoreQuery::wrap_supplier(
    std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const {
  (void)segment;
  // Copies the shared pointers rather than moving them, because the supplier gives its copies away
  // and this bound query must still serve later segments.
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<ScriptScoreScorerSupplier>(std::move(inner), expression_, faults_));
}

}  // namespace kest::query
