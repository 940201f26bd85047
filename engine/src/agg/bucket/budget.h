#pragma once

// The request-wide bucket budget. Each bucket aggregation's size, interval
// and nesting are checked on their own, but nested buckets multiply: terms
// of size 10^9 under terms under terms would merge results whose product
// outgrows memory. Every merge charges the buckets it returns to the one
// budget of its request and fails once the request passes the limit.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace kest::agg::bucket {

// The most buckets the merges of one request may return together.
inline constexpr uint64_t kMaxRequestBuckets = uint64_t{1} << 20;

// The limit a new request's budget gets: kMaxRequestBuckets, unless a test
// set another with set_request_bucket_limit (0 restores the default), so a
// test can reach the limit with a small index.
uint64_t request_bucket_limit() noexcept;
void set_request_bucket_limit(uint64_t limit) noexcept;

class BucketBudget {
 public:
  explicit BucketBudget(uint64_t limit = kMaxRequestBuckets) noexcept : limit_(limit) {}
  BucketBudget(const BucketBudget&) = delete;
  BucketBudget& operator=(const BucketBudget&) = delete;

  // Counts n more buckets against the request. Errors: InvalidQuery "{label}
  // would bring the request to {total} buckets, more than the limit of
  // {limit}; lower size or narrow the aggregation" once the total passes
  // the limit (and for every later charge). Safe to call from several threads.
  Result<void> charge(uint64_t n, std::string_view label);
  // Whether n more buckets would pass the limit, without charging them: lets
  // a merge refuse before it builds what it would have to charge.
  bool would_exceed(uint64_t n) const noexcept;

  uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const noexcept { return limit_; }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace kest::agg::bucket
