#pragma once

// The one place that chooses how a segment of a search is executed: from the
// bound query's shape (query.h, QueryShape), what the request asks (hits
// wanted, exact count, a sort by field values) and the segment's statistics,
// one execution and its parameters. Every threshold of the choice is named
// here.
//
// Lives below exec so that the bound queries' tests and the searcher reach
// the same choice. For a top-k search by score the searcher runs the scorer
// loop and the window count itself, run_segment_plan runs every other
// execution; the sorted search gathers its own statistics (the sort key's
// column lives above this module) and runs the scan plan_sorted_segment
// chose.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "query/query.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::scoring {
class TopDocsCollector;
}  // namespace kest::scoring

namespace kest::query {

// A disjunction collecting top hits is bulk-scored when its clauses hold at
// least one posting per this many documents of the segment: on sparser
// clauses WAND's block skipping in the scorer loop passes over more than
// walking every window reads, on denser ones the windows' reads in sequence
// win: bench/run.py's or2 rows (two terms of middling frequency) lie on the
// first side of this bar and its or5 rows (five frequent terms) on the
// second. Counting every match always goes window by window.
inline constexpr uint64_t kWindowBulkDensity = 10;

// Whether a disjunction whose clauses hold clause_cost postings is dense
// enough in a segment of doc_count documents for the window bulk scorer to
// collect its top hits (kWindowBulkDensity).
constexpr bool window_bulk_pays(uint64_t clause_cost, uint32_t doc_count) {
  return clause_cost >= uint64_t{doc_count} / kWindowBulkDensity;
}

// A disjunction of terms too sparse for the windows collects its top hits
// from the union of their postings when it has at least this many clauses
// and its costliest clause does not outweigh the rest (terms_union_pays).
// WAND pushes each posting it reads through a heap of every clause, but
// once the rarer clauses fill the page it skips the blocks of the commonest,
// which scores the least; the union reads every posting once and sorts
// them. Of two terms the heap costs next to nothing, so WAND wins
// (bench/run.py's or2 rows).
inline constexpr size_t kUnionFromClauses = 3;

// Whether a sparse disjunction of clauses term clauses holding clause_cost
// postings, largest_cost of them in its costliest clause, reads their
// union: the postings outside the costliest clause, each costing WAND
// about log2(clauses) heap steps, must cost at least what the union spends
// on the costliest clause's postings beyond them. Measured at a million
// documents, a term of 10,000 documents beside 2 to 32 of the rarest words
// (about 70 documents each) takes 0.26x to 0.95x the union's time through
// WAND, and beside 65 of them the union takes 0.82x WAND's.
inline bool terms_union_pays(size_t clauses, uint64_t clause_cost, uint64_t largest_cost) {
  if (clauses < kUnionFromClauses) return false;
  const double rest = static_cast<double>(clause_cost - largest_cost);
  return static_cast<double>(largest_cost) <= rest * (std::log2(static_cast<double>(clauses)) - 1.0);
}

// A field's value order (columnar::ColumnRanks, derived per segment and kept)
// is made by a search once it has at least one document in this many of the
// segment to place: making the order reads every value once, and each match
// answered from it then costs a read in sequence instead of a scattered read
// of the column. Range checks and sorted searches share the bar so that one
// does not make an order the other would not have paid for.
inline constexpr uint64_t kRanksPayFrom = 128;

// A sorted search walks the value order over a query's marked matches when
// the walk expected to settle the page, k * docs / cost entries, is at most
// one in kMarkedGain of the matches: an entry costs a scattered value read
// and bit test, where the pass in document order reads the values of the
// matches its run summaries cannot rule out.
inline constexpr uint64_t kMarkedGain = 4;

// Beside filters checked at its documents, a conjunction of two or more terms
// is walked (CheckedTermsTopK) once the entries of its lead (the rarest term)
// plus kAgreementWeight for each document every term is expected to hold
// reach kCheckedWalkFrom; below, the scorer loop runs the conjunction scorer
// with the same checks. The expected documents are the segment's documents
// times the terms' densities, as if the terms were independent.
//
// The walk scores each of the lead's entries before the other legs move to
// it, reading the entry's norm byte, and checks and offers what they agree on
// a region at a time without a virtual call; the conjunction scorer
// leapfrogs its legs through virtual calls and checks and scores only the
// documents they agree on, one at a time. So the loop wins on sparse leads
// whose entries the other terms rarely share, the walk on dense leads and on
// terms that share many documents, where it also prunes sooner. The bar
// sits where the two plans cross on the columns suite's two-word pairs
// (bench/suite_columns.py), query by query, so that neither plan runs far
// from the faster one; the crossover falls as the segment shrinks, which
// the agreement term follows. The filter's share of the segment moves it
// less than a plan's own spread, so the choice does not read it.
inline constexpr uint64_t kCheckedWalkFrom = 5000;
inline constexpr uint64_t kAgreementWeight = 30;

enum class Execution : uint8_t {
  // The supplier's scorer document by document into the collector.
  ScorerLoop,
  // Nothing collected: the scorer's matches counted a window at a time.
  CountWindows,
  // The query's own bulk path (BoundQuery::bulk_score); when it declines,
  // the plan's loop.
  QueryBulk,
  // One term's blocks against the collector's threshold, skipping blocks
  // whose bound cannot place a hit (scoring/term_top_k.h).
  TermTopK,
  // Every posting of one term through its lead, counted and offered.
  TermLead,
  // The conjunction of terms, the rarest leading (scoring/conjunction.h).
  ConjunctionTopK,
  // The conjunction of terms with the filters as checks, the rarest term
  // leading (scoring/conjunction.h): a lone term's blocks checked a block at
  // a time, or the documents several terms agree on checked a region at a
  // time (chosen by kCheckedWalkFrom). When a filter would rather list its
  // matches, the plan's loop.
  CheckedTermsTopK,
  // The window bulk scorer over the disjunction's clauses
  // (scoring/max_score_bulk_scorer.h); below the density bar, collecting
  // top hits, only a disjunction holding a group, whose terms are then
  // read whole and sorted (declining to the loop for a group of other
  // clauses).
  WindowBulk,
  // A disjunction of term clauses too sparse for the windows, collecting
  // top hits: the union of their postings (query/term_union.h) read
  // through, every match summed in the disjunction's order. WAND would
  // push each posting through a heap of every clause, where a sparse union
  // reads each list once in sequence; few postings leave little to prune.
  TermsUnion,
};

// What the request asks of a segment.
struct PlanRequest {
  // Hits collected; 0 counts only.
  uint64_t k = 0;
  // Every match must be counted: no execution may prune.
  bool counts_all = false;
  // Whether bulk executions may be chosen at all (set_bulk_scoring).
  bool bulk = true;
};

// What the planner reads of the segment.
struct SegmentStats {
  uint32_t doc_count = 0;
  // A disjunction's clauses that can match in the segment and their summed
  // cost.
  size_t clauses = 0;
  uint64_t clause_cost = 0;
  // A checked conjunction's terms: each one's document frequency in the
  // segment, in any order (0 for a term the segment lacks).
  std::vector<uint64_t> term_docs;
  // Whether every clause of the disjunction is a scoring term query (read
  // only where the choice needs it).
  bool term_clauses = false;
  // The cost of the disjunction's costliest clause.
  uint64_t largest_clause_cost = 0;
  // Whether a clause of the disjunction is a group (a should-only bool
  // with minimum_should_match 2 or more, ScorerSupplier::should_group_minimum)
  // (read only where the choice needs it).
  bool holds_group = false;
};

// Whether a checked conjunction of terms with these document frequencies
// (at least two) is walked in a segment of doc_count documents
// (kCheckedWalkFrom).
bool checked_walk_pays(std::span<const uint64_t> term_docs, uint32_t doc_count);

struct SegmentPlan {
  Execution execution = Execution::ScorerLoop;
  // The scorer loop or the window count: what runs when the execution
  // declines in the segment (a check that would rather list its matches, a
  // query without a bulk path of its own), and the execution itself when
  // it is one of them.
  Execution loop = Execution::ScorerLoop;
  // WindowBulk: whether windows may be skipped on the collector's threshold.
  bool prune = false;
};

// The window bulk scorer over the suppliers' scorers into the collector;
// prune: whether documents that cannot enter the full collector may go
// uncounted. Answers the documents offered; errors: the suppliers'.
Result<uint64_t> score_windows(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                               const segment::SegmentReader& segment,
                               scoring::TopDocsCollector& collector, SegmentId segment_id,
                               bool prune);

// The execution of a query of this shape in a segment with these statistics.
SegmentPlan plan_segment(const QueryShape& shape, const PlanRequest& request,
                         const SegmentStats& stats);

// What run_segment_plan did: the documents counted when a bulk execution
// ran; else none, and loop says which of ScorerLoop and CountWindows the
// caller runs.
struct PlanOutcome {
  std::optional<uint64_t> count;
  Execution loop = Execution::ScorerLoop;
};

// Plans the segment (gathering the statistics the shape needs) and runs the
// chosen execution into the collector, unless it is the scorer loop or the
// window count. The collector's counts_all must match request.counts_all.
// Errors: those of reading the segment's postings and building suppliers.
// shape: query.shape(), asked once per search rather than per segment.
Result<PlanOutcome> run_segment_plan(const BoundQuery& query, const QueryShape& shape,
                                     const segment::SegmentReader& segment,
                                     scoring::TopDocsCollector& collector, SegmentId segment_id,
                                     const PlanRequest& request);
inline Result<PlanOutcome> run_segment_plan(const BoundQuery& query,
                                            const segment::SegmentReader& segment,
                                            scoring::TopDocsCollector& collector,
                                            SegmentId segment_id, const PlanRequest& request) {
  return run_segment_plan(query, query.shape(), segment, collector, segment_id, request);
}

// ---- Test hooks.

// Walks every checked conjunction of two or more terms whatever its cost
// (true), or as kCheckedWalkFrom decides (false, the default); answers the
// old setting. Process-wide: tests hold the walk against the scorer loop on
// indexes too small to reach the bar.
bool test_set_walk_checked_terms(bool always) noexcept;

// ---- A segment of a search sorted by field values.

// The scans a sorted segment search runs, chosen before any document is
// read.
enum class SortScan : uint8_t {
  // Every match in document order, each one's first key built as a sort
  // value: scores, aggregations, or a first key the rank scans cannot read.
  General,
  // The matches in document order, rejected by rank before any value is
  // built, runs ruled out by the first key's run summary when it has one.
  DocOrder,
  // Every document, the summary's runs read best first.
  BestRuns,
  // Every document, in the summary's value order from the cursor on.
  ValueOrder,
  // The matches marked in a bitmap, then the value order walked over them.
  Marked,
};

// What the first key's column has made of its run summary for the segment:
// None also while the summary has not been looked up.
enum class RankSummary : uint8_t { None, Unordered, Ordered };

// What a sorted request asks of every segment.
struct SortRequest {
  // Documents kept.
  uint64_t k = 0;
  // A key sorts by score.
  bool needs_scores = false;
  // Aggregations read every match.
  bool aggs = false;
  // A search_after cursor is given.
  bool cursor = false;
};

// What the sorted planner reads of the segment and its first sort key.
struct SortSegmentStats {
  // The first key is a single-valued column whose values rank without
  // building a sort value: numbers under any mode but avg and median,
  // keywords under min and max.
  bool plain_key = false;
  RankSummary ranks = RankSummary::None;
  // The scorer supplier's estimate of its matches in the segment.
  uint64_t cost = 0;
  uint64_t docs = 0;
};

struct SortPlan {
  SortScan scan = SortScan::General;
  // Whether the first key's run summary is worth making when the segment
  // has none yet (false for General, which reads none).
  bool make_ranks = false;
};

// The scan of a segment of a query of this shape under this sort. General
// unless the first key can be ranked and nothing but the sort keys needs
// each match; the rank scans then need the run summary, all of them but
// DocOrder. Asked once with the summary not looked up (None), and when the
// scan is not General, again once the summary is known.
SortPlan plan_sorted_segment(const QueryShape& shape, const SortRequest& request,
                             const SortSegmentStats& stats);

}  // namespace kest::query
