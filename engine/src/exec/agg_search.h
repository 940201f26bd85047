#pragma once

// The aggregation pass: one walk over each segment's matches collects the top
// k hits by score and feeds every matching live document to one collector per
// aggregation; the per-segment results then merge, aggregation by
// aggregation, in store order.
//
// With k = 0 and a query matching everything, no scorer is built: collectors
// take a whole segment (collect_range) or its live set (collect_live) at once,
// which lets them use whole-column shortcuts; with k = 0 no score is computed.
// The pass never tells a scorer a minimum competitive score, so every match
// reaches every collector and the total is exact.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agg/aggregator.h"
#include "agg/expression.h"
#include "core/result.h"
#include "exec/hit_ref.h"
#include "query/parser/scoring_expression.h"
#include "search/searcher.h"
#include "search/segment_store.h"

namespace kest::exec {

// Matches collected before the collectors take them as one run.
inline constexpr size_t kAggDocRun = 512;

// A request's aggregations bound once over a store, shared read-only by the
// segment tasks of whichever path walks the matches.
class BoundAggs {
 public:
  // The first binding error, in request order.
  static Result<BoundAggs> bind(const agg::AggregationList& aggs, search::Searcher& searcher);

  // Every aggregation's per-segment results (outer: segments in store order)
  // merged and rendered by name in request order. Errors: merging.
  Result<json::Object> merge(std::vector<std::vector<agg::AggregationResult>> segments) const;

  const std::vector<std::unique_ptr<agg::AggregatorFactory>>& factories() const {
    return factories_;
  }

 private:
  const agg::AggregationList* aggs_ = nullptr;
  std::vector<std::unique_ptr<agg::AggregatorFactory>> factories_;
};

// One segment's collectors, fed its matching live documents one at a time by
// any walk and handing them over in runs. Without aggregations, add() does
// nothing and finish() answers no results.
class SegmentAggs {
 public:
  // Errors: a collector that cannot be created (damage).
  static Result<SegmentAggs> open(const BoundAggs* aggs, const search::StoreSegment& segment);

  bool active() const noexcept { return !collectors_.empty(); }
  void add(DocId d) {
    if (collectors_.empty()) return;
    run_.push_back(d);
    if (run_.size() == kAggDocRun) flush();
  }
  // A whole segment, or its live set, at once: no walk.
  void add_range(DocId first, DocId end) {
    for (auto& c : collectors_) c->collect_range(first, end);
  }
  void add_live(std::span<const uint64_t> words) {
    for (auto& c : collectors_) c->collect_live(words);
  }
  // One result per aggregation. Errors: damage met while collecting.
  Result<std::vector<agg::AggregationResult>> finish();

 private:
  void flush();
  std::vector<std::unique_ptr<agg::Aggregator>> collectors_;
  std::vector<DocId> run_;
};

// The hits and total of the pass, and every aggregation's rendered result by
// name in request order.
struct AggSearchResults {
  ScoringResults scored;
  json::Object aggregations;
};

// Binds every aggregation (first error wins, before the query is bound), then
// the query with scores; searches every segment; merges. Hits are the best k
// by score (ties by segment, then document), the first from skipped.
// Errors: binding, a segment's supplier, scorer or collector (damage met
// while collecting), merging.
Result<AggSearchResults> search_with_aggs(search::Searcher& searcher,
                                          const query::ScoringExpression& tree,
                                          const agg::AggregationList& aggs, uint64_t k,
                                          uint64_t from);

// The aggregations over a given list of hits instead of every match (a rank
// fusion's reshaped list): each segment's listed documents go to that
// segment's collectors once each, in ascending order as every collector is
// fed, and the segments' results merge in store order. Every aggregation has
// an entry, for an empty list too. Errors: binding (before anything is
// collected), a collector (damage), merging.
Result<json::Object> aggregate_hits(search::Searcher& searcher, const agg::AggregationList& aggs,
                                    std::span<const HitRef> hits);

}  // namespace kest::exec
