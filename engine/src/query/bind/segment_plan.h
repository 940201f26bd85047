#pragma once

// The one place that chooses how a segment of a top-k search by score is
// executed: from the bound query's shape (query.h, QueryShape), what the
// request asks (hits wanted, exact count) and the segment's statistics, one
// execution and its parameters. Every threshold of the choice is named here.
//
// Lives below exec so that the bound queries' tests and the searcher reach
// the same choice; the searcher runs the scorer loop and the window count
// itself, run_segment_plan runs every other execution.

#include <cstddef>
#include <cstdint>
#include <optional>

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
// clauses WAND's block skipping in the scorer loop beats walking every
// window (on a 1.4M-document corpus, two terms of middling frequency took
// 0.13 ms by WAND and 0.23 ms by windows; five frequent terms 5.9 ms by WAND
// and 3.1 ms by windows). Counting every match always goes window by window.
inline constexpr uint64_t kWindowBulkDensity = 10;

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
  // One term's blocks read and checked against the filters a block at a
  // time: the conjunction of a lone term with checks (scoring/conjunction.h).
  CheckedTermTopK,
  // The window bulk scorer over the disjunction's clauses
  // (scoring/max_score_bulk_scorer.h).
  WindowBulk,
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
};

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

}  // namespace kest::query
