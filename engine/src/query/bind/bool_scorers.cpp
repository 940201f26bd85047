/*
 * Scorers that compose a bool's clauses. OptionalScorer adds to a required scorer the scores of
 * optional scorers on its document, and ExclusionScorer skips required documents that an excluded
 * scorer matches. build_should_scorer picks the scorer for at least minimum of several clauses:
 * empty, the lone clause, a conjunction, a window union, or WAND.
 */
#include "query/bind/bool_scorers.h"

#include <utility>

#include "core/check.h"
#include "query/term_union.h"
#include "scoring/conjunction_scorer.h"
#include "scoring/wand_scorer.h"

namespace kest::query {

float OptionalScorer::score() {
  const DocId doc = required_->doc_id();
  float sum = required_->score();
  for (const std::unique_ptr<scoring::Scorer>& s : optional_) {
    // Each optional scorer is advanced to the required document, and adds its score only when it
    // lands exactly there.
    if (s->advance(doc) == doc) sum += s->score();
  }
  return sum;
}

std::unique_ptr<ExclusionScorer> ExclusionScorer::create(
    std::unique_ptr<scoring::Scorer> required,
    std::vector<std::unique_ptr<scoring::Scorer>> excluded) {
  return std::make_unique<ExclusionScorer>(std::move(required), std::move(excluded));
}

ExclusionScorer::ExclusionScorer(std::unique_ptr<scoring::Scorer> required,
                                 std::vector<std::unique_ptr<scoring::Scorer>> excluded)
    : required_(std::move(required)), excluded_(std::move(excluded)) {
  // Puts the required scorer on its first document that no excluded scorer matches before any
  // call.
  skip_excluded(required_->doc_id());
}

bool ExclusionScorer::excluded(DocId doc) {
  for (const std::unique_ptr<scoring::Scorer>& s : excluded_) {
    if (s->advance(doc) == doc) return true;
  }
  return false;
}

DocId ExclusionScorer::skip_excluded(DocId doc) {
  while (doc != kNoMoreDocs && excluded(doc)) doc = required_->next();
  return doc;
}

namespace boolean {

std::unique_ptr<scoring::Scorer> build_should_scorer(
    std::vector<std::unique_ptr<scoring::Scorer>> scorers, uint64_t minimum, Scoring scoring) {
  KEST_CHECK(minimum >= 1);
  // Example: minimum 3 over three clauses gives a conjunction, and over two an empty scorer.
  // Reaching the single-clause case implies minimum 1.
  if (scorers.size() < minimum) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  if (scorers.size() == minimum) return scoring::ConjunctionScorer::create(std::move(scorers));
  // The clauses' postings are not known here: a union walks them a window
  // at a time and never reads them whole.
  const UnionShape shape{0, 0, scorers.size(), scoring, false};
  if (union_read(shape, UnionUse::clauses(minimum)) == UnionRead::Window) {
    UnionScorers values;
    values.scorers = std::move(scorers);
    values.scoring = Scoring::Filter;
    // Scorers already exhausted are dropped before the union starts.
    std::erase_if(values.scorers, [](const auto& s) { return s->doc_id() == kNoMoreDocs; });
    return std::make_unique<UnionScorer>(std::move(values), UnionScorer::Start::Window);
  }
  // Otherwise the clauses go to a WAND scorer in sum mode with this minimum.
  return scoring::WANDScorer::with_params(std::move(scorers), scoring::WandMode::Sum, minimum,
                                          0.0f);
}

}  // namespace boolean
}  // namespace kest::query
