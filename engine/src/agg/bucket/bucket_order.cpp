/*
 * Implements the total order over bucket keys and the stable sort by count, then key, that
 * terms_before defines; key_cmp dispatches on the variant's alternative and hands floats to
 * float_cmp, which places NaNs.
 */
#include "agg/bucket/bucket_order.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

namespace kest::agg::bucket {

namespace {

std::weak_ordering float_cmp(double a, double b) noexcept {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // Any NaN sorts after every number, and two NaNs are equal. So float_cmp(NaN, 1.0) is greater
  // and float_cmp(NaN, NaN) is equivalent, where plain < would report false both ways and break
  // the sort's strict weak order.
  if (an || bn) return an == bn ? std::weak_ordering::equivalent
                                : (an ? std::weak_ordering::greater : std::weak_ordering::less);
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // -0.0 == 0.0
}

}  // namespace

std::weak_ordering key_cmp(const BucketKey& a, const BucketKey& b) noexcept {
  // Keys of different alternatives order by variant index, so the checks below may assume both
  // keys hold the same type.
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (const auto* s = std::get_if<std::string>(&a)) {
    // Bytewise: std::string compares chars through char_traits, which
    // compares as unsigned char.
    const int c = s->compare(std::get<std::string>(b));
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  if (const auto* f = std::get_if<double>(&a)) return float_cmp(*f, std::get<double>(b));
  if (const auto* i = std::get_if<int64_t>(&a)) return *i <=> std::get<int64_t>(b);
  if (const auto* t = std::get_if<bool>(&a)) return *t <=> std::get<bool>(b);
  return std::weak_ordering::equivalent;
}

void sort_buckets_by_count(std::vector<Bucket>& buckets) {
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& x, const Bucket& y) {
    return terms_before(x.doc_count, x.key, y.doc_count, y.key);
  });
}

}  // namespace kest::agg::bucket
