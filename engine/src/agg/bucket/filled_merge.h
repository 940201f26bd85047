#pragma once

// The merge of rule-keyed bucket results (histograms, date histograms): sum
// the per-segment buckets by key index, then keep the sums that reach
// min_doc_count or, for min_doc_count 0, fill every key index between the
// smallest and the largest with its sum or 0. Filling is bounded: a merge
// returns at most kMaxFilledBuckets buckets, and every merge charges what
// it returns to the request's bucket budget, so a histogram under a
// thousand parent buckets is bounded as a whole too.
//
//   IndexSums sums;
//   sum_buckets(results, sums, [&](const Bucket& b) { return b.key_index; });
//   KEST_ASSIGN_OR_RETURN(auto pairs, select_buckets(sums, min_doc_count, label, budget));
//   return rule_buckets(pairs, rule);

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "agg/bucket/budget.h"
#include "agg/bucket/counts.h"
#include "agg/result.h"
#include "core/result.h"

namespace kest::agg::bucket {

// The most buckets one merge may return with min_doc_count 0.
inline constexpr uint64_t kMaxFilledBuckets = 65536;

// Summed doc counts per key index: (key index, sum) pairs, strictly
// ascending. A flat list rather than a tree: one segment's buckets arrive in
// order already, so the common merge is a copy.
using IndexSums = std::vector<KeyCount>;

// Sorts sums by key index and adds up the entries of equal keys.
void combine_sums(IndexSums& sums);

// Adds every bucket of the bucket results to sums under index_of(bucket)
// (a std::optional<int64_t>; none skips the bucket). Results of other
// kinds are ignored; the results are consumed (their sub-results dropped).
// Sums saturate at 2^64 - 1.
template <typename IndexOf>
void sum_buckets(std::vector<AggregationResult>& results, IndexSums& sums, IndexOf&& index_of) {
  bool ascending = true;
  for (AggregationResult& r : results) {
    const auto* buckets = std::get_if<BucketResult>(&r.result);
    if (buckets == nullptr) continue;
    for (const Bucket& b : buckets->buckets) {
      const std::optional<int64_t> k = index_of(b);
      if (!k) continue;
      if (!sums.empty() && *k <= sums.back().first) ascending = false;
      sums.emplace_back(*k, b.doc_count);
    }
  }
  results.clear();
  if (!ascending) combine_sums(sums);
}
// The (key index, count) pairs a merge returns, ascending: with
// min_doc_count >= 1 the sums reaching it; with 0 every key index from the
// smallest to the largest of sums (none when sums is empty). Charges their
// number to budget (when given) under label, e.g. "histogram on 'price'".
// Errors: InvalidQuery "{label} would return {n} buckets with min_doc_count
// 0, more than the limit of 65536; raise min_doc_count or widen the
// interval" ({n} "more than usize" when it does not fit 64 bits); the
// budget's error.
Result<std::vector<KeyCount>> select_buckets(const IndexSums& sums, uint64_t min_doc_count,
                                             std::string_view label, BucketBudget* budget);

}  // namespace kest::agg::bucket
