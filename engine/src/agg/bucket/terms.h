#pragma once

// The terms aggregation: one bucket per distinct value of a keyword,
// integer, float or boolean column, most documents first.
//
// Per segment the factory picks a collector from the column's encoding, the
// presence of sub-aggregations and whether it stands at the top of the
// request: top-level collectors count into arrays indexed by keyword ordinal
// or by value minus the column's stored minimum (a dense span of at most
// kMaxDenseCounts values); everything else counts in hash maps that grow only
// with the values seen, so one collector per parent bucket stays small.
// Per-segment results are never cut; the merge sums counts by key, orders
// the buckets (bucket_order.h), keeps the first `size` and only then merges
// their sub-aggregations, charging what it keeps to the request's budget.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/sub_agg.h"

namespace kest::agg::bucket {

class TermsAggFactory final : public AggregatorFactory {
 public:
  TermsAggFactory(std::string field, uint64_t size, SubFactories subs,
                  std::shared_ptr<BucketBudget> budget);

  // Errors: IndexCorrupted for a damaged column.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Errors: a sub-aggregation's merge; the budget's InvalidQuery.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;
  // Without sub-aggregations of its own, one collector counts every parent
  // bucket of the segment in per-bucket rows; with them, one full collector
  // per parent bucket.
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self,
      const segment::SegmentReader& segment) const override;
  void mark_sub_aggregation() override { top_level_ = false; }
  // The number of segments the search reads. A top-level collector of the
  // only segment gives the final buckets, so it keeps just the first `size`
  // instead of all (a column with a million distinct values would build a
  // million buckets to drop).
  void set_store_segments(size_t n) noexcept { store_segments_ = n; }

 private:
  // Keeps the first `size` of buckets already merged and ordered, charges
  // them and merges each one's sub-results.
  Result<AggregationResult> cut_and_merge_subs(std::vector<Bucket> buckets) const;

  std::string field_;
  uint64_t size_;
  SubFactories subs_;
  std::shared_ptr<BucketBudget> budget_;
  bool top_level_ = true;
  size_t store_segments_ = 0;  // unknown
};

}  // namespace kest::agg::bucket
