#pragma once

// Segment scheduling: every search path hands the scheduler one task per
// segment and gets the per-segment results back in store order.
//
// Three arms. Sequential: every segment on the calling thread, when there is
// at most one segment or the query's cost hint says the whole search is
// cheap. All-parallel: every segment on the worker pool, when the segments
// are of similar size (their total is below 8 times the smallest, so never
// with eight or more segments). Walk: otherwise the segments are searched on
// the calling thread from the smallest up, each after its scorer supplier is
// built and timed, and the rest are handed to the pool at once when the work
// proves expensive: two slow supplier builds in a row, a large cost estimate,
// or a search-time prediction from the previous segment scaled by the ratio
// of the costs. The segment that triggers the hand-over takes its supplier
// along, so no supplier is built twice; the last segment never triggers one.
//
// The first error of any segment ends the search: the calling thread stops
// at once; on the pool no further segment starts, running ones finish and
// their results are dropped.
//
// Handing segments to the pool never makes a search wait for a worker: the
// calling thread searches them too, and idle workers join only while the
// pool has room. Concurrent searches therefore share no lock; when they
// already keep every core busy, each one runs on its own thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/result.h"
#include "query/query.h"
#include "search/searcher.h"
#include "search/segment_store.h"

namespace kest::exec {

enum class ScheduleArm : uint8_t { Sequential, AllParallel, Walk };

// A cost hint below this keeps a search on the calling thread.
inline constexpr uint64_t kCheapSearchCost = 4096;
// All-parallel when the total document count is below this many times the
// smallest segment's.
inline constexpr uint64_t kBalancedSizeRatio = 8;
// Walk-arm thresholds: a build or predicted search this slow, or a supplier
// cost above kWalkCostLimit, hands the rest of the walk to the pool.
inline constexpr uint64_t kSlowStepNanos = 16000;
inline constexpr uint64_t kWalkCostLimit = 4095;

// What a segment task receives besides its segment.
struct Prepared {
  // The walk arm built the segment's supplier (or found it has none: the
  // query matches nothing there). Otherwise the task builds its own.
  bool prepared = false;
  std::unique_ptr<query::ScorerSupplier> supplier;

  static Prepared not_prepared() { return {}; }
  static Prepared with(std::unique_ptr<query::ScorerSupplier> s) { return {true, std::move(s)}; }
};

// The segment's scorer: from the prepared supplier, else from one the query
// builds now; none when the query matches nothing in the segment. Errors:
// the supplier's and the scorer's.
Result<std::unique_ptr<scoring::Scorer>> segment_scorer(const search::StoreSegment& segment,
                                               const query::BoundQuery& query, Prepared prepared);

// The arm for a store whose segments have these document counts.
ScheduleArm choose_arm(std::optional<uint64_t> cost_hint, std::span<const uint32_t> doc_counts);

// What the walk has measured so far; all empty at its start.
struct WalkTiming {
  std::optional<uint64_t> previous_build_nanos;
  // Set after a segment whose supplier cost was not 0 was searched.
  std::optional<uint64_t> previous_search_nanos;
  uint64_t previous_cost = 0;
};

// The hand-over rule, tested in order: this build and the previous one each
// took at least kSlowStepNanos; the cost exceeds kWalkCostLimit; the previous
// search time scaled by cost / previous cost (128-bit integer arithmetic)
// reaches kSlowStepNanos.
bool escalate(uint64_t build_nanos, uint64_t cost, const WalkTiming& timing);

// Runs job(position, prepared) exactly once for every segment position of the
// searcher's store, on the arm chosen for the bound query; returns the first
// error. job may run on worker threads and concurrently with itself for
// different positions. shape: query.shape() when the caller has taken it;
// else it is taken here when the choice reads its cost.
using SegmentJob = std::function<Result<void>(size_t position, Prepared prepared)>;
Result<void> schedule_segments(const search::Searcher& searcher, const query::BoundQuery& query,
                               const SegmentJob& job, const query::QueryShape* shape = nullptr);

// One segment's outcome: the path's collector and the documents it counted.
template <typename C>
struct SegmentResult {
  C collector;
  uint64_t count = 0;
};

// The per-segment results of task(segment, prepared) -> Result<SegmentResult<C>>,
// in store order, or the error that ended the search. shape: as for
// schedule_segments.
template <typename C, typename Task>
Result<std::vector<SegmentResult<C>>> fan_out_as(const search::Searcher& searcher,
                                                 const query::BoundQuery& query, Task&& task,
                                                 const query::QueryShape* shape = nullptr) {
  const std::span<const search::StoreSegment> segments = searcher.store().segments();
  std::vector<std::optional<SegmentResult<C>>> slots(segments.size());
  KEST_TRY(schedule_segments(searcher, query, [&](size_t i, Prepared prepared) -> Result<void> {
    KEST_ASSIGN_OR_RETURN(SegmentResult<C> r, task(segments[i], std::move(prepared)));
    slots[i].emplace(std::move(r));
    return ok();
  }, shape));
  std::vector<SegmentResult<C>> out;
  out.reserve(slots.size());
  for (std::optional<SegmentResult<C>>& slot : slots) {
    KEST_CHECK_MSG(slot.has_value(), "every segment is searched exactly once");
    out.push_back(std::move(*slot));
  }
  return out;
}

// ---- Test hooks --------------------------------------------------------
// Both act on the calling thread only, so parallel test binaries and other
// threads' searches are unaffected.

// Forces the arm of the calling thread's following searches (none: back to
// the rule). A forced walk hands over at walk step handover_at (0 = the
// smallest segment) unless that step is the last, and never otherwise.
struct ForcedSchedule {
  ScheduleArm arm = ScheduleArm::Sequential;
  std::optional<size_t> handover_at;
};
void test_force_schedule(std::optional<ForcedSchedule> forced);

// How the calling thread's last scheduled search ran: its arm, the store
// positions searched on the calling thread (in walk order), and those handed
// to the pool.
struct ScheduleTrace {
  ScheduleArm arm = ScheduleArm::Sequential;
  std::vector<size_t> on_caller;
  std::vector<size_t> on_pool;
};
ScheduleTrace test_last_schedule();

}  // namespace kest::exec
