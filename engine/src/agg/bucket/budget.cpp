/*
 * Keeps a process-wide override of the per-request bucket limit, and implements the budget's
 * atomic charge and its check that charges nothing.
 */
#include "agg/bucket/budget.h"

#include <string>

namespace kest::agg::bucket {

namespace {
std::atomic<uint64_t> g_limit_override{0};
}  // namespace

uint64_t request_bucket_limit() noexcept {
  const uint64_t v = g_limit_override.load(std::memory_order_relaxed);
  return v == 0 ? kMaxRequestBuckets : v;
}

void set_request_bucket_limit(uint64_t limit) noexcept {
  g_limit_override.store(limit, std::memory_order_relaxed);
}

Result<void> BucketBudget::charge(uint64_t n, std::string_view label) {
  uint64_t before = used_.load(std::memory_order_relaxed);
  uint64_t total = 0;
  // When another thread charged in between, compare_exchange_weak reloads before and the total is
  // recomputed, so concurrent charges are never lost.
  do {
    // Saturating: once past the limit the exact total no longer matters.
    total = before > UINT64_MAX - n ? UINT64_MAX : before + n;
  } while (!used_.compare_exchange_weak(before, total, std::memory_order_relaxed));
  if (total <= limit_) return ok();
  return KestError::invalid_query(std::string(label) + " would bring the request to " +
                                  (total == UINT64_MAX ? std::string("more than 2^64")
                                                       : std::to_string(total)) +
                                  " buckets, more than the limit of " + std::to_string(limit_) +
                                  "; lower size or narrow the aggregation");
}

bool BucketBudget::would_exceed(uint64_t n) const noexcept {
  const uint64_t before = used();
  // Tested as n > limit_ - before so that nothing overflows; with limit 100 and 95 used, n = 6
  // exceeds. The first test keeps limit_ - before from wrapping once used is already past the
  // limit.
  return before > limit_ || n > limit_ - before;
}

}  // namespace kest::agg::bucket
