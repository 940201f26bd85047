#include "exec/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>

#include "core/per_thread.h"
#include "core/worker_pool.h"

namespace kest::exec {

namespace {

// The walk's prediction multiplies a duration by a cost; 128 bits hold any
// such product.
__extension__ using Uint128 = unsigned __int128;

// The calling thread's forced schedule (tests) and its last search's trace.
struct ThreadSchedule {
  std::optional<ForcedSchedule> forced;
  ScheduleTrace trace;
};
PerThread<ThreadSchedule> g_thread_schedule;

ScheduleTrace& thread_trace() { return g_thread_schedule.get().trace; }

uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

Result<void> run_on_caller(size_t count, const SegmentJob& job) {
  for (size_t i = 0; i < count; ++i) {
    thread_trace().on_caller.push_back(i);
    KEST_TRY(job(i, Prepared::not_prepared()));
  }
  return ok();
}

// Runs the (position, prepared) pairs on the pool, this thread taking part;
// with no worker free they all run here. The first error recorded wins; once
// one is recorded no further task starts its segment.
Result<void> run_on_pool(std::vector<std::pair<size_t, Prepared>> work, const SegmentJob& job) {
  for (const auto& w : work) thread_trace().on_pool.push_back(w.first);
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<KestError> first_error;
  pool::parallel_for(work.size(), [&](size_t t) {
    if (failed.load(std::memory_order_acquire)) return;
    Result<void> r = job(work[t].first, std::move(work[t].second));
    if (r.has_value()) return;
    std::lock_guard<std::mutex> lock(error_mu);
    if (!first_error) first_error.emplace(std::move(r).error());
    failed.store(true, std::memory_order_release);
  });
  if (first_error) return std::move(*first_error);
  return ok();
}

Result<void> run_walk(std::span<const search::StoreSegment> segments,
                      const query::BoundQuery& query, const SegmentJob& job,
                      const std::optional<ForcedSchedule>& forced) {
  std::vector<size_t> order(segments.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return segments[a].doc_count < segments[b].doc_count;
  });
  WalkTiming timing;
  for (size_t w = 0; w < order.size(); ++w) {
    const size_t position = order[w];
    const auto build_start = std::chrono::steady_clock::now();
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                          query.scorer_supplier(*segments[position].reader));
    const uint64_t build_nanos = nanos_since(build_start);
    const uint64_t cost = supplier ? supplier->cost() : 0;
    const bool last = w + 1 == order.size();
    const bool hand_over = forced ? forced->handover_at == w : escalate(build_nanos, cost, timing);
    if (!last && hand_over) {
      std::vector<std::pair<size_t, Prepared>> work;
      work.reserve(order.size() - w);
      work.emplace_back(position, Prepared::with(std::move(supplier)));
      for (size_t rest = w + 1; rest < order.size(); ++rest) {
        work.emplace_back(order[rest], Prepared::not_prepared());
      }
      return run_on_pool(std::move(work), job);
    }
    thread_trace().on_caller.push_back(position);
    const auto search_start = std::chrono::steady_clock::now();
    KEST_TRY(job(position, Prepared::with(std::move(supplier))));
    if (cost != 0) {
      timing.previous_search_nanos = nanos_since(search_start);
      timing.previous_cost = cost;
    }
    timing.previous_build_nanos = build_nanos;
  }
  return ok();
}

}  // namespace

ScheduleArm choose_arm(std::optional<uint64_t> cost_hint, std::span<const uint32_t> doc_counts) {
  if (doc_counts.size() <= 1) return ScheduleArm::Sequential;
  if (cost_hint && *cost_hint < kCheapSearchCost) return ScheduleArm::Sequential;
  uint64_t total = 0;
  uint32_t smallest = doc_counts[0];
  for (uint32_t c : doc_counts) {
    total += c;
    smallest = std::min(smallest, c);
  }
  // 65,536 segments of 2^32 documents stay far below 2^64: no overflow.
  if (total < kBalancedSizeRatio * uint64_t{smallest}) return ScheduleArm::AllParallel;
  return ScheduleArm::Walk;
}

bool escalate(uint64_t build_nanos, uint64_t cost, const WalkTiming& timing) {
  if (build_nanos >= kSlowStepNanos && timing.previous_build_nanos &&
      *timing.previous_build_nanos >= kSlowStepNanos) {
    return true;
  }
  if (cost > kWalkCostLimit) return true;
  if (timing.previous_search_nanos && timing.previous_cost != 0) {
    const Uint128 predicted =
        static_cast<Uint128>(*timing.previous_search_nanos) * cost / timing.previous_cost;
    if (predicted >= kSlowStepNanos) return true;
  }
  return false;
}

Result<std::unique_ptr<scoring::Scorer>> segment_scorer(const search::StoreSegment& segment,
                                               const query::BoundQuery& query, Prepared prepared) {
  std::unique_ptr<query::ScorerSupplier> supplier;
  if (prepared.prepared) {
    supplier = std::move(prepared.supplier);
  } else {
    KEST_ASSIGN_OR_RETURN(supplier, query.scorer_supplier(*segment.reader));
  }
  if (!supplier) return std::unique_ptr<scoring::Scorer>();
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  KEST_CHECK(scorer != nullptr);
  return scorer;
}

Result<void> schedule_segments(const search::Searcher& searcher, const query::BoundQuery& query,
                               const SegmentJob& job, const query::QueryShape* shape) {
  const std::span<const search::StoreSegment> segments = searcher.store().segments();
  const std::optional<ForcedSchedule> forced = g_thread_schedule.get().forced;
  ScheduleArm arm;
  if (forced) {
    arm = forced->arm;
  } else {
    std::vector<uint32_t> counts;
    counts.reserve(segments.size());
    for (const search::StoreSegment& s : segments) counts.push_back(s.doc_count);
    // The shape is built only where the choice reads its cost: one segment
    // is searched on this thread whatever the query.
    std::optional<uint64_t> cost;
    if (shape != nullptr) {
      cost = shape->cost;
    } else if (segments.size() > 1) {
      cost = query.shape().cost;
    }
    arm = choose_arm(cost, counts);
  }
  // Cleared, not replaced: the lists keep their room for the next search.
  thread_trace().arm = arm;
  thread_trace().on_caller.clear();
  thread_trace().on_pool.clear();
  // Counted while it searches, so that concurrent searches leave each other
  // the workers and the cores: with every worker taken, a search that would
  // go parallel runs on this thread instead of queueing for the pool. A
  // one-segment search never goes parallel and skips the shared counter.
  std::optional<pool::Busy> busy;
  if (segments.size() > 1) busy.emplace();
  switch (arm) {
    case ScheduleArm::Sequential: return run_on_caller(segments.size(), job);
    case ScheduleArm::AllParallel: {
      std::vector<std::pair<size_t, Prepared>> work;
      work.reserve(segments.size());
      for (size_t i = 0; i < segments.size(); ++i) work.emplace_back(i, Prepared::not_prepared());
      return run_on_pool(std::move(work), job);
    }
    case ScheduleArm::Walk: return run_walk(segments, query, job, forced);
  }
  return ok();
}

void test_force_schedule(std::optional<ForcedSchedule> forced) {
  g_thread_schedule.get().forced = forced;
}

ScheduleTrace test_last_schedule() { return thread_trace(); }

}  // namespace kest::exec
