#pragma once

// What the single-bucket aggregations (filter, nested, reverse_nested)
// share: the child collectors that the parent feeds directly, in runs, and
// the merge of one-bucket results. The parent decides which documents reach
// its bucket; the children see exactly those, in the order given.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/result.h"
#include "agg/sub_agg.h"
#include "core/result.h"
#include "segment/segment_reader.h"

namespace kest::agg::bucket {

// Documents held back before the children take them as one run.
inline constexpr size_t kChildDocRun = 512;

// One collector per sub-aggregation for one segment.
class ChildCollectors {
 public:
  // No child.
  ChildCollectors() = default;
  // Errors: a child that cannot be created.
  static Result<ChildCollectors> open(const SubFactories& subs,
                                      const segment::SegmentReader& segment);

  bool empty() const noexcept { return collectors_.empty(); }
  // A document of the bucket; documents must come in ascending order.
  void add(DocId d) {
    if (collectors_.empty()) return;
    run_.push_back(d);
    if (run_.size() == kChildDocRun) flush();
  }
  // Hands the held-back run over.
  void flush();
  // Finishes every child: the named results in declared order. Errors: a
  // child's.
  Result<std::vector<std::pair<std::string, AggregationResult>>> finish();

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Aggregator>> collectors_;
  std::vector<DocId> run_;
};

// A one-bucket result: key, count and the children's results.
Result<AggregationResult> finish_single_bucket(std::string key, uint64_t count,
                                               ChildCollectors& children);

// Merges one-bucket per-segment results: counts summed, each sub-result
// merged by name over subs; results of another shape are ignored. The merged
// bucket is charged to the budget under `label`. Errors: a sub-merge's, the
// budget's.
Result<AggregationResult> merge_single_bucket(std::string key, const SubFactories& subs,
                                              std::vector<AggregationResult> results,
                                              BucketBudget& budget, std::string_view label);

}  // namespace kest::agg::bucket
