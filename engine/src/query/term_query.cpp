/*
 * Binds a term query and builds its work in each segment. bind asks term resolution first: a value
 * answered by the field's column becomes a column-backed bound query; otherwise the term's state
 * in every segment and the field's collection statistics are gathered once. Each per-segment entry
 * point (supplier, leg, lead, window scorer, explanation) looks up that segment's state, turns it
 * into posting bytes and, where scores are needed, the field's norm bytes, and hands them to the
 * builders of term_scoring.h. fold_boost rewrites the shared statistics, so every path called
 * after it scores with the folded boost.
 */
#include "query/term_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "query/column_term_query.h"
#include "query/resolve_term.h"
#include "query/window_scorers.h"
#include "query/bind_context.h"
#include "search/searcher.h"
#include "inverted/norms.h"
#include "inverted/postings_format.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

// Copies offset, document frequency, field and end into the form the segment reader takes to
// locate the term's posting bytes.
segment::TermState segment_state(const search::SegmentTermState& s) {
  return segment::TermState{s.offset, s.doc_freq, s.field, s.end};
}

// The field's norm bytes in the segment; none when it keeps no norms.
Result<std::optional<std::span<const uint8_t>>> norm_bytes(const segment::SegmentReader& segment,
                                                           FieldId field) {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(std::optional<inverted::norms::FieldNormsReader> norms,
                        segment.field_norms(field));
  // A field without norms is not an error: none here makes uniform_length give length 1, so every
  // document scores as one of length 1.
  if (!norms) return Out();
  return Out(norms->bytes());
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> TermQuery::bind(BindContext& context, Scoring scoring) const {
  const search::Searcher& searcher = context.searcher();
  KEST_ASSIGN_OR_RETURN(column_term::ResolvedTerm resolved,
                        column_term::resolve_term(searcher, field_, value_));
  // The column case ends the bind here, before any term state or field statistics are loaded.
  if (auto* column = std::get_if<column_term::ResolvedTerm::Column>(&resolved.value)) {
    return std::unique_ptr<BoundQuery>(
        std::make_unique<BoundColumnTermQuery>(field_, value_, std::move(column->target)));
  }
  // With the column case returned, the variant holds Postings; it is the resolved term, not the
  // raw value, that is looked up in the dictionaries.
  std::string term = std::get<column_term::ResolvedTerm::Postings>(std::move(resolved.value)).term;
  KEST_ASSIGN_OR_RETURN(search::TermStates states,
                        search::TermStates::build(searcher, field_, as_bytes(term)));
  // Loaded once for the whole snapshot, so every segment scores with the same N and avgdl.
  KEST_ASSIGN_OR_RETURN(const scoring::FieldStats stats, searcher.store().load_field_stats(field_));
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundTermQuery>(
      field_, std::move(term), std::move(states), stats.doc_count, stats.avg_length, scoring));
}

// stats_ takes doc_freq from the states, summed over segments, and keeps boost at 1 until
// fold_boost changes it.
BoundTermQuery::BoundTermQuery(std::string field, std::string term, search::TermStates states,
                               uint32_t doc_count, float avg_length, Scoring scoring)
    : field_(std::move(field)),
      term_(std::move(term)),
      states_(std::move(states)),
      stats_{doc_count, avg_length, states_.doc_freq},
      scoring_(scoring) {}

Result<std::unique_ptr<ScorerSupplier>> BoundTermQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  const search::SegmentTermState* state = states_.find(segment.segment_id());
  // A null supplier rather than an error: a segment whose dictionary lacks the term simply
  // contributes no matches.
  if (state == nullptr) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<TermScorerSupplier>(segment, *state, stats_, scoring_));
}

Result<std::optional<scoring::TermLeg>> BoundTermQuery::leg(
    const segment::SegmentReader& segment) const {
  using Out = std::optional<scoring::TermLeg>;
  const search::SegmentTermState* state = states_.find(segment.segment_id());
  if (state == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> postings,
                        segment.postings_bytes(segment_state(*state)));
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> norms,
                        norm_bytes(segment, state->field));
  KEST_ASSIGN_OR_RETURN(scoring::TermLeg leg, term::term_leg(postings, norms, stats_));
  return Out(std::move(leg));
}

Result<std::optional<scoring::TermLead>> BoundTermQuery::term_lead(
    const segment::SegmentReader& segment, std::optional<float> given) const {
  using Out = std::optional<scoring::TermLead>;
  const search::SegmentTermState* state = states_.find(segment.segment_id());
  if (state == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> postings,
                        segment.postings_bytes(segment_state(*state)));
  std::optional<std::span<const uint8_t>> norms;
  // In filter context norms stay none and make_term_lead receives the given constant score
  // instead.
  if (scoring_ == Scoring::Scores) {
    KEST_ASSIGN_OR_RETURN(norms, norm_bytes(segment, state->field));
  }
  KEST_ASSIGN_OR_RETURN(scoring::TermLead lead,
                        make_term_lead(postings, norms, stats_, scoring_, given));
  return Out(std::move(lead));
}

Result<std::unique_ptr<WindowScorer>> BoundTermQuery::window_scorer(
    const segment::SegmentReader& segment, std::optional<float> constant_score) const {
  KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLead> lead, term_lead(segment, constant_score));
  if (!lead) return std::unique_ptr<WindowScorer>();
  return std::unique_ptr<WindowScorer>(std::make_unique<TermWindowScorer>(std::move(*lead)));
}

Result<Explanation> BoundTermQuery::explain(const segment::SegmentReader& segment,
                                            DocId doc) const {
  const search::SegmentTermState* state = states_.find(segment.segment_id());
  if (state == nullptr) return term::term_not_in_segment(term_, field_);
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> postings,
                        segment.postings_bytes(segment_state(*state)));
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> norms,
                        norm_bytes(segment, state->field));
  return term::explain_term(postings, norms, doc, term_, field_, stats_);
}

// Refusing leaves stats_ untouched, so the boost stays with the wrapper. Worked bound: tf up to
// 2^32 times 2.2 is about 9.45e9, and float max is about 3.40e38, so a boosted weight above about
// 3.6e28 in magnitude is not folded.
bool BoundTermQuery::fold_boost(float factor) {
  if (scoring_ != Scoring::Scores) return false;
  term::TermStatistics boosted = stats_;
  boosted.boost *= factor;
  // BM25 multiplies the weight by tf * 2.2 before it divides: a weight
  // that product could carry past the float range (where the score, times
  // the boost after it, would not be) is left to the wrapper.
  constexpr double kLargestTfTimes = 2.2 * 4294967296.0;
  const double weight = std::fabs(static_cast<double>(term::term_weight(boosted)));
  // Written as a negated <= so that a NaN weight, for which every comparison is false, is refused
  // too.
  if (!(weight * kLargestTfTimes <= std::numeric_limits<float>::max())) return false;
  stats_ = boosted;
  return true;
}

// Never fails: an unreadable list or header is turned into none, leaving the error for scorer() to
// report.
std::optional<uint64_t> TermScorerSupplier::exact_count() const {
  const Result<std::optional<std::span<const uint8_t>>> postings =
      segment_.postings_bytes(segment_state(state_));
  if (!postings.has_value() || !postings.value()) return std::nullopt;
  const Result<inverted::postings::ListHeader> header =
      inverted::postings::parse_list_header(*postings.value());
  // A header whose count disagrees with the dictionary's doc_freq gives none rather than either
  // number.
  if (!header.has_value() || header.value().doc_freq != state_.doc_freq) return std::nullopt;
  return uint64_t{state_.doc_freq};
}

Result<std::unique_ptr<scoring::Scorer>> TermScorerSupplier::scorer() && {
  KEST_ASSIGN_OR_RETURN(const std::optional<std::span<const uint8_t>> postings,
                        segment_.postings_bytes(segment_state(state_)));
  // Filter context reads no norms.
  std::optional<std::span<const uint8_t>> norms;
  // Norm bytes are read only when scores are needed; filter context never touches them.
  if (scoring_ == Scoring::Scores) {
    KEST_ASSIGN_OR_RETURN(norms, norm_bytes(segment_, state_.field));
  }
  return term::make_term_scorer(postings, norms, stats_, scoring_);
}

}  // namespace kest::query
