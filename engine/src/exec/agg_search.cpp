#include "exec/agg_search.h"

#include <memory>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bind.h"
#include "core/check.h"
#include "deletion/live_docs.h"
#include "exec/plain_search.h"
#include "exec/scheduler.h"
#include "query/bind/bind.h"
#include "segment/segment_reader.h"

namespace kest::search {

namespace {

using Factories = std::vector<std::unique_ptr<agg::AggregatorFactory>>;

struct AggSegment {
  SegmentTopDocs top;
  std::vector<agg::AggregationResult> results;
};

struct AggContext {
  uint64_t k = 0;
  const query::BoundQuery& query;
  const Factories& factories;
};

// Feeds the collectors the scorer's live matches in runs; offers them to the
// heap when hits are wanted. Answers the count.
uint64_t walk_matches(Scorer& scorer, const StoreSegment& segment, const AggContext& context,
                      TopDocsCollector& heap,
                      std::vector<std::unique_ptr<agg::Aggregator>>& collectors) {
  const deletion::LiveDocs* live = segment.reader->live_docs();
  std::vector<DocId> run;
  run.reserve(kAggDocRun);
  const auto flush = [&] {
    for (auto& c : collectors) c->collect_docs(run);
    run.clear();
  };
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    if (context.k > 0) heap.offer(d, segment.id, scorer.score());
    run.push_back(d);
    if (run.size() == kAggDocRun) flush();
    ++count;
  }
  if (!run.empty()) flush();
  return count;
}

Result<SegmentResult<AggSegment>> search_segment_aggs(const StoreSegment& segment,
                                                      const AggContext& context,
                                                      Prepared prepared) {
  SegmentResult<AggSegment> out{
      AggSegment{SegmentTopDocs{TopDocsCollector(context.k, segment.doc_count)}, {}}, 0};
  std::vector<std::unique_ptr<agg::Aggregator>> collectors;
  collectors.reserve(context.factories.size());
  for (const auto& factory : context.factories) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<agg::Aggregator> c,
                          factory->create_collector(*segment.reader));
    KEST_CHECK(c != nullptr);
    collectors.push_back(std::move(c));
  }
  if (context.k == 0 && context.query.is_match_all()) {
    // A supplier the walk arm prepared is dropped unused.
    if (const deletion::LiveDocs* live = segment.reader->live_docs()) {
      for (auto& c : collectors) c->collect_live(live->words());
      out.count = live->live_count();
    } else {
      for (auto& c : collectors) c->collect_range(0, segment.doc_count);
      out.count = segment.doc_count;
    }
  } else {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer,
                          segment_scorer(segment, context.query, std::move(prepared)));
    if (scorer) {
      out.count = walk_matches(*scorer, segment, context, out.collector.top.heap, collectors);
    }
  }
  out.collector.results.reserve(collectors.size());
  for (auto& c : collectors) {
    KEST_ASSIGN_OR_RETURN(agg::AggregationResult r, c->finish());
    out.collector.results.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<AggSearchResults> search_with_aggs(Searcher& searcher, const query::ScoringExpression& tree,
                                        const agg::AggregationList& aggs, uint64_t k,
                                        uint64_t from) {
  Factories factories;
  factories.reserve(aggs.size());
  for (const auto& [name, expr] : aggs) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<agg::AggregatorFactory> f,
                          agg::bind_aggregation(expr, searcher));
    factories.push_back(std::move(f));
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query::bind_query(tree, searcher, query::Scoring::Scores));
  KEST_CHECK(bound != nullptr);
  const AggContext context{k, *bound, factories};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<AggSegment>> segments,
      fan_out_as<AggSegment>(searcher, *bound, [&](const StoreSegment& s, Prepared prepared) {
        return search_segment_aggs(s, context, std::move(prepared));
      }));
  std::vector<std::vector<agg::AggregationResult>> per_agg(factories.size());
  std::vector<SegmentResult<SegmentTopDocs>> tops;
  tops.reserve(segments.size());
  for (SegmentResult<AggSegment>& s : segments) {
    for (size_t i = 0; i < per_agg.size(); ++i) {
      per_agg[i].push_back(std::move(s.collector.results[i]));
    }
    tops.push_back({std::move(s.collector.top), s.count});
  }
  ScoringResults out = merge_top_docs(std::move(tops), k, from);
  json::Object rendered;
  for (size_t i = 0; i < factories.size(); ++i) {
    KEST_ASSIGN_OR_RETURN(agg::AggregationResult merged,
                          factories[i]->merge_results(std::move(per_agg[i])));
    rendered[aggs[i].first] = merged.to_json();
  }
  out.lower_bound = false;
  return AggSearchResults{std::move(out), std::move(rendered)};
}

}  // namespace kest::search
