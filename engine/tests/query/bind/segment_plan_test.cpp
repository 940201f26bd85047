/*
 * Table-driven tests pin down two planners. plan_segment picks an execution, a loop and whether to
 * prune from a query's shape, a request and a segment's statistics. plan_sorted_segment picks a
 * sort scan and whether to make a rank summary. The shapes built here hold only null sub-query
 * pointers, so only their counts can matter. name_of turns each enum into a string so a mismatch
 * prints readably under the case's SCOPED_TRACE. Each case is planned afresh, and no state is kept
 * between cases or tests.
 */
#include "query/bind/segment_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kest::query {
namespace {

// The planner reads the kind, whether the query scores and the number of
// sub-queries, never the sub-queries themselves.
QueryShape shape_of(ShapeKind kind, bool scores = true) {
  QueryShape s;
  s.kind = kind;
  s.scores = scores;
  // Term and CheckedTerms get one term and a conjunction two. A Disjunction gets three clauses,
  // matching the three clauses the disjunction stats below declare. CheckedTerms also gets one
  // clause, the filter beside its terms.
  if (kind == ShapeKind::Term || kind == ShapeKind::CheckedTerms) s.terms = {nullptr};
  if (kind == ShapeKind::TermConjunction) s.terms = {nullptr, nullptr};
  if (kind == ShapeKind::Disjunction) s.clauses = {nullptr, nullptr, nullptr};
  if (kind == ShapeKind::CheckedTerms) s.clauses = {nullptr};
  return s;
}

// A checked conjunction: two or more terms beside a filter.
QueryShape checked_terms(size_t terms = 2) {
  QueryShape s = shape_of(ShapeKind::CheckedTerms);
  // assign replaces the single term that shape_of gave with `terms` null entries and leaves the
  // one filter clause in place, so the default of 2 yields two terms beside a filter.
  s.terms.assign(terms, nullptr);
  return s;
}

// Only used to compare executions as text, so a failing case prints both enumerator names instead
// of raw integers.
const char* name_of(Execution e) {
  switch (e) {
    case Execution::ScorerLoop: return "ScorerLoop";
    case Execution::CountWindows: return "CountWindows";
    case Execution::QueryBulk: return "QueryBulk";
    case Execution::TermTopK: return "TermTopK";
    case Execution::TermLead: return "TermLead";
    case Execution::ConjunctionTopK: return "ConjunctionTopK";
    case Execution::CheckedTermsTopK: return "CheckedTermsTopK";
    case Execution::WindowBulk: return "WindowBulk";
    case Execution::TermsUnion: return "TermsUnion";
  }
  // Reached only for a value outside the listed enumerators, so a stray value still yields a
  // printable string.
  return "?";
}

TEST(SegmentPlan, ChoosesOneExecutionPerShapeRequestAndSegment) {
  constexpr uint32_t kDocs = 1000;
  // The three fields are set by position. In the cases, a first field of 0 goes with count only, a
  // true second with an exact total, and a false third with bulk off.
  const PlanRequest top{10, false, true};
  const PlanRequest exact{10, true, true};
  const PlanRequest count{0, false, true};
  const PlanRequest no_bulk{10, false, false};
  const PlanRequest count_no_bulk{0, false, false};
  // A disjunction of three clauses: dense holds 1 posting per 2 documents;
  // at_density exactly 1 per kWindowBulkDensity; sparse fewer.
  const SegmentStats none{kDocs, 0, 0, {}};
  // Fields by position: documents, clauses, their summed cost, then per-term document frequencies
  // (empty for the disjunction cases).
  const SegmentStats dense{kDocs, 3, 500, {}};
  // Integer division fixes the threshold cost, and sparse sits one below it. The pair brackets the
  // bar: at_density expects WindowBulk with pruning for top hits, sparse expects ScorerLoop.
  const SegmentStats at_density{kDocs, 3, kDocs / kWindowBulkDensity, {}};
  const SegmentStats sparse{kDocs, 3, kDocs / kWindowBulkDensity - 1, {}};
  const SegmentStats one_clause{kDocs, 1, 900, {}};
  SegmentStats sparse_terms = sparse;
  sparse_terms.term_clauses = true;
  // With three clauses and a largest cost of one third of the total, no clause is costlier than
  // another.
  sparse_terms.largest_clause_cost = sparse.clause_cost / 3;
  // Sparse terms, one costlier than the rest: of 33 clauses, the other 32
  // holding 20 postings outweigh a costliest of 79 (20 * (log2 33 - 1) =
  // 80.9, the union), holding 19 they do not (76.8, WAND); and only two
  // terms, however even.
  const auto costliest = [&](size_t clauses, uint64_t largest, uint64_t rest) {
    SegmentStats s = sparse_terms;
    s.clauses = clauses;
    // clause_cost is the sum over all clauses, so `rest` is the other clauses' combined cost (20
    // or 19), not a per-clause figure.
    s.clause_cost = largest + rest;
    s.largest_clause_cost = largest;
    return s;
  };
  const SegmentStats rest_outweighs = costliest(33, 79, 20);
  const SegmentStats costliest_outweighs = costliest(33, 79, 19);
  const SegmentStats two_terms = costliest(2, 40, 40);
  SegmentStats dense_terms = dense;
  dense_terms.term_clauses = true;
  // Sparse, a group among the clauses (a should-only bool needing two).
  SegmentStats sparse_group = sparse;
  // Only holds_group differs from sparse, and it flips the top-hits case from ScorerLoop to
  // WindowBulk with pruning.
  sparse_group.holds_group = true;
  // Terms beside a checked filter, by their document frequencies (in any
  // order) and the segment's size. In a billion documents the terms share
  // next to none, so the lead alone decides: one entry short of the bar,
  // and at it. In a million: a lead of 2000 whose follower of 100k is
  // expected to share 200 documents with it (walked), of 10k only 20
  // (looped), the latter in a segment of a tenth the size (200 again); a
  // third term that the pair rarely shares; a term the segment lacks.
  constexpr uint32_t kBillion = 1'000'000'000;
  constexpr uint32_t kMillion = 1'000'000;
  const auto terms = [](uint32_t docs, std::vector<uint64_t> freqs) {
    return SegmentStats{docs, 0, 0, std::move(freqs)};
  };
  // The lead is the smaller frequency, here listed second, which checks that the order of the
  // frequencies does not matter.
  const SegmentStats below_bar = terms(kBillion, {kCheckedWalkFrom, kCheckedWalkFrom - 1});
  const SegmentStats at_bar = terms(kBillion, {kCheckedWalkFrom, kCheckedWalkFrom});
  const SegmentStats shared = terms(kMillion, {100'000, 2000});
  const SegmentStats sparse_pair = terms(kMillion, {2000, 10'000});
  const SegmentStats sparse_pair_small = terms(kMillion / 10, {2000, 10'000});
  // By the same reckoning, the pair's expected 200 shared documents meet a 10k-document third term
  // in 200 * 10000 / 1000000 = 2 documents.
  const SegmentStats third_term = terms(kMillion, {2000, 100'000, 10'000});
  // A frequency of 0 marks the term as absent from the segment, and the case expects the plain
  // scorer loop.
  const SegmentStats missing_term = terms(kMillion, {300'000, 0});
  using E = Execution;
  struct Case {
    const char* name;
    QueryShape shape;
    PlanRequest request;
    SegmentStats stats;
    Execution execution;
    // In the table the loop is CountWindows exactly when the request counts only (k of 0) with
    // bulk on; otherwise it is ScorerLoop.
    Execution loop;
    // Every case expecting pruning also expects WindowBulk. No exact-total case prunes, even under
    // WindowBulk.
    bool prune;
  };
  const std::vector<Case> cases = {
      {"term, top hits", shape_of(ShapeKind::Term), top, none, E::TermTopK, E::ScorerLoop, false},
      {"term, exact total", shape_of(ShapeKind::Term), exact, none, E::TermLead, E::ScorerLoop,
       false},
      {"term, count only", shape_of(ShapeKind::Term), count, none, E::TermLead, E::CountWindows,
       false},
      {"term in filter context", shape_of(ShapeKind::Term, false), top, none, E::TermLead,
       E::ScorerLoop, false},
      {"term, bulk off", shape_of(ShapeKind::Term), no_bulk, none, E::ScorerLoop, E::ScorerLoop,
       false},
      {"term, bulk off, count only", shape_of(ShapeKind::Term), count_no_bulk, none,
       E::ScorerLoop, E::ScorerLoop, false},
      {"conjunction, top hits", shape_of(ShapeKind::TermConjunction), top, none,
       E::ConjunctionTopK, E::ScorerLoop, false},
      {"conjunction, exact total", shape_of(ShapeKind::TermConjunction), exact, none,
       E::ConjunctionTopK, E::ScorerLoop, false},
      {"conjunction, count only", shape_of(ShapeKind::TermConjunction), count, none,
       E::ConjunctionTopK, E::CountWindows, false},
      {"checked lone term, top hits", shape_of(ShapeKind::CheckedTerms), top, none,
       E::CheckedTermsTopK, E::ScorerLoop, false},
      {"checked lone term, exact total", shape_of(ShapeKind::CheckedTerms), exact, none,
       E::CheckedTermsTopK, E::ScorerLoop, false},
      {"checked lone term, count only", shape_of(ShapeKind::CheckedTerms), count, none,
       E::CountWindows, E::CountWindows, false},
      {"checked terms, lead below the bar", checked_terms(), top, below_bar, E::ScorerLoop,
       E::ScorerLoop, false},
      {"checked terms, lead below the bar, exact total", checked_terms(), exact, below_bar,
       E::ScorerLoop, E::ScorerLoop, false},
      {"checked terms, lead at the bar", checked_terms(), top, at_bar, E::CheckedTermsTopK,
       E::ScorerLoop, false},
      {"checked terms, lead at the bar, exact total", checked_terms(), exact, at_bar,
       E::CheckedTermsTopK, E::ScorerLoop, false},
      {"checked terms, many shared documents", checked_terms(), top, shared,
       E::CheckedTermsTopK, E::ScorerLoop, false},
      {"checked terms, few shared documents", checked_terms(), top, sparse_pair, E::ScorerLoop,
       E::ScorerLoop, false},
      {"checked terms, the same in a smaller segment", checked_terms(), top, sparse_pair_small,
       E::CheckedTermsTopK, E::ScorerLoop, false},
      {"three checked terms, the third rarely shared", checked_terms(3), top, third_term,
       E::ScorerLoop, E::ScorerLoop, false},
      {"checked terms, a term the segment lacks", checked_terms(), top, missing_term,
       E::ScorerLoop, E::ScorerLoop, false},
      {"checked terms, count only", checked_terms(), count, at_bar, E::CountWindows,
       E::CountWindows, false},
      {"checked terms, bulk off", checked_terms(), no_bulk, at_bar, E::ScorerLoop,
       E::ScorerLoop, false},
      {"dense disjunction, top hits", shape_of(ShapeKind::Disjunction), top, dense,
       E::WindowBulk, E::ScorerLoop, true},
      {"disjunction at the density, top hits", shape_of(ShapeKind::Disjunction), top,
       at_density, E::WindowBulk, E::ScorerLoop, true},
      {"sparse disjunction, top hits", shape_of(ShapeKind::Disjunction), top, sparse,
       E::ScorerLoop, E::ScorerLoop, false},
      {"sparse disjunction, exact total", shape_of(ShapeKind::Disjunction), exact, sparse,
       E::WindowBulk, E::ScorerLoop, false},
      {"sparse disjunction, count only", shape_of(ShapeKind::Disjunction), count, sparse,
       E::WindowBulk, E::CountWindows, true},
      {"sparse disjunction of terms, top hits", shape_of(ShapeKind::Disjunction), top,
       sparse_terms, E::TermsUnion, E::ScorerLoop, false},
      {"sparse disjunction holding a group, top hits", shape_of(ShapeKind::Disjunction), top,
       sparse_group, E::WindowBulk, E::ScorerLoop, true},
      {"sparse terms, the rest outweighing the costliest", shape_of(ShapeKind::Disjunction), top,
       rest_outweighs, E::TermsUnion, E::ScorerLoop, false},
      {"sparse terms, the costliest outweighing the rest", shape_of(ShapeKind::Disjunction), top,
       costliest_outweighs, E::ScorerLoop, E::ScorerLoop, false},
      {"two sparse terms", shape_of(ShapeKind::Disjunction), top, two_terms, E::ScorerLoop,
       E::ScorerLoop, false},
      {"sparse disjunction of terms, exact total", shape_of(ShapeKind::Disjunction), exact,
       sparse_terms, E::WindowBulk, E::ScorerLoop, false},
      {"sparse disjunction of terms, count only", shape_of(ShapeKind::Disjunction), count,
       sparse_terms, E::WindowBulk, E::CountWindows, true},
      {"dense disjunction of terms, top hits", shape_of(ShapeKind::Disjunction), top,
       dense_terms, E::WindowBulk, E::ScorerLoop, true},
      {"disjunction, one clause in the segment", shape_of(ShapeKind::Disjunction), top,
       one_clause, E::ScorerLoop, E::ScorerLoop, false},
      {"disjunction, one clause, count only", shape_of(ShapeKind::Disjunction), count,
       one_clause, E::CountWindows, E::CountWindows, false},
      {"disjunction, bulk off", shape_of(ShapeKind::Disjunction), no_bulk, dense, E::ScorerLoop,
       E::ScorerLoop, false},
      {"match_all, top hits", shape_of(ShapeKind::MatchAll, false), top, none, E::QueryBulk,
       E::ScorerLoop, false},
      {"other, top hits", shape_of(ShapeKind::Other), top, none, E::QueryBulk, E::ScorerLoop,
       false},
      {"other, count only", shape_of(ShapeKind::Other), count, none, E::QueryBulk,
       E::CountWindows, false},
      {"other, bulk off, count only", shape_of(ShapeKind::Other), count_no_bulk, none,
       E::ScorerLoop, E::ScorerLoop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is planned alone from its three inputs, so the cases can be reordered freely.
    const SegmentPlan plan = plan_segment(c.shape, c.request, c.stats);
    EXPECT_STREQ(name_of(plan.execution), name_of(c.execution));
    EXPECT_STREQ(name_of(plan.loop), name_of(c.loop));
    // Compared directly, since a bool already prints readably.
    EXPECT_EQ(plan.prune, c.prune);
  }
}


// Overload for sort scans, with the same fallback for a value outside the enumerators.
const char* name_of(SortScan s) {
  switch (s) {
    case SortScan::General: return "General";
    case SortScan::DocOrder: return "DocOrder";
    case SortScan::BestRuns: return "BestRuns";
    case SortScan::ValueOrder: return "ValueOrder";
    case SortScan::Marked: return "Marked";
  }
  return "?";
}

// What a sorted segment's plan reads, gathered in one place so that each
// case names only what it changes.
struct SortFacts {
  // Chooses the shape kind (MatchAll or Term) rather than a field of the request or the stats.
  bool match_all = false;
  SortRequest request;
  SortSegmentStats stats;
};

// A term filter matching a quarter of a 200k-document segment, sorted by a
// plain key whose summary keeps its value order: the base the cases vary.
SortFacts sort_base() {
  SortFacts f;
  f.request.k = 10;
  f.stats.plain_key = true;
  f.stats.ranks = RankSummary::Ordered;
  // 50,000 matches over 200,000 documents is the quarter of the segment the base describes.
  f.stats.cost = 50'000;
  f.stats.docs = 200'000;
  return f;
}

// Expected scans follow from the cases: scores, aggregations or a key that does not rank force
// General with no summary. Matching every document uses the summary: ValueOrder when ordered,
// BestRuns when unordered without a cursor, DocOrder otherwise. A filter marks only when k * docs
// / cost <= cost / 4.
TEST(SegmentPlan, ChoosesOneSortScanPerRequestAndSegment) {
  struct Case {
    std::string name;
    SortFacts facts;
    SortScan want;
    // Whether the run summary is worth making when the segment has none.
    bool make_ranks;
  };
  // Each case starts from a fresh copy of sort_base and applies only its own change, so no change
  // leaks into another case.
  const auto with = [](auto change) {
    SortFacts f = sort_base();
    change(f);
    return f;
  };
  // Worked edges: at cost 2827, 10 * 200000 / 2827 = 707 exceeds 2827 / 4 = 706, so the scan falls
  // to DocOrder. A k of 50001 exceeds the 50000 matches. A k of 0 gives 0 <= cost / 4 and still
  // marks, yet expects no summary to be made.
  const Case cases[] = {
      {"a broad filter over an ordered summary marks", sort_base(), SortScan::Marked, true},
      {"scores take the general walk", with([](auto& f) { f.request.needs_scores = true; }),
       SortScan::General, false},
      {"aggregations take the general walk", with([](auto& f) { f.request.aggs = true; }),
       SortScan::General, false},
      {"a key that does not rank takes the general walk",
       with([](auto& f) { f.stats.plain_key = false; }), SortScan::General, false},
      {"general wins over every summary",
       with([](auto& f) {
         // A key that does not rank decides alone: even over every document, no summary is used or
         // made.
         f.stats.plain_key = false;
         f.match_all = true;
       }),
       SortScan::General, false},
      {"every document over an ordered summary walks the order",
       with([](auto& f) { f.match_all = true; }), SortScan::ValueOrder, true},
      {"the order is walked after a cursor too",
       with([](auto& f) {
         f.match_all = true;
         // A cursor leaves the ordered-summary walk in place.
         f.request.cursor = true;
       }),
       SortScan::ValueOrder, true},
      {"every document over an unordered summary reads the best runs",
       with([](auto& f) {
         f.match_all = true;
         f.stats.ranks = RankSummary::Unordered;
       }),
       SortScan::BestRuns, true},
      {"best runs need no cursor",
       with([](auto& f) {
         f.match_all = true;
         f.stats.ranks = RankSummary::Unordered;
         // Unlike the ordered case, adding a cursor turns the unordered summary's BestRuns into
         // DocOrder.
         f.request.cursor = true;
       }),
       SortScan::DocOrder, true},
      {"every document without a summary goes in document order",
       with([](auto& f) {
         f.match_all = true;
         // With no summary there is no order to walk, yet make_ranks says one is worth making for
         // this segment.
         f.stats.ranks = RankSummary::None;
       }),
       SortScan::DocOrder, true},
      {"marking needs the value order",
       with([](auto& f) { f.stats.ranks = RankSummary::Unordered; }), SortScan::DocOrder, true},
      {"a cursor keeps marking", with([](auto& f) { f.request.cursor = true; }),
       SortScan::Marked, true},
      {"a selective filter goes in document order", with([](auto& f) { f.stats.cost = 600; }),
       SortScan::DocOrder, false},
      // k * docs / cost <= cost / 4 at equality: 10 * 200000 / 2828 = 707
      // and 2828 / 4 = 707.
      {"marking at the edge of paying", with([](auto& f) { f.stats.cost = 2828; }),
       SortScan::Marked, true},
      {"marking just short of paying", with([](auto& f) { f.stats.cost = 2827; }),
       SortScan::DocOrder, true},
      // 200000 / kRanksPayFrom = 1562.
      {"the summary made at one match in kRanksPayFrom",
       with([](auto& f) { f.stats.cost = 200'000 / kRanksPayFrom; }), SortScan::DocOrder, true},
      {"the summary not made below one match in kRanksPayFrom",
       with([](auto& f) { f.stats.cost = 200'000 / kRanksPayFrom - 1; }), SortScan::DocOrder,
       false},
      {"no match to walk", with([](auto& f) { f.stats.cost = 0; }), SortScan::DocOrder, false},
      {"a page larger than the matches", with([](auto& f) { f.request.k = 50'001; }),
       SortScan::DocOrder, true},
      {"an empty page still marks", with([](auto& f) { f.request.k = 0; }), SortScan::Marked,
       false},
      {"a huge page over a huge segment does not overflow",
       with([](auto& f) {
         f.request.k = UINT32_MAX;
         f.stats.cost = UINT32_MAX;
         // k * docs is (2^32 - 1)^2, which fits in 64 bits but not 32. The ratio k * docs / cost
         // is then UINT32_MAX, above cost / 4, so the scan goes in document order.
         f.stats.docs = UINT32_MAX;
       }),
       SortScan::DocOrder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorted by fields alone, the query is bound in filter context.
    const QueryShape shape =
        shape_of(c.facts.match_all ? ShapeKind::MatchAll : ShapeKind::Term, false);
    const SortPlan plan = plan_sorted_segment(shape, c.facts.request, c.facts.stats);
    EXPECT_STREQ(name_of(plan.scan), name_of(c.want));
    // Checked for every case, including those whose scan is General.
    EXPECT_EQ(plan.make_ranks, c.make_ranks);
  }
}

}  // namespace
}  // namespace kest::query
