/*
 * Runs a search that returns top hits together with aggregations, and aggregates a given hit list.
 * BoundAggs binds each named aggregation to a factory, all sharing one bucket budget. Per segment,
 * SegmentAggs opens one collector per factory, batches documents in run_, and finish flushes the
 * batch and returns one result per factory in factory order. BoundAggs::merge then combines the
 * results at each index across segments and renders them under the aggregation's name.
 * search_with_aggs fans the per-segment work out and merges hits and aggregations separately.
 */
#include "exec/agg_search.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bind/bind.h"
#include "core/check.h"
#include "deletion/live_docs.h"
#include "exec/plain_search.h"
#include "exec/scheduler.h"
#include "query/bind/bind.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::exec {

namespace {

// One segment's output: its top-docs heap and its aggregation results, in factory order.
struct AggSegment {
  SegmentTopDocs top;
  std::vector<agg::AggregationResult> results;
};

// Shared read-only by every segment task; k of 0 means no hits are wanted, only counts and
// aggregations.
struct AggContext {
  uint64_t k = 0;
  const query::BoundQuery& query;
  const BoundAggs& aggs;
  // The query matches every root-level document: its shape, taken once per
  // search.
  bool match_all = false;
};

// Feeds the collectors the scorer's live matches; offers them to the heap
// when hits are wanted. Answers the count.
uint64_t walk_matches(scoring::Scorer& scorer, const search::StoreSegment& segment,
                      const AggContext& context, scoring::TopDocsCollector& heap,
                      SegmentAggs& collectors) {
  // A null live set means the segment has no documents to exclude.
  const deletion::LiveDocs* live = segment.reader->live_docs();
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    // With k of 0 the heap is skipped, but every live match is still collected and counted.
    if (context.k > 0) heap.offer(d, segment.id, scorer.score());
    collectors.add(d);
    ++count;
  }
  return count;
}

Result<SegmentResult<AggSegment>> search_segment_aggs(const search::StoreSegment& segment,
                                                      const AggContext& context,
                                                      Prepared prepared) {
  SegmentResult<AggSegment> out{
      AggSegment{SegmentTopDocs{scoring::TopDocsCollector(context.k, segment.doc_count)}, {}}, 0};
  KEST_ASSIGN_OR_RETURN(SegmentAggs collectors, SegmentAggs::open(&context.aggs, segment));
  // Shortcut: with no hits wanted and a query matching every root-level document, the live words
  // or the full range go straight to the collectors without a scorer. Example: doc_count 1000 and
  // no live set gives add_range(0, 1000) and count 1000.
  if (context.k == 0 && context.match_all) {
    // A supplier the walk arm prepared is dropped unused.
    if (const deletion::LiveDocs* live = segment.reader->live_docs()) {
      collectors.add_live(live->words());
      out.count = live->live_count();
    } else {
      collectors.add_range(0, segment.doc_count);
      out.count = segment.doc_count;
    }
  } else {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer,
                          segment_scorer(segment, context.query, std::move(prepared)));
    // A null scorer leaves the count at 0, but finish still runs so this segment gives one result
    // per factory, which merge requires.
    if (scorer) {
      out.count = walk_matches(*scorer, segment, context, out.collector.top.heap, collectors);
    }
  }
  KEST_ASSIGN_OR_RETURN(out.collector.results, collectors.finish());
  return out;
}

}  // namespace

Result<BoundAggs> BoundAggs::bind(const agg::AggregationList& aggs, search::Searcher& searcher) {
  BoundAggs out;
  out.aggs_ = &aggs;
  out.factories_.reserve(aggs.size());
  // A single budget is handed to every factory, so the bucket limit covers the whole request
  // rather than each aggregation alone.
  const auto budget = std::make_shared<agg::bucket::BucketBudget>(agg::bucket::request_bucket_limit());
  for (const auto& [name, expr] : aggs) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<agg::AggregatorFactory> f,
                          agg::bind_aggregation(expr, searcher, budget));
    out.factories_.push_back(std::move(f));
  }
  return out;
}

Result<json::Object> BoundAggs::merge(
    std::vector<std::vector<agg::AggregationResult>> segments) const {
  json::Object rendered;
  for (size_t i = 0; i < factories_.size(); ++i) {
    std::vector<agg::AggregationResult> parts;
    parts.reserve(segments.size());
    for (auto& s : segments) {
      // Each segment must give exactly one result per factory, in the same order, or the index i
      // would pair wrong results.
      KEST_CHECK(s.size() == factories_.size());
      parts.push_back(std::move(s[i]));
    }
    KEST_ASSIGN_OR_RETURN(agg::AggregationResult merged,
                          factories_[i]->merge_results(std::move(parts)));
    rendered[(*aggs_)[i].first] = merged.to_json();
  }
  return rendered;
}

Result<SegmentAggs> SegmentAggs::open(const BoundAggs* aggs, const search::StoreSegment& segment) {
  SegmentAggs out;
  // Without aggregations no collectors open, and finish returns an empty list.
  if (aggs == nullptr) return out;
  out.collectors_.reserve(aggs->factories().size());
  for (const auto& factory : aggs->factories()) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<agg::Aggregator> c,
                          factory->create_collector(*segment.reader));
    KEST_CHECK(c != nullptr);
    out.collectors_.push_back(std::move(c));
  }
  // Sized once so the batch does not reallocate while it fills up to kAggDocRun.
  out.run_.reserve(kAggDocRun);
  return out;
}

void SegmentAggs::flush() {
  for (auto& c : collectors_) c->collect_docs(run_);
  run_.clear();
}

Result<std::vector<agg::AggregationResult>> SegmentAggs::finish() {
  // Passes any documents still batched before the collectors finish; skipping it would drop them.
  if (!run_.empty()) flush();
  std::vector<agg::AggregationResult> out;
  out.reserve(collectors_.size());
  for (auto& c : collectors_) {
    KEST_ASSIGN_OR_RETURN(agg::AggregationResult r, c->finish());
    out.push_back(std::move(r));
  }
  return out;
}

Result<AggSearchResults> search_with_aggs(search::Searcher& searcher,
                                          const query::ScoringExpression& tree,
                                          const agg::AggregationList& aggs, uint64_t k,
                                          uint64_t from) {
  KEST_ASSIGN_OR_RETURN(BoundAggs bound_aggs, BoundAggs::bind(aggs, searcher));
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query::bind_query(tree, bind_context, query::Scoring::Scores));
  KEST_CHECK(bound != nullptr);
  const query::QueryShape shape = bound->shape();
  const AggContext context{k, *bound, bound_aggs, shape.kind == query::ShapeKind::MatchAll};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<AggSegment>> segments,
      fan_out_as<AggSegment>(searcher, *bound,
                             [&](const search::StoreSegment& s, Prepared prepared) {
                               return search_segment_aggs(s, context, std::move(prepared));
                             },
                             &shape));
  // Returns any error that binding recorded for scoring during the fan-out.
  KEST_TRY(bind_context.score_outcome());
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  per_segment.reserve(segments.size());
  std::vector<SegmentResult<SegmentTopDocs>> tops;
  tops.reserve(segments.size());
  // Splits each segment's output into two lists filled in the same segment order.
  for (SegmentResult<AggSegment>& s : segments) {
    per_segment.push_back(std::move(s.collector.results));
    tops.push_back({std::move(s.collector.top), s.count});
  }
  KEST_ASSIGN_OR_RETURN(ScoringResults out, merge_top_docs(std::move(tops), k, from));
  KEST_ASSIGN_OR_RETURN(json::Object rendered, bound_aggs.merge(std::move(per_segment)));
  // Every match in every segment was counted, so the total is exact.
  out.lower_bound = false;
  return AggSearchResults{std::move(out), std::move(rendered)};
}

Result<json::Object> aggregate_hits(search::Searcher& searcher, const agg::AggregationList& aggs,
                                    std::span<const HitRef> hits) {
  KEST_ASSIGN_OR_RETURN(BoundAggs bound, BoundAggs::bind(aggs, searcher));
  // Groups the hits by segment; the ordered map keeps segment ids sorted.
  std::map<SegmentId, std::vector<DocId>> listed;
  for (const HitRef& hit : hits) listed[hit.segment].push_back(hit.doc);
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  // Only segments of the store are visited, so hits naming any other segment are never aggregated.
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    const auto it = listed.find(segment.id);
    if (it == listed.end()) continue;
    std::vector<DocId>& docs = it->second;
    // Sorting and removing duplicates gives the collectors ascending documents and counts a hit
    // listed twice only once.
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    KEST_ASSIGN_OR_RETURN(SegmentAggs collectors, SegmentAggs::open(&bound, segment));
    for (DocId d : docs) collectors.add(d);
    KEST_ASSIGN_OR_RETURN(std::vector<agg::AggregationResult> results, collectors.finish());
    per_segment.push_back(std::move(results));
  }
  return bound.merge(std::move(per_segment));
}

}  // namespace kest::exec
