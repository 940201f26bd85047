#pragma once

// The plain top-k search by score: bind once, then per segment the execution
// the planner chooses (a bulk path, else the scorer loop over live
// documents); all segments of one search share a minimum competitive score
// that only rises.
// The per-segment heaps are merged on the calling thread, ordered by score
// (NaN after every number; ties by segment id, then document number), and
// paged.

#include <atomic>
#include <cstdint>

#include "core/result.h"
#include "query/query.h"
#include "exec/hit_ref.h"
#include "exec/scheduler.h"
#include "exec/search_expression.h"
#include "search/searcher.h"
#include "scoring/top_docs_collector.h"

namespace kest::exec {

// size + from, saturating at the largest 64-bit value: no page can hold more
// hits than a segment has documents, so saturation changes nothing.
constexpr uint64_t page_end(uint64_t size, uint64_t from) noexcept {
  return size > UINT64_MAX - from ? UINT64_MAX : size + from;
}

// The best k-th score found so far by any segment of one search. Read once
// when a segment starts and raised by compare-and-swap, never lowered; it
// only lets later scorers skip documents, so relaxed ordering is enough.
class SharedMinScore {
 public:
  float load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void raise(float m) noexcept {
    float current = load();
    while (m > current &&
           !value_.compare_exchange_weak(current, m, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<float> value_{0.0f};
};

// How far a search may trade the exactness of its total for speed.
struct CountPolicy {
  // A segment counts more than this many documents before its scorer is
  // told any minimum competitive score, so totals up to this many stay
  // exact and are reported as exact. When above 0,
  // bulk scoring counts every match (its pruning paths would count only
  // what they offer). UINT64_MAX never prunes.
  uint64_t exact_up_to = 0;

  // Exact for "track_total_hits": true; up to n for a count n; otherwise
  // (absent, false) free to prune.
  static CountPolicy from(const TrackTotalHits& track);
};

// Whether searches try the queries' bulk paths before the scorer loop
// (default true). Process-wide; tests turn it off to compare both paths.
void set_bulk_scoring(bool enabled) noexcept;
bool bulk_scoring() noexcept;

// One segment's top hits and whether its count may be a lower bound.
struct SegmentTopDocs {
  scoring::TopDocsCollector heap;
  bool lower_bound = false;
};

// What the plain path's segment tasks share read-only (but for the minimum).
struct PlainContext {
  uint64_t k = 0;
  const query::BoundQuery& query;
  SharedMinScore& shared_min;
  CountPolicy policy;
  // query.shape(), taken once for every segment; asked per segment when null.
  const query::QueryShape* shape = nullptr;
};

// Binds the query with scores and searches every segment for its k best hits;
// skips the first from of them. Errors: the binding's, then the first
// segment's.
Result<ScoringResults> search_query(search::Searcher& searcher, const query::Query& query,
                                    uint64_t k, uint64_t from, CountPolicy policy = {});

// The plain path's segment task.
Result<SegmentResult<SegmentTopDocs>> search_query_segment(const search::StoreSegment& segment,
                                                           const PlainContext& context,
                                                           Prepared prepared);

// Fills heap from one segment and answers the documents counted: bulk scoring
// first (a prepared supplier's, then the execution planned for the segment,
// query/bind/segment_plan.h), else the scorer loop over the live documents
// the scorer yields; with k = 0 the loop counts a window at a time through
// the scorer's window fill. When the policy wants exact totals the bulk
// paths are told to count every match (TopDocsCollector::counts_all).
Result<uint64_t> search_segment(const search::StoreSegment& segment, const PlainContext& context,
                                SegmentTopDocs& out, Prepared prepared);

// The merged, ordered and paged hits of per-segment heaps, in store order.
// Fails when a hit among the best k scored NaN or an infinity.
Result<ScoringResults> merge_top_docs(std::vector<SegmentResult<SegmentTopDocs>> segments,
                                      uint64_t k, uint64_t from);

}  // namespace kest::exec
