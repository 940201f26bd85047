/*
 * Implements what the single-bucket aggregations share. open creates one child collector per
 * sub-factory for a segment, and add (in the header) holds documents back in a run that flush
 * hands to every child. finish sends the last run before finishing the children in declared order,
 * and finish_single_bucket wraps their results into a one-bucket result. merge_single_bucket sums
 * the per-segment counts and groups the sub-results by name before merging them.
 */
#include "agg/bucket/filter_bucket.h"

#include <map>

#include "core/check.h"

namespace kest::agg::bucket {

Result<ChildCollectors> ChildCollectors::open(const SubFactories& subs,
                                              const segment::SegmentReader& segment) {
  ChildCollectors out;
  out.names_.reserve(subs.size());
  out.collectors_.reserve(subs.size());
  for (const auto& [name, factory] : subs) {
    // A child that cannot be created aborts the whole open, and the children already made are
    // destroyed along with out.
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<Aggregator> c, factory->create_collector(segment));
    KEST_CHECK(c != nullptr);
    out.names_.push_back(name);
    out.collectors_.push_back(std::move(c));
  }
  // Only the run is reserved when a child exists; add returns early without children, so with none
  // the run never grows.
  if (!out.collectors_.empty()) out.run_.reserve(kChildDocRun);
  return out;
}

void ChildCollectors::flush() {
  if (run_.empty()) return;
  // Every child receives the same run, so each sees the bucket's documents in the same ascending
  // order.
  for (auto& c : collectors_) c->collect_docs(run_);
  run_.clear();
}

Result<std::vector<std::pair<std::string, AggregationResult>>> ChildCollectors::finish() {
  // The last partial run must go out first, or up to 511 held-back documents would be missing from
  // the children's results.
  flush();
  std::vector<std::pair<std::string, AggregationResult>> out;
  out.reserve(collectors_.size());
  for (size_t i = 0; i < collectors_.size(); ++i) {
    KEST_ASSIGN_OR_RETURN(AggregationResult r, collectors_[i]->finish());
    out.emplace_back(names_[i], std::move(r));
  }
  return out;
}

Result<AggregationResult> finish_single_bucket(std::string key, uint64_t count,
                                               ChildCollectors& children) {
  Bucket bucket;
  bucket.key = std::move(key);
  bucket.doc_count = count;
  KEST_ASSIGN_OR_RETURN(bucket.subs, children.finish());
  BucketResult out;
  out.buckets.push_back(std::move(bucket));
  return AggregationResult{std::move(out)};
}

Result<AggregationResult> merge_single_bucket(std::string key, const SubFactories& subs,
                                              std::vector<AggregationResult> results,
                                              BucketBudget& budget, std::string_view label) {
  uint64_t total = 0;
  std::map<std::string, std::vector<AggregationResult>> gathered;
  for (AggregationResult& r : results) {
    BucketResult* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    for (Bucket& b : buckets->buckets) {
      total += b.doc_count;
      // Sub-results are moved out of the inputs and grouped by child name across all segments.
      for (auto& [name, sub] : b.subs) gathered[name].push_back(std::move(sub));
    }
  }
  // Exactly one bucket is charged whatever the number of inputs; if no input was a BucketResult,
  // this still yields one bucket with count 0.
  KEST_TRY(budget.charge(1, label));
  Bucket bucket;
  bucket.key = std::move(key);
  bucket.doc_count = total;
  KEST_ASSIGN_OR_RETURN(bucket.subs, merge_sub_aggs_by_name(subs, std::move(gathered)));
  BucketResult out;
  out.buckets.push_back(std::move(bucket));
  return AggregationResult{std::move(out)};
}

}  // namespace kest::agg::bucket
