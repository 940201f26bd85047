#pragma once

// The order of bucket keys and of terms-like bucket lists: most documents
// first, ties by key ascending. Every terms result, per segment and merged,
// and the geohash grid use it, so equal requests list equal buckets in one
// order whatever the segments looked like.

#include <compare>
#include <cstdint>
#include <vector>

#include "agg/result.h"

namespace kest::agg::bucket {

// A total order over bucket keys, so sorts never see an inconsistent
// comparator:
// - keys of different kinds order by kind, in the order of BucketKey's
//   alternatives (range, text, float, integer, boolean);
// - texts bytewise, a prefix first;
// - floats numerically, -0.0 equal to 0.0, every NaN after every number and
//   all NaNs equal to each other;
// - integers signed; false before true;
// - two range keys are equal (ranges keep their own order elsewhere).
std::weak_ordering key_cmp(const BucketKey& a, const BucketKey& b) noexcept;

inline bool key_less(const BucketKey& a, const BucketKey& b) noexcept { return key_cmp(a, b) < 0; }

// Whether a bucket of count_a documents keyed a goes before one of count_b
// keyed b: more documents first, then key_cmp ascending.
inline bool terms_before(uint64_t count_a, const BucketKey& a, uint64_t count_b,
                         const BucketKey& b) noexcept {
  if (count_a != count_b) return count_a > count_b;
  return key_less(a, b);
}

// Stable: doc_count descending, then key_cmp ascending; buckets the order
// cannot tell apart (0.0 and -0.0, two NaNs) keep their input order.
void sort_buckets_by_count(std::vector<Bucket>& buckets);

}  // namespace kest::agg::bucket
