/*
 * Merges histogram-style sums: combine_sums sorts per-segment (key index, sum) pairs and folds
 * equal keys with saturation. select_buckets then filters them by min_doc_count or fills every gap
 * with zero, charging the bucket count to the budget before building anything.
 */
#include "agg/bucket/filled_merge.h"

#include <algorithm>
#include <string>

namespace kest::agg::bucket {

namespace {

KestError too_many(std::string_view label, const std::string& count) {
  return KestError::invalid_query(std::string(label) + " would return " + count +
                                  " buckets with min_doc_count 0, more than the limit of " +
                                  std::to_string(kMaxFilledBuckets) +
                                  "; raise min_doc_count or widen the interval");
}

Result<void> charge(BucketBudget* budget, uint64_t n, std::string_view label) {
  if (budget == nullptr || n == 0) return ok();
  return budget->charge(n, label);
}

}  // namespace

void combine_sums(IndexSums& sums) {
  std::sort(sums.begin(), sums.end(),
            [](const KeyCount& a, const KeyCount& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < sums.size(); ++i) {
    // After the sort, equal keys are adjacent, so each is folded into the last kept entry and the
    // list compacts in place.
    if (out > 0 && sums[out - 1].first == sums[i].first) {
      uint64_t& sum = sums[out - 1].second;
      sum = sums[i].second > UINT64_MAX - sum ? UINT64_MAX : sum + sums[i].second;
    } else {
      sums[out++] = sums[i];
    }
  }
  sums.resize(out);
}

Result<std::vector<KeyCount>> select_buckets(const IndexSums& sums, uint64_t min_doc_count,
                                             std::string_view label, BucketBudget* budget) {
  std::vector<KeyCount> out;
  if (min_doc_count > 0) {
    uint64_t n = 0;
    // Counted first, so the charge equals the number of buckets returned.
    for (const auto& [k, sum] : sums) n += sum >= min_doc_count ? 1u : 0u;
    KEST_TRY(charge(budget, n, label));
    out.reserve(n);
    for (const auto& [k, sum] : sums) {
      if (sum >= min_doc_count) out.emplace_back(k, sum);
    }
    return out;
  }
  if (sums.empty()) return out;
  const int64_t lo = sums.begin()->first;
  const int64_t hi = sums.rbegin()->first;
  int64_t diff = 0;
  int64_t n = 0;
  // Keys INT64_MIN and INT64_MAX would overflow hi - lo + 1, so that span is refused here.
  if (__builtin_sub_overflow(hi, lo, &diff) || __builtin_add_overflow(diff, 1, &n)) {
    return too_many(label, "more than usize");
  }
  if (static_cast<uint64_t>(n) > kMaxFilledBuckets) return too_many(label, std::to_string(n));
  // Charged before the buckets exist: a refused merge allocates nothing.
  KEST_TRY(charge(budget, static_cast<uint64_t>(n), label));
  out.reserve(static_cast<size_t>(n));
  auto it = sums.begin();
  // Breaking at k == hi instead of looping while k <= hi keeps ++k from overflowing when hi is
  // INT64_MAX; sums {(2,5),(4,1)} yield (2,5),(3,0),(4,1).
  for (int64_t k = lo;; ++k) {
    uint64_t sum = 0;
    if (it != sums.end() && it->first == k) {
      sum = it->second;
      ++it;
    }
    out.emplace_back(k, sum);
    if (k == hi) break;
  }
  return out;
}

}  // namespace kest::agg::bucket
