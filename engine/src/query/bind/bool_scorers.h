#pragma once

// The scorers a bool query composes its clauses with, besides the
// conjunction, union and WAND of the search module:
//   - EmptyScorer: matches nothing (a required clause that cannot match);
//   - ZeroScoreScorer: a lone filter clause of a scoring bool, whose matches
//     count but must not add to the score;
//   - OptionalScorer: should clauses beside required ones without
//     minimum_should_match: they add their scores where they match and never
//     restrict the matches;
//   - ExclusionScorer: a scorer minus the documents of must_not clauses.
// Each owns the scorers it wraps.

#include <cstdint>
#include <memory>
#include <vector>

#include "query/forwarding.h"
#include "query/query.h"
#include "scoring/scorer.h"

namespace kest::query {

class EmptyScorer final : public scoring::Scorer {
 public:
  DocId doc_id() const override { return kNoMoreDocs; }
  DocId next() override { return kNoMoreDocs; }
  DocId advance(DocId target) override {
    (void)target;
    return kNoMoreDocs;
  }
  float score() override { return 0.0f; }
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override {
    (void)base;
    (void)words;
  }
};

class ZeroScoreScorer final : public UnboundedForwardingScorer {
 public:
  explicit ZeroScoreScorer(std::unique_ptr<scoring::Scorer> inner)
      : UnboundedForwardingScorer(std::move(inner)) {}

  float score() override { return 0.0f; }
  float max_score() override { return 0.0f; }
};

class OptionalScorer final : public scoring::Scorer {
 public:
  OptionalScorer(std::unique_ptr<scoring::Scorer> required,
                 std::vector<std::unique_ptr<scoring::Scorer>> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId doc_id() const override { return required_->doc_id(); }
  DocId next() override { return required_->next(); }
  DocId advance(DocId target) override { return required_->advance(target); }
  // The required score plus, in list order, the score of every optional
  // scorer that lands on the current document. Optional scorers only trail
  // the required one, so one that has passed the document adds nothing.
  float score() override;

 private:
  const std::unique_ptr<scoring::Scorer> required_;
  const std::vector<std::unique_ptr<scoring::Scorer>> optional_;
};

class ExclusionScorer final : public scoring::Scorer {
 public:
  // Stands on the required scorer's first document that no excluded scorer
  // matches. A document is excluded when an excluded scorer advanced to it
  // lands on it.
  static std::unique_ptr<ExclusionScorer> create(
      std::unique_ptr<scoring::Scorer> required,
      std::vector<std::unique_ptr<scoring::Scorer>> excluded);

  ExclusionScorer(std::unique_ptr<scoring::Scorer> required,
                  std::vector<std::unique_ptr<scoring::Scorer>> excluded);

  DocId doc_id() const override { return required_->doc_id(); }
  DocId next() override { return skip_excluded(required_->next()); }
  DocId advance(DocId target) override { return skip_excluded(required_->advance(target)); }
  float score() override { return required_->score(); }

 private:
  bool excluded(DocId doc);
  // From doc (the required scorer's current document) on, the first document
  // that is not excluded.
  DocId skip_excluded(DocId doc);

  const std::unique_ptr<scoring::Scorer> required_;
  const std::vector<std::unique_ptr<scoring::Scorer>> excluded_;
};

namespace boolean {

// One scorer for a bool's should scorers, of which at least minimum (>= 1)
// must match: nothing when there are fewer than minimum; the scorer itself
// when it is alone; a conjunction when all must match; in filter context a
// constant-score union when one suffices; else WAND summing the scores.
std::unique_ptr<scoring::Scorer> build_should_scorer(
    std::vector<std::unique_ptr<scoring::Scorer>> scorers, uint64_t minimum, Scoring scoring);

}  // namespace boolean
}  // namespace kest::query
