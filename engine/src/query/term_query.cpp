#include "query/term_query.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "query/column_term_query.h"
#include "query/resolve_term.h"
#include "query/window_scorers.h"
#include "query/bind_context.h"
#include "scoring/top_docs_collector.h"
#include "search/searcher.h"
#include "inverted/norms.h"
#include "inverted/postings_format.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

segment::TermState segment_state(const search::SegmentTermState& s) {
  return segment::TermState{s.offset, s.doc_freq, s.field, s.end};
}

// The field's norm bytes in the segment; none when it keeps no norms.
Result<std::optional<std::span<const uint8_t>>> norm_bytes(const segment::SegmentReader& segment,
                                                           FieldId field) {
  using Out = std::optional<std::span<const uint8_t>>;
  KEST_ASSIGN_OR_RETURN(std::optional<inverted::norms::FieldNormsReader> norms,
                        segment.field_norms(field));
  if (!norms) return Out();
  return Out(norms->bytes());
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> TermQuery::bind(BindContext& context, Scoring scoring) const {
  const search::Searcher& searcher = context.searcher();
  KEST_ASSIGN_OR_RETURN(column_term::ResolvedTerm resolved,
                        column_term::resolve_term(searcher, field_, value_));
  if (auto* column = std::get_if<column_term::ResolvedTerm::Column>(&resolved.value)) {
    return std::unique_ptr<BoundQuery>(
        std::make_unique<BoundColumnTermQuery>(field_, value_, std::move(column->target)));
  }
  std::string term = std::get<column_term::ResolvedTerm::Postings>(std::move(resolved.value)).term;
  KEST_ASSIGN_OR_RETURN(search::TermStates states,
                        search::TermStates::build(searcher, field_, as_bytes(term)));
  KEST_ASSIGN_OR_RETURN(const scoring::FieldStats stats, searcher.store().load_field_stats(field_));
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundTermQuery>(
      field_, std::move(term), std::move(states), stats.doc_count, stats.avg_length, scoring));
}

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

Result<std::optional<uint64_t>> BoundTermQuery::bulk_score(const segment::SegmentReader& segment,
                                                           scoring::TopDocsCollector& collector,
                                                           SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  if (scoring_ == Scoring::Scores && collector.k() > 0 && !collector.counts_all()) {
    KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLeg> l, leg(segment));
    if (!l) return Out(0);
    // A negative weight gives negative bounds, which could skip blocks below
    // a threshold of 0 or less: the searcher would then take the count for
    // exact. Such terms (more holders than the statistics count) are read
    // whole by the lead below.
    if (l->weight.weight >= 0.0f) {
      if (l->uniform) {
        return Out(scoring::collect_term_top_k(l->cursor, l->bounds, *l->uniform,
                                              segment.live_docs(), collector, segment_id));
      }
      return Out(scoring::collect_term_top_k(l->cursor, l->bounds, l->weight, l->norms,
                                            segment.live_docs(), collector, segment_id));
    }
  }
  KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLead> lead, term_lead(segment, std::nullopt));
  if (!lead) return Out(0);
  const DocId doc_count = segment.doc_count();
  const deletion::LiveDocs* live = segment.live_docs();
  if (live == nullptr) {
    // Nothing to collect and nothing deleted: the list's own count, every
    // entry of a verified list lying below the document count.
    if (collector.k() == 0 && lead->doc() < doc_count) return Out(uint64_t{lead->remaining()} + 1);
    return Out(lead->score_window(collector, segment_id, nullptr, 0, doc_count));
  }
  const std::span<const uint64_t> words = live->words();
  if (uint64_t{words.size()} * 64 >= doc_count) {
    return Out(lead->score_live(collector, segment_id, words, doc_count));
  }
  // Live words shorter than the segment read as 0 beyond their end: one
  // masked window at a time, skipping windows without postings.
  TermWindowScorer window(std::move(*lead));
  uint64_t count = 0;
  for (DocId d = window.next_doc(); d < doc_count; d = window.next_doc()) {
    const DocId start = d & ~(scoring::kWindowSize - 1);
    const DocId end = std::min(doc_count, scoring::window_end(start));
    count += window.score_window(ScoreSink{collector, segment_id}, words, nullptr, start, end);
  }
  return Out(count);
}

Result<std::optional<scoring::TermLead>> BoundTermQuery::term_lead(
    const segment::SegmentReader& segment, std::optional<float> given) const {
  using Out = std::optional<scoring::TermLead>;
  const search::SegmentTermState* state = states_.find(segment.segment_id());
  if (state == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<std::span<const uint8_t>> postings,
                        segment.postings_bytes(segment_state(*state)));
  std::optional<std::span<const uint8_t>> norms;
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

std::optional<uint64_t> TermScorerSupplier::exact_count() const {
  const Result<std::optional<std::span<const uint8_t>>> postings =
      segment_.postings_bytes(segment_state(state_));
  if (!postings.has_value() || !postings.value()) return std::nullopt;
  const Result<inverted::postings::ListHeader> header =
      inverted::postings::parse_list_header(*postings.value());
  if (!header.has_value() || header.value().doc_freq != state_.doc_freq) return std::nullopt;
  return uint64_t{state_.doc_freq};
}

Result<std::unique_ptr<scoring::Scorer>> TermScorerSupplier::scorer() && {
  KEST_ASSIGN_OR_RETURN(const std::optional<std::span<const uint8_t>> postings,
                        segment_.postings_bytes(segment_state(state_)));
  // Filter context reads no norms.
  std::optional<std::span<const uint8_t>> norms;
  if (scoring_ == Scoring::Scores) {
    KEST_ASSIGN_OR_RETURN(norms, norm_bytes(segment_, state_.field));
  }
  return term::make_term_scorer(postings, norms, stats_, scoring_);
}

}  // namespace kest::query
