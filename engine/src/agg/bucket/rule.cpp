/*
 * Wraps a bucket list into an aggregation result for rule-keyed collectors and merges.
 */
#include "agg/bucket/rule.h"

#include <utility>

namespace kest::agg::bucket {

AggregationResult bucket_result(std::vector<Bucket> buckets) {
  AggregationResult out;
  out.result = BucketResult{std::move(buckets)};
  return out;
}

}  // namespace kest::agg::bucket
