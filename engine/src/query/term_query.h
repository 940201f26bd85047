#pragma once

// The term query: the documents whose indexed field holds one exact term,
// scored with BM25. Binding asks term resolution whether the value is looked
// up in the term dictionary or in the field's doc-value column; this is the
// term-dictionary side. Binding gathers the term's state in every segment and
// the field's collection statistics once; per segment the supplier picks the
// scorer (term_scoring.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "query/query.h"
#include "query/term_scoring.h"
#include "scoring/term_window.h"
#include "search/term_states.h"

namespace kest::query {

class TermQuery final : public Query {
 public:
  TermQuery(std::string field, std::string value)
      : field_(std::move(field)), value_(std::move(value)) {}

  // A BoundTermQuery, or a BoundColumnTermQuery for a value answered from the
  // column (column_term_query.h), or the errors of term resolution. IndexCorrupted when a
  // segment's term dictionary is damaged.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::string field_;
  const std::string value_;
};

class BoundTermQuery final : public BoundQuery {
 public:
  BoundTermQuery(std::string field, std::string term, search::TermStates states,
                 uint32_t doc_count, float avg_length, Scoring scoring);

  // None when the segment's dictionary lacks the term (or the segment lacks
  // the field).
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Term, holding this query; its cost is the summed document frequency,
  // some(0) when no segment holds the term.
  QueryShape shape() const override {
    return QueryShape{ShapeKind::Term, {this}, {}, scoring_ == Scoring::Scores, stats_.doc_freq};
  }
  // The term's leg in the segment for a scoring bulk path; none when the
  // segment's dictionary lacks the term. REQUIRES: scoring context.
  Result<std::optional<scoring::TermLeg>> leg(const segment::SegmentReader& segment) const;
  // The term's lead in the segment (window_scorers.h): none when the
  // segment lacks the term. given: the score of filter context.
  Result<std::optional<scoring::TermLead>> term_lead(const segment::SegmentReader& segment,
                                                    std::optional<float> given) const;
  // The lead as a window scorer; nullptr when the segment lacks the term.
  Result<std::unique_ptr<WindowScorer>> window_scorer(
      const segment::SegmentReader& segment, std::optional<float> constant_score) const override;
  // BM25 explanation whatever the scoring context; never fails.
  Result<Explanation> explain(const segment::SegmentReader& segment, DocId doc) const override;
  // In scoring context the factor joins the term's weight (idf times the
  // boosts folded, rounded once): its scores then differ from the boosted
  // scores of the unboosted term by the rounding of where the product is
  // taken, and every path reading the term scores it alike. In filter
  // context, where scores are constant, nothing is folded.
  bool fold_boost(float factor) override;

  const std::string& field() const noexcept { return field_; }
  const std::string& term() const noexcept { return term_; }
  const search::TermStates& states() const noexcept { return states_; }
  const term::TermStatistics& statistics() const noexcept { return stats_; }

 private:
  const std::string field_;
  const std::string term_;
  const search::TermStates states_;
  term::TermStatistics stats_;
  const Scoring scoring_;
};

// One segment's factory of the term's scorer. It borrows the segment reader,
// which outlives every supplier and scorer of a search.
class TermScorerSupplier final : public ScorerSupplier {
 public:
  TermScorerSupplier(const segment::SegmentReader& segment, const search::SegmentTermState& state,
                     const term::TermStatistics& stats, Scoring scoring)
      : segment_(segment), state_(state), stats_(stats), scoring_(scoring) {}

  // The term's document frequency in the segment.
  uint64_t cost() const override { return state_.doc_freq; }
  // The list's own count, as a bulk count without deletions takes it; none
  // when the list cannot be read or its header disagrees with the
  // dictionary, leaving damage to the scorer to report.
  std::optional<uint64_t> exact_count() const override;
  // IndexCorrupted when the segment gives no posting bytes for the state.
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;

 private:
  const segment::SegmentReader& segment_;
  const search::SegmentTermState state_;
  const term::TermStatistics stats_;
  const Scoring scoring_;
};

}  // namespace kest::query
