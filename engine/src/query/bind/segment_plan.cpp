#include "query/bind/segment_plan.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check.h"
#include "query/bind/bool_scorers.h"
#include "query/bind/cost_hint.h"
#include "query/term_query.h"
#include "query/term_union.h"
#include "query/window_scorers.h"
#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/conjunction.h"
#include "scoring/max_score_bulk_scorer.h"
#include "scoring/term_top_k.h"
#include "scoring/term_window.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

using Out = std::optional<uint64_t>;

std::atomic<bool> g_walk_checked_terms{false};

// Each execution below stays a function of its own: inlined into the
// searcher's segment loop (link-time optimisation does so), the hot walks
// they hold were compiled into a larger frame and took about 6% more
// instructions per posting.

// The suppliers of the queries that can match in the segment.
Result<std::vector<std::unique_ptr<ScorerSupplier>>> suppliers_of(
    const std::vector<const BoundQuery*>& queries, const segment::SegmentReader& segment) {
  std::vector<std::unique_ptr<ScorerSupplier>> out;
  out.reserve(queries.size());
  for (const BoundQuery* q : queries) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> s, q->scorer_supplier(segment));
    if (s != nullptr) out.push_back(std::move(s));
  }
  return out;
}

// Every live posting of the term counted through its lead; scores offered
// only when they beat the collector (none scored at all with k = 0).
KEST_NOINLINE Result<uint64_t> run_term_lead(const BoundTermQuery& term,
                                             const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) {
  KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLead> lead,
                        term.term_lead(segment, std::nullopt));
  if (!lead) return uint64_t{0};
  const DocId doc_count = segment.doc_count();
  const deletion::LiveDocs* live = segment.live_docs();
  if (live == nullptr) {
    // Nothing to collect and nothing deleted: the list's own count, every
    // entry of a verified list lying below the document count.
    if (collector.k() == 0 && lead->doc() < doc_count) return uint64_t{lead->remaining()} + 1;
    return lead->score_window(collector, segment_id, nullptr, 0, doc_count);
  }
  const std::span<const uint64_t> words = live->words();
  if (uint64_t{words.size()} * 64 >= doc_count) {
    return lead->score_live(collector, segment_id, words, doc_count);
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
  return count;
}

// The term's blocks whose bound can place a hit; the number of postings
// offered.
KEST_NOINLINE Result<uint64_t> run_term_top_k(const BoundTermQuery& term,
                                              const segment::SegmentReader& segment,
                                              scoring::TopDocsCollector& collector,
                                              SegmentId segment_id) {
  KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLeg> l, term.leg(segment));
  if (!l) return uint64_t{0};
  // A negative weight gives negative bounds, which could skip blocks below
  // a threshold of 0 or less: the searcher would then take the count for
  // exact. Such terms (more holders than the statistics count) are read
  // whole by the lead.
  if (l->weight.weight < 0.0f) return run_term_lead(term, segment, collector, segment_id);
  if (l->uniform) {
    return scoring::collect_term_top_k(l->cursor, l->bounds, *l->uniform, segment.live_docs(),
                                      collector, segment_id);
  }
  return scoring::collect_term_top_k(l->cursor, l->bounds, l->weight, l->norms,
                                    segment.live_docs(), collector, segment_id);
}

// The terms' legs in the order of the bool's conjunction scorer: cheapest
// first, stable, the cost being the term's document frequency in the segment.
// None when a term cannot match in the segment, which rules the whole
// conjunction out.
Result<std::optional<std::vector<scoring::TermLeg>>> legs_by_cost(
    std::span<const BoundTermQuery* const> terms, const segment::SegmentReader& segment) {
  using Legs = std::optional<std::vector<scoring::TermLeg>>;
  std::vector<std::pair<uint64_t, scoring::TermLeg>> costed;
  costed.reserve(terms.size());
  for (const BoundTermQuery* t : terms) {
    const search::SegmentTermState* state = t->states().find(segment.segment_id());
    if (state == nullptr) return Legs();
    KEST_ASSIGN_OR_RETURN(std::optional<scoring::TermLeg> leg, t->leg(segment));
    if (!leg) return Legs();
    costed.emplace_back(state->doc_freq, std::move(*leg));
  }
  KEST_CHECK(!costed.empty());
  std::stable_sort(costed.begin(), costed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<scoring::TermLeg> out;
  out.reserve(costed.size());
  for (auto& l : costed) out.push_back(std::move(l.second));
  return Legs(std::move(out));
}

KEST_NOINLINE Result<uint64_t> run_conjunction_top_k(std::span<const BoundTermQuery* const> terms,
                                                     const segment::SegmentReader& segment,
                                                     scoring::TopDocsCollector& collector,
                                                     SegmentId segment_id) {
  KEST_ASSIGN_OR_RETURN(std::optional<std::vector<scoring::TermLeg>> legs,
                        legs_by_cost(terms, segment));
  if (!legs) return uint64_t{0};
  const std::span<scoring::TermLeg> all(*legs);
  return scoring::collect_conjunction_top_k(all.front(), all.subspan(1), {}, segment.live_docs(),
                                            collector, segment_id);
}

// None when a filter would rather list its matches than be checked: the
// scorer loop then runs.
KEST_NOINLINE Result<Out> run_checked_terms_top_k(const QueryShape& shape,
                                                  const segment::SegmentReader& segment,
                                                  scoring::TopDocsCollector& collector,
                                                  SegmentId segment_id) {
  // A required clause that cannot match here rules the whole bool out. The
  // checks expect the rarest term's documents, the most they can be asked
  // about, as the scorer loop's conjunction has them expect.
  uint64_t candidates = UINT64_MAX;
  for (const BoundTermQuery* t : shape.terms) {
    const search::SegmentTermState* state = t->states().find(segment.segment_id());
    if (state == nullptr) return Out(0);
    candidates = std::min(candidates, uint64_t{state->doc_freq});
  }
  KEST_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<ScorerSupplier>> filters,
                        suppliers_of(shape.clauses, segment));
  if (filters.size() != shape.clauses.size()) return Out(0);
  // The checks the scorer loop's conjunction would make of the same filters.
  std::vector<std::unique_ptr<scoring::DocCheck>> checks;
  checks.reserve(filters.size());
  for (std::unique_ptr<ScorerSupplier>& f : filters) {
    std::unique_ptr<scoring::DocCheck> check =
        f->checks_docs() ? f->doc_check(candidates) : nullptr;
    if (check == nullptr) {
      scoring::count_choice(scoring::Choice::CheckedDeclined);
      return Out();
    }
    checks.push_back(std::move(check));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::vector<scoring::TermLeg>> legs,
                        legs_by_cost(shape.terms, segment));
  if (!legs) return Out(0);
  std::vector<scoring::DocCheck*> views;
  views.reserve(checks.size());
  for (const std::unique_ptr<scoring::DocCheck>& check : checks) views.push_back(check.get());
  const std::span<scoring::TermLeg> all(*legs);
  return Out(scoring::collect_conjunction_top_k(all.front(), all.subspan(1), views,
                                               segment.live_docs(), collector, segment_id));
}

// Every clause a scoring term query.
bool all_terms(const std::vector<const BoundQuery*>& clauses) {
  return std::all_of(clauses.begin(), clauses.end(), [](const BoundQuery* q) {
    const QueryShape s = q->shape();
    return s.kind == ShapeKind::Term && s.scores;
  });
}

KEST_NOINLINE Result<uint64_t> run_terms_union(
    std::vector<std::unique_ptr<ScorerSupplier>> suppliers, const segment::SegmentReader& segment,
    scoring::TopDocsCollector& collector, SegmentId segment_id) {
  return collect_union(union_values(std::move(suppliers), segment.doc_count(), Scoring::Scores),
                       segment.live_docs(), collector, segment_id);
}

// sparse: the disjunction holds a group and lies below the windows' density
// bar (window_bulk_pays): a group of terms is then read whole and sorted
// (MaxScoreBulkScorer::score_sorted), where the scorer loop would run a WAND
// of the group's terms inside a WAND and a union keeps no count of a
// group's clauses; any other group declines to the scorer loop (none).
KEST_NOINLINE Result<std::optional<uint64_t>> run_window_bulk(
    std::vector<std::unique_ptr<ScorerSupplier>> suppliers, const segment::SegmentReader& segment,
    scoring::TopDocsCollector& collector, SegmentId segment_id, bool prune, bool sparse) {
  // A should-only bool of terms with minimum_should_match 2 or more among
  // the clauses (the first such) is read as its terms beside the others'
  // when they are all terms; else it runs as its own scorer.
  std::optional<size_t> group_at;
  for (size_t i = 0; i < suppliers.size() && !group_at; ++i) {
    if (suppliers[i]->should_group_minimum() > 0) group_at = i;
  }
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  scorers.reserve(suppliers.size());
  scoring::TermGroup group;
  for (size_t i = 0; i < suppliers.size(); ++i) {
    if (group_at == i) {
      group.minimum = suppliers[i]->should_group_minimum();
      group.position = i;
      KEST_ASSIGN_OR_RETURN(group.clauses, std::move(*suppliers[i]).should_scorers());
      continue;
    }
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer,
                          std::move(*suppliers[i]).scorer());
    scorers.push_back(std::move(scorer));
  }
  if (group_at) {
    if (scoring::MaxScoreBulkScorer::takes_group(scorers, group)) {
      scoring::MaxScoreBulkScorer bulk(std::move(scorers), std::move(group));
      if (sparse) {
        return Out(
            bulk.score_sorted(collector, segment_id, segment.doc_count(), segment.live_docs()));
      }
      return Out(
          bulk.score(collector, segment_id, segment.doc_count(), segment.live_docs(), prune));
    }
    if (sparse) return Out();
    scorers.insert(scorers.begin() + static_cast<std::ptrdiff_t>(group.position),
                   boolean::build_should_scorer(std::move(group.clauses), group.minimum,
                                                Scoring::Scores));
  }
  scoring::MaxScoreBulkScorer bulk(std::move(scorers));
  return Out(bulk.score(collector, segment_id, segment.doc_count(), segment.live_docs(), prune));
}

// Counts the execution chosen, and a checked conjunction of terms left to
// the loop below the walk's bar.
void count_plan(const QueryShape& shape, const PlanRequest& request, const SegmentPlan& plan) {
  using scoring::Choice;
  static constexpr Choice kChoices[] = {
      Choice::PlanScorerLoop,      Choice::PlanCountWindows,    Choice::PlanQueryBulk,
      Choice::PlanTermTopK,        Choice::PlanTermLead,        Choice::PlanConjunctionTopK,
      Choice::PlanCheckedTermsTopK, Choice::PlanWindowBulk,      Choice::PlanTermsUnion};
  static_assert(std::size(kChoices) == static_cast<size_t>(Execution::TermsUnion) + 1);
  scoring::count_choice(kChoices[static_cast<size_t>(plan.execution)]);
  if (shape.kind == ShapeKind::CheckedTerms && request.bulk && request.k > 0 &&
      plan.execution != Execution::CheckedTermsTopK) {
    scoring::count_choice(Choice::CheckedBelowBar);
  }
}

}  // namespace

Result<uint64_t> score_windows(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                               const segment::SegmentReader& segment,
                               scoring::TopDocsCollector& collector, SegmentId segment_id,
                               bool prune) {
  KEST_ASSIGN_OR_RETURN(const Out count, run_window_bulk(std::move(suppliers), segment, collector,
                                                          segment_id, prune, false));
  KEST_CHECK(count.has_value());
  return *count;
}

bool test_set_walk_checked_terms(bool always) noexcept {
  return g_walk_checked_terms.exchange(always, std::memory_order_relaxed);
}

bool checked_walk_pays(std::span<const uint64_t> term_docs, uint32_t doc_count) {
  KEST_CHECK(term_docs.size() >= 2);
  if (g_walk_checked_terms.load(std::memory_order_relaxed)) return true;
  if (doc_count == 0) return false;
  const uint64_t lead = *std::min_element(term_docs.begin(), term_docs.end());
  double shared = doc_count;
  for (const uint64_t docs : term_docs) shared *= static_cast<double>(docs) / doc_count;
  return static_cast<double>(lead) + static_cast<double>(kAgreementWeight) * shared >=
         static_cast<double>(kCheckedWalkFrom);
}

SegmentPlan plan_segment(const QueryShape& shape, const PlanRequest& request,
                         const SegmentStats& stats) {
  if (!request.bulk) return {Execution::ScorerLoop, Execution::ScorerLoop, false};
  // With nothing collected the collector's minimum stays 0, so the scorer
  // loop would never prune: counting by windows finds the same documents.
  const Execution loop = request.k == 0 ? Execution::CountWindows : Execution::ScorerLoop;
  const bool top_hits = request.k > 0 && !request.counts_all;
  switch (shape.kind) {
    case ShapeKind::Term:
      return {shape.scores && top_hits ? Execution::TermTopK : Execution::TermLead, loop, false};
    case ShapeKind::TermConjunction: return {Execution::ConjunctionTopK, loop, false};
    case ShapeKind::CheckedTerms:
      if (request.k == 0) return {loop, loop, false};
      // A lone term's walk reads its blocks against the checks and always
      // pays (see scoring/conjunction.h).
      if (shape.terms.size() > 1 && !checked_walk_pays(stats.term_docs, stats.doc_count)) {
        return {loop, loop, false};
      }
      return {Execution::CheckedTermsTopK, loop, false};
    case ShapeKind::Disjunction:
      if (stats.clauses < 2) return {loop, loop, false};
      if (top_hits && !window_bulk_pays(stats.clause_cost, stats.doc_count) &&
          !stats.holds_group) {
        const bool union_pays =
            stats.term_clauses &&
            terms_union_pays(stats.clauses, stats.clause_cost, stats.largest_clause_cost);
        return {union_pays ? Execution::TermsUnion : loop, loop, false};
      }
      return {Execution::WindowBulk, loop, !request.counts_all};
    case ShapeKind::TermsUnion:
    case ShapeKind::MatchAll:
    case ShapeKind::Other: break;
  }
  return {Execution::QueryBulk, loop, false};
}

Result<PlanOutcome> run_segment_plan(const BoundQuery& query, const QueryShape& shape,
                                     const segment::SegmentReader& segment,
                                     scoring::TopDocsCollector& collector, SegmentId segment_id,
                                     const PlanRequest& request) {
  SegmentStats stats{segment.doc_count(), 0, 0, {}};
  // Only a disjunction's choice reads its clauses' costs, and its execution
  // builds their scorers from the same suppliers.
  std::vector<std::unique_ptr<ScorerSupplier>> clauses;
  if (shape.kind == ShapeKind::Disjunction && request.bulk) {
    KEST_ASSIGN_OR_RETURN(clauses, suppliers_of(shape.clauses, segment));
    stats.clauses = clauses.size();
    for (const auto& s : clauses) {
      const uint64_t cost = s->cost();
      stats.clause_cost = saturating_add(stats.clause_cost, cost);
      stats.largest_clause_cost = std::max(stats.largest_clause_cost, cost);
    }
    // Only a sparse disjunction collecting top hits asks what its clauses
    // are.
    if (request.k > 0 && !request.counts_all &&
        !window_bulk_pays(stats.clause_cost, stats.doc_count)) {
      stats.term_clauses = all_terms(shape.clauses);
      stats.holds_group = std::any_of(clauses.begin(), clauses.end(), [](const auto& s) {
        return s->should_group_minimum() > 0;
      });
    }
  }
  // A checked conjunction's choice reads its terms' frequencies, nothing
  // built.
  if (shape.kind == ShapeKind::CheckedTerms && request.bulk && request.k > 0 &&
      shape.terms.size() > 1) {
    stats.term_docs.reserve(shape.terms.size());
    for (const BoundTermQuery* t : shape.terms) {
      const search::SegmentTermState* state = t->states().find(segment.segment_id());
      stats.term_docs.push_back(state == nullptr ? 0 : state->doc_freq);
    }
  }
  const SegmentPlan plan = plan_segment(shape, request, stats);
  count_plan(shape, request, plan);
  PlanOutcome out{std::nullopt, plan.loop};
  switch (plan.execution) {
    case Execution::ScorerLoop:
    case Execution::CountWindows: break;
    case Execution::QueryBulk: {
      KEST_ASSIGN_OR_RETURN(out.count, query.bulk_score(segment, collector, segment_id));
      break;
    }
    case Execution::TermTopK: {
      KEST_ASSIGN_OR_RETURN(out.count,
                            run_term_top_k(*shape.terms.front(), segment, collector, segment_id));
      break;
    }
    case Execution::TermLead: {
      KEST_ASSIGN_OR_RETURN(out.count,
                            run_term_lead(*shape.terms.front(), segment, collector, segment_id));
      break;
    }
    case Execution::ConjunctionTopK: {
      KEST_ASSIGN_OR_RETURN(out.count,
                            run_conjunction_top_k(shape.terms, segment, collector, segment_id));
      break;
    }
    case Execution::CheckedTermsTopK: {
      KEST_ASSIGN_OR_RETURN(out.count,
                            run_checked_terms_top_k(shape, segment, collector, segment_id));
      break;
    }
    case Execution::WindowBulk: {
      // A sparse disjunction holding a group (the plan's holds_group).
      const bool sparse = !window_bulk_pays(stats.clause_cost, stats.doc_count) &&
                          request.k > 0 && !request.counts_all;
      KEST_ASSIGN_OR_RETURN(out.count, run_window_bulk(std::move(clauses), segment, collector,
                                                       segment_id, plan.prune, sparse));
      break;
    }
    case Execution::TermsUnion: {
      KEST_ASSIGN_OR_RETURN(out.count,
                            run_terms_union(std::move(clauses), segment, collector, segment_id));
      break;
    }
  }
  return out;
}

namespace {

bool marking_pays(const SortRequest& r, const SortSegmentStats& s) {
  return s.cost > 0 && r.k <= s.cost && r.k * s.docs / s.cost <= s.cost / kMarkedGain;
}

}  // namespace

SortPlan plan_sorted_segment(const QueryShape& shape, const SortRequest& request,
                             const SortSegmentStats& stats) {
  // Aggregations need every match, so they take the general loop too.
  if (request.needs_scores || request.aggs || !stats.plain_key) return {SortScan::General, false};
  // The summary is made when enough documents match for the reads it saves
  // to outweigh one pass over the column.
  const bool make = request.k > 0 && stats.cost >= stats.docs / kRanksPayFrom;
  const bool match_all = shape.kind == ShapeKind::MatchAll;
  const RankSummary ranks = stats.ranks;
  if (ranks == RankSummary::Ordered && match_all) return {SortScan::ValueOrder, make};
  if (ranks != RankSummary::None && match_all && !request.cursor) {
    return {SortScan::BestRuns, make};
  }
  if (ranks == RankSummary::Ordered && marking_pays(request, stats)) {
    return {SortScan::Marked, make};
  }
  return {SortScan::DocOrder, make};
}

}  // namespace kest::query
