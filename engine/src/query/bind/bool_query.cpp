/*
 * Binds a bool's clause lists and turns the bound bool into per-segment scorers. BoolQuery::bind
 * binds each list, with must_not and filter in filter context, and hands them to BoundBoolQuery.
 * Its constructor flattens read-in should clauses into should_, a list of borrowed pointers that
 * fold_boost must rebuild after wrapping clauses. Per segment, scorer_supplier gathers the clause
 * suppliers and a cost, and BoolScorerSupplier::scorer consumes them once to compose the
 * conjunction, checks, exclusion and should scorers. shape and the exclusion-window path give
 * simpler forms an execution of their own.
 */
#include "query/bind/bool_query.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "query/bind/bool_scorers.h"
#include "query/bind/boost_query.h"
#include "query/bind/cost_hint.h"
#include "query/bind/match_all_query.h"
#include "query/bind/terms_query.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"
#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/conjunction_scorer.h"
#include "scoring/top_docs_collector.h"

namespace kest::query {
namespace {

// Binds each query in list order with the same context and scoring. The result has one entry per
// query, or is the first error with nothing kept.
Result<std::vector<std::unique_ptr<BoundQuery>>> bind_all(
    const std::vector<std::unique_ptr<Query>>& queries, BindContext& context,
    Scoring scoring) {
  std::vector<std::unique_ptr<BoundQuery>> out;
  out.reserve(queries.size());
  for (const std::unique_ptr<Query>& q : queries) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> bound, q->bind(context, scoring));
    out.push_back(std::move(bound));
  }
  return out;
}

// Appends the suppliers of the queries to out, leaving out queries that
// cannot match in the segment; answers whether every query had one. The first
// error is returned.
// queries: owning or plain pointers.
template <typename Queries>
Result<bool> collect_suppliers(const Queries& queries, const segment::SegmentReader& segment,
                               std::vector<std::unique_ptr<ScorerSupplier>>& out) {
  bool all = true;
  for (const auto& q : queries) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> s, q->scorer_supplier(segment));
    // A clause that cannot match here only clears all; the later queries are still asked, so an
    // error from one of them still surfaces.
    if (s == nullptr) {
      all = false;
      continue;
    }
    out.push_back(std::move(s));
  }
  return all;
}

// Consumes the suppliers, each once through its rvalue scorer(), keeping their order. It stops at
// the first error and drops the scorers built so far.
Result<std::vector<std::unique_ptr<scoring::Scorer>>> build_scorers(
    std::vector<std::unique_ptr<ScorerSupplier>> suppliers) {
  std::vector<std::unique_ptr<scoring::Scorer>> out;
  out.reserve(suppliers.size());
  for (std::unique_ptr<ScorerSupplier>& s : suppliers) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    out.push_back(std::move(scorer));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> BoolQuery::bind(BindContext& context, Scoring scoring) const {
  const BoolClauses& c = clauses_;
  // The shortcuts apply only with no must_not and no filter clause, since either would change the
  // lone clause's matches.
  if (c.must_not.empty() && c.filter.empty()) {
    // The count must be absent here: even a count of 0 or 1 keeps the bool.
    if (c.must.size() == 1 && c.should.empty() && !minimum_should_match_) {
      return c.must.front()->bind(context, scoring);
    }
    // Absent, 0 and 1 all qualify here. A count of 2 over one should clause falls through and
    // matches nothing: scorer_supplier gives none, or build_should_scorer gives an EmptyScorer.
    if (c.must.empty() && c.should.size() == 1 && minimum_should_match_.value_or(0) <= 1) {
      return c.should.front()->bind(context, scoring);
    }
  }
  BoundBoolClauses bound;
  KEST_ASSIGN_OR_RETURN(bound.must, bind_all(c.must, context, scoring));
  KEST_ASSIGN_OR_RETURN(bound.should, bind_all(c.should, context, scoring));
  // Excluded and filter clauses never score, so they bind in filter context whatever the caller
  // asked.
  KEST_ASSIGN_OR_RETURN(bound.must_not, bind_all(c.must_not, context, Scoring::Filter));
  KEST_ASSIGN_OR_RETURN(bound.filter, bind_all(c.filter, context, Scoring::Filter));
  // bind_all keeps one entry per clause, so this tests the written lists. Only a bool with
  // must_not clauses alone, or no clauses at all, gets a match_all filter to select from.
  if (bound.must.empty() && bound.should.empty() && bound.filter.empty()) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> all,
                          MatchAllQuery().bind(context, Scoring::Filter));
    bound.filter.push_back(std::move(all));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundBoolQuery>(std::move(bound), minimum_should_match_, scoring));
}

BoundBoolQuery::BoundBoolQuery(BoundBoolClauses clauses,
                               std::optional<uint32_t> minimum_should_match, Scoring scoring)
    : clauses_(std::move(clauses)),
      minimum_should_match_(minimum_should_match),
      scoring_(scoring) {
  read_in_should();
}

// Clearing first matters because fold_boost calls this again on an already filled should_.
void BoundBoolQuery::read_in_should() {
  should_.clear();
  // Only where the should clauses are the whole of the matching and at
  // least one of them suffices: under a count of at least 2, the inner
  // bool counts once however many of its clauses match; beside required
  // clauses, the optional ones are each advanced to every required match,
  // which costs more once there are many of them than one disjunction does.
  const bool read_in = clauses_.must.empty() && clauses_.filter.empty() &&
                       minimum_should_match_.value_or(0) <= 1;
  // The values this bool reads in from terms lists (kTermsReadInUpTo).
  size_t list_values = 0;
  for (const std::unique_ptr<BoundQuery>& q : clauses_.should) {
    if (read_in) {
      QueryShape inner = q->shape();
      // list_values never exceeds kTermsReadInUpTo, so the subtraction cannot wrap. A list that
      // would pass the limit stays whole, yet a later, shorter list may still be read in.
      const bool list_fits = inner.kind == ShapeKind::TermsUnion &&
                             inner.clauses.size() <= kTermsReadInUpTo - list_values;
      if (list_fits) list_values += inner.clauses.size();
      if (inner.kind == ShapeKind::Disjunction || list_fits) {
        scoring::count_choice(scoring::Choice::BoolShouldReadIn);
        // The inner clauses are borrowed from q, which stays owned by clauses_.should.
        should_.insert(should_.end(), inner.clauses.begin(), inner.clauses.end());
        continue;
      }
    }
    should_.push_back(q.get());
  }
}

// False leaves the factor to the caller; true means every should clause now carries it.
bool BoundBoolQuery::fold_boost(float factor) {
  const BoundBoolClauses& c = clauses_;
  if (scoring_ != Scoring::Scores || !c.must.empty() || !c.filter.empty() ||
      !c.must_not.empty() || minimum_should_match_.value_or(0) > 1) {
    return false;
  }
  for (std::unique_ptr<BoundQuery>& q : clauses_.should) {
    // A clause that takes the factor itself keeps its object; one that refuses is moved under a
    // BoundBoostQuery holding the factor.
    if (!q->fold_boost(factor)) q = std::make_unique<BoundBoostQuery>(std::move(q), factor);
  }
  // A clause read in may have wrapped a clause of its own, and a wrapped
  // clause is read in no more.
  read_in_should();
  return true;
}

Result<std::unique_ptr<ScorerSupplier>> BoundBoolQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  BoolSuppliers s;
  // Required clauses are asked first, so a bool ruled out in this segment never asks its should
  // and must_not clauses.
  KEST_ASSIGN_OR_RETURN(bool all_must, collect_suppliers(clauses_.must, segment, s.must));
  KEST_ASSIGN_OR_RETURN(bool all_filter, collect_suppliers(clauses_.filter, segment, s.filter));
  // A required clause that cannot match here rules the whole bool out.
  if (!all_must || !all_filter) return std::unique_ptr<ScorerSupplier>();
  // Should and must_not clauses that cannot match here are dropped; whether all had one is not
  // needed.
  KEST_TRY(collect_suppliers(should_, segment, s.should));
  KEST_TRY(collect_suppliers(clauses_.must_not, segment, s.must_not));

  uint64_t cost = 0;
  // Example: must costing 900 and filter costing 40 give 40. Without required clauses, should
  // costs 100 and 200 give 300. Should costs are ignored once a required clause exists.
  if (!s.must.empty() || !s.filter.empty()) {
    cost = std::numeric_limits<uint64_t>::max();
    for (const auto& r : s.must) cost = std::min(cost, r->cost());
    for (const auto& r : s.filter) cost = std::min(cost, r->cost());
  } else if (!s.should.empty()) {
    for (const auto& o : s.should) cost = saturating_add(cost, o->cost());
  } else {
    // Reached when no should clause gave a supplier and nothing is required; must_not clauses
    // select nothing by themselves.
    return std::unique_ptr<ScorerSupplier>();
  }
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<BoolScorerSupplier>(std::move(s), minimum_should_match_, cost, scoring_));
}

namespace {

// With required clauses the smallest of their costs; else the saturating sum
// of the should clauses' costs. None when a cost that counts is unknown.
std::optional<uint64_t> bool_cost(const BoundBoolClauses& c, std::span<const BoundQuery* const> should,
                                  std::span<const QueryShape> must) {
  // The should list here is should_, the clauses as scored after read-in. An empty one sums to 0,
  // not none.
  if (c.must.empty() && c.filter.empty()) {
    uint64_t sum = 0;
    for (const BoundQuery* q : should) {
      const std::optional<uint64_t> cost = q->shape().cost;
      if (!cost) return std::nullopt;
      sum = saturating_add(sum, *cost);
    }
    return sum;
  }
  std::optional<uint64_t> smallest;
  // Keeps the running minimum and reports whether the cost was known, so the loops below give up
  // at the first unknown one.
  const auto take = [&](std::optional<uint64_t> cost) {
    if (cost) smallest = smallest ? std::min(*smallest, *cost) : *cost;
    return cost.has_value();
  };
  for (const QueryShape& s : must) {
    // Must costs come from the shapes shape() already asked for, and are not asked again.
    if (!take(s.cost)) return std::nullopt;
  }
  for (const std::unique_ptr<BoundQuery>& q : c.filter) {
    if (!take(q->shape().cost)) return std::nullopt;
  }
  return smallest;
}

// The kind of the bool and what its execution reads; should holds the
// should clauses as scored, must the must clauses' shapes.
QueryShape bool_kind(const BoundBoolClauses& c, std::span<const BoundQuery* const> should,
                     uint32_t m, Scoring scoring, std::span<const QueryShape> must) {
  QueryShape out;
  // A non-scoring bool, or one with must_not clauses, gets the default shape.
  if (scoring != Scoring::Scores || !c.must_not.empty()) return out;
  out.scores = true;
  if (c.must.empty() && c.filter.empty()) {
    // A count above 1, or fewer than two scored should clauses after read-in, stays a plain
    // scoring shape.
    if (m > 1 || should.size() < 2) return out;
    out.kind = ShapeKind::Disjunction;
    // The clauses are the read-in list, so a parent that reads this bool in gets its leaves, not
    // the bool.
    out.clauses.assign(should.begin(), should.end());
    return out;
  }
  // The term shapes need must clauses, no should clause and no count at all, not even 0.
  if (!c.should.empty() || m != 0 || c.must.empty()) return out;
  // Example: must [term a] alone stays plain; must [term a, term b] gives TermConjunction with
  // terms a, b; must [term a] with filter [range] gives CheckedTerms with terms [a] and the range
  // as its clause.
  if (c.filter.empty() && c.must.size() < 2) return out;
  for (const QueryShape& inner : must) {
    if (inner.kind != ShapeKind::Term || !inner.scores) {
      // One must clause that is not a scoring term query makes the whole bool a scoring Other with
      // no cost; shape() then sets the cost anyway.
      return QueryShape{ShapeKind::Other, {}, {}, true, std::nullopt};
    }
    // Only the first term of each term shape is taken.
    out.terms.push_back(inner.terms.front());
  }
  for (const std::unique_ptr<BoundQuery>& q : c.filter) out.clauses.push_back(q.get());
  out.kind = c.filter.empty() ? ShapeKind::TermConjunction : ShapeKind::CheckedTerms;
  return out;
}

}  // namespace

QueryShape BoundBoolQuery::shape() const {
  // Each must clause's shape is asked once, for the kind and the cost
  // alike: asking twice would double the work at every level of nested
  // bools.
  std::vector<QueryShape> must;
  must.reserve(clauses_.must.size());
  for (const std::unique_ptr<BoundQuery>& q : clauses_.must) must.push_back(q->shape());
  QueryShape out = bool_kind(clauses_, should_, minimum_should_match_.value_or(0), scoring_, must);
  out.cost = bool_cost(clauses_, should_, must);
  return out;
}

Result<std::optional<uint64_t>> BoundBoolQuery::bulk_score(const segment::SegmentReader& segment,
                                                           scoring::TopDocsCollector& collector,
                                                           SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  // Only the exclusion-window form has a bulk execution here; any other bool answers none.
  KEST_ASSIGN_OR_RETURN(std::optional<ExclusionWindows> lead, exclusion_lead(segment));
  if (lead) return Out(score_exclusion_windows(*lead, segment, collector, segment_id));
  return Out();
}

Result<std::optional<ExclusionWindows>> BoundBoolQuery::exclusion_lead(
    const segment::SegmentReader& segment) const {
  using Out = std::optional<ExclusionWindows>;
  const BoundBoolClauses& c = clauses_;
  // The form needs must_not clauses, no should clause, no count at all, and exactly one must or
  // filter clause.
  if (c.must_not.empty() || !c.should.empty() || minimum_should_match_ ||
      c.must.size() + c.filter.size() != 1) {
    return Out();
  }
  const bool from_filter = c.must.empty();
  const BoundQuery& required = from_filter ? *c.filter.front() : *c.must.front();
  std::optional<float> given;
  // A filter of a scoring bool asks for windows at a given score of 0, as scorer() zeroes a lone
  // filter. A must clause, or any clause of a non-scoring bool, passes none.
  if (from_filter && scoring_ == Scoring::Scores) given = 0.0f;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<WindowScorer> window,
                        required.window_scorer(segment, given));
  // Without a window scorer, the must_not suppliers are never asked.
  if (window == nullptr) return Out();
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  // Must_not clauses that cannot match here are dropped; with none left, the excluded list is
  // empty.
  KEST_TRY(collect_suppliers(c.must_not, segment, suppliers));
  KEST_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<scoring::Scorer>> excluded,
                        build_scorers(std::move(suppliers)));
  return Out(ExclusionWindows{std::move(window), std::move(excluded)});
}

Result<std::optional<ExclusionWindows>> BoundBoolQuery::exclusion_windows(
    const segment::SegmentReader& segment) const {
  using Out = std::optional<ExclusionWindows>;
  const BoundBoolClauses& c = clauses_;
  // window_joins is asked only of a bool with exactly one required clause; exclusion_lead checks
  // the rest of the form.
  if (c.must.size() + c.filter.size() != 1) return Out();
  const BoundQuery& required = c.must.empty() ? *c.filter.front() : *c.must.front();
  if (!required.window_joins()) return Out();
  return exclusion_lead(segment);
}

uint64_t score_exclusion_windows(ExclusionWindows& lead, const segment::SegmentReader& segment,
                                 scoring::TopDocsCollector& collector, SegmentId segment_id) {
  const uint32_t doc_count = segment.doc_count();
  std::optional<std::span<const uint64_t>> live;
  // Live words are present only when the segment has deletions; otherwise there are none.
  if (const deletion::LiveDocs* l = segment.live_docs()) live = l->words();
  uint64_t count = 0;
  scoring::WindowWords excluded;
  // Each pass scores the window holding the required clause's next document. The loop ends once
  // next_doc reaches doc_count or beyond.
  for (DocId d = lead.required->next_doc(); d < doc_count; d = lead.required->next_doc()) {
    // The mask rounds down to the window's first document: with 2048-document windows, document
    // 5000 gives start 4096. end is clamped to doc_count for the last window.
    const DocId start = d & ~(scoring::kWindowSize - 1);
    const DocId end = std::min<DocId>(doc_count, scoring::window_end(start));
    // The same buffer serves every window, so it is cleared each time.
    excluded.fill(0);
    bool any = false;
    for (const std::unique_ptr<scoring::Scorer>& s : lead.excluded) {
      // An excluded scorer already at or past end has nothing in this window and is not moved.
      if (s->doc_id() >= end) continue;
      s->fill_window(start, excluded);
      any = true;
    }
    count += lead.required->score_window(ScoreSink{collector, segment_id}, live,
                                         any ? &excluded : nullptr, start, end);
  }
  return count;
}

// Gives m only for a scoring bool of should clauses alone, with m at least 2 and more should
// suppliers than m; otherwise it gives 0. Example: m 2 with three suppliers gives 2, but with two
// it gives 0. Suppliers are counted, so clauses that cannot match here lower the count.
uint64_t BoolScorerSupplier::should_group_minimum() const {
  const BoolSuppliers& c = suppliers_;
  const uint32_t m = minimum_should_match_.value_or(0);
  if (scoring_ != Scoring::Scores || !c.must.empty() || !c.filter.empty() ||
      !c.must_not.empty() || m < 2 || c.should.size() <= m) {
    return 0;
  }
  return m;
}

Result<std::vector<std::unique_ptr<scoring::Scorer>>> BoolScorerSupplier::should_scorers() && {
  // Valid only where should_group_minimum is positive; it moves the should suppliers out.
  KEST_CHECK(should_group_minimum() > 0);
  return build_scorers(std::move(suppliers_.should));
}

Result<std::unique_ptr<scoring::Scorer>> BoolScorerSupplier::scorer() && {
  const uint32_t m = minimum_should_match_.value_or(0);

  // Required clauses cheapest first, so that the conjunction's leader is the
  // rarest one; a stable sort keeps must before filter, then list order.
  struct Required {
    std::unique_ptr<ScorerSupplier> supplier;
    uint64_t cost;
    bool scores;  // a must clause
  };
  std::vector<Required> required;
  required.reserve(suppliers_.must.size() + suppliers_.filter.size());
  for (auto& s : suppliers_.must) {
    const uint64_t cost = s->cost();
    required.push_back({std::move(s), cost, true});
  }
  for (auto& s : suppliers_.filter) {
    const uint64_t cost = s->cost();
    required.push_back({std::move(s), cost, false});
  }
  // Example: must a costing 900, must b costing 50 and filter r costing 50 sort to b, r, a,
  // because the tie keeps the must before the filter.
  std::stable_sort(required.begin(), required.end(),
                   [](const Required& a, const Required& b) { return a.cost < b.cost; });
  // A filter clause that tests one document cheaply (a range on a column)
  // is checked at the candidates of the cheapest other clause instead of
  // leading or following, when that costs less than listing its matches.
  const auto checkable = [](const Required& r) { return !r.scores && r.supplier->checks_docs(); };
  // candidates is the smallest cost of a clause that cannot be checked. If every clause is
  // checkable it stays none, and all are listed.
  std::optional<uint64_t> candidates;
  for (const Required& r : required) {
    if (!checkable(r)) candidates = std::min(candidates.value_or(r.cost), r.cost);
  }
  std::vector<std::unique_ptr<scoring::DocCheck>> checks;
  std::vector<std::unique_ptr<scoring::Scorer>> required_scorers;
  std::vector<size_t> scoring_members;
  required_scorers.reserve(required.size());
  // Checks are taken only when an uncheckable clause exists, and that clause always becomes a
  // scorer. So required_scorers is empty only when there were no required suppliers.
  for (Required& r : required) {
    if (candidates && checkable(r)) {
      // A supplier may decline a check at that many candidates; it is then listed like any other
      // clause.
      if (std::unique_ptr<scoring::DocCheck> check = r.supplier->doc_check(*candidates)) {
        scoring::count_choice(scoring::Choice::BoolFilterChecked);
        checks.push_back(std::move(check));
        continue;
      }
    }
    if (checkable(r)) scoring::count_choice(scoring::Choice::BoolFilterListed);
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*r.supplier).scorer());
    // Records each must scorer's position so that the conjunction sums only their scores.
    if (r.scores) scoring_members.push_back(required_scorers.size());
    required_scorers.push_back(std::move(scorer));
  }
  // Must_not scorers are built before should scorers, so their errors come first.
  KEST_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<scoring::Scorer>> excluded,
                        build_scorers(std::move(suppliers_.must_not)));
  KEST_ASSIGN_OR_RETURN(std::vector<std::unique_ptr<scoring::Scorer>> optional,
                        build_scorers(std::move(suppliers_.should)));

  // With no required clause, the should clauses decide alone, at least max(m, 1) of them, so a
  // count of 0 means any one.
  if (required_scorers.empty()) {
    if (optional.empty()) return std::unique_ptr<scoring::Scorer>(std::make_unique<EmptyScorer>());
    std::unique_ptr<scoring::Scorer> should =
        boolean::build_should_scorer(std::move(optional), std::max<uint64_t>(m, 1), scoring_);
    if (excluded.empty()) return should;
    return std::unique_ptr<scoring::Scorer>(
        ExclusionScorer::create(std::move(should), std::move(excluded)));
  }

  std::unique_ptr<scoring::Scorer> req;
  // One scorer and no checks means exactly one required clause, so required.front() is that
  // clause.
  if (required_scorers.size() == 1 && checks.empty()) {
    scoring::count_choice(scoring::Choice::BoolRequiredAlone);
    req = std::move(required_scorers.front());
    if (scoring_ == Scoring::Scores && !required.front().scores) {
      // A lone filter in a scoring bool scores 0; inside a conjunction it adds nothing, not being
      // a scoring member.
      req = std::make_unique<ZeroScoreScorer>(std::move(req));
    }
  } else {
    using scoring::Choice;
    scoring::count_choice(checks.empty()                  ? Choice::BoolConjunction
                          : required_scorers.size() == 1 ? Choice::BoolCheckedLoneLeader
                                                          : Choice::BoolCheckedLeaders);
    req = scoring::ConjunctionScorer::with_checks(
        std::move(required_scorers), std::move(scoring_members), std::move(checks));
  }
  if (!excluded.empty()) req = ExclusionScorer::create(std::move(req), std::move(excluded));

  if (m == 0) {
    // With no count, should clauses only add scores, so a filter bool drops them: they cannot
    // change the matches.
    if (optional.empty() || scoring_ == Scoring::Filter) return req;
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<OptionalScorer>(std::move(req), std::move(optional)));
  }
  // Should clauses without a supplier here are gone, so fewer left than m means nothing matches: m
  // 2 with one of three clauses left gives an empty scorer.
  if (optional.size() < m) return std::unique_ptr<scoring::Scorer>(std::make_unique<EmptyScorer>());
  std::unique_ptr<scoring::Scorer> should =
      boolean::build_should_scorer(std::move(optional), m, scoring_);
  std::vector<std::unique_ptr<scoring::Scorer>> both;
  both.push_back(std::move(req));
  both.push_back(std::move(should));
  return std::unique_ptr<scoring::Scorer>(scoring::ConjunctionScorer::create(std::move(both)));
}

}  // namespace kest::query
