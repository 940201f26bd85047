#pragma once

// Bucket rules: how a rule-keyed bucket aggregation (the numeric histogram,
// the date histograms) maps a column value to a signed 64-bit key index and
// a key index back to its bucket's f64 key. Collectors count per key index
// and make keys only when they build buckets, so one set of collectors
// (rule_collector.h) and one merge (filled_merge.h) serve every rule.
//
// A rule R is a small value type with
//
//   std::optional<int64_t> index_of(int64_t v) const;  // integer encodings,
//                                                      // booleans as 0 / 1
//   std::optional<int64_t> index_of(double v) const;   // float encodings
//   double key_of(int64_t index) const;
//
// index_of never goes down as the value goes up: the collectors of
// multi-valued columns rely on it (a document's values are stored
// ascending, so its equal key indexes are adjacent). None means the value
// belongs to no bucket and counts nowhere.
//
// Optional: `static constexpr bool kSingleReadsAsFloat = true` makes the
// single-document reads hand integers to index_of(double) as their nearest
// f64, while the whole-column and live walks keep them exact.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "agg/bucket/counts.h"
#include "agg/bucket/sub_agg_rows.h"
#include "agg/result.h"
#include "columnar/column_reader.h"

namespace kest::agg::bucket {

template <typename R>
concept BucketRule = std::copy_constructible<R> && requires(const R& r, int64_t i, double f) {
  { r.index_of(i) } -> std::same_as<std::optional<int64_t>>;
  { r.index_of(f) } -> std::same_as<std::optional<int64_t>>;
  { r.key_of(i) } -> std::same_as<double>;
};

template <typename R>
constexpr bool single_reads_as_float() {
  if constexpr (requires { R::kSingleReadsAsFloat; }) {
    return R::kSingleReadsAsFloat;
  } else {
    return false;
  }
}

// q rounded toward minus infinity as an i64, saturating at both ends
// (infinities included); NaN gives 0.
inline int64_t floor_to_i64(double q) noexcept {
  if (std::isnan(q)) return 0;
  if (q < -9223372036854775808.0) return INT64_MIN;
  if (q >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(std::floor(q));
}

// q rounded to the nearest integer, halves away from zero, saturated as
// floor_to_i64.
inline int64_t round_to_i64(double q) noexcept { return floor_to_i64(std::round(q)); }

// Fixed-width buckets: index floor(v / interval), key index × interval.
// REQUIRES: interval positive and finite (the parser checks it).
struct HistogramRule {
  double interval = 1;

  std::optional<int64_t> index_of(double v) const noexcept { return floor_to_i64(v / interval); }
  std::optional<int64_t> index_of(int64_t v) const noexcept {
    return index_of(static_cast<double>(v));
  }
  double key_of(int64_t index) const noexcept { return static_cast<double>(index) * interval; }
};

static_assert(BucketRule<HistogramRule>);

// The key indexes a column's value statistics promise under rule, when they
// are few enough to count densely (1 .. kMaxDenseCounts): the range of a
// DenseCounts or of dense sub-aggregation rows. None without statistics,
// when the minimum or maximum is not finite or reaches 2^53 in magnitude,
// when the minimum exceeds the maximum, when the rule places either in no
// bucket, and when the range is wider.
template <BucketRule R>
std::optional<KeySpan> stats_span(const columnar::ColumnReader& column, const R& rule) {
  const std::optional<columnar::NumericStats>& stats = column.stats();
  if (!stats) return std::nullopt;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const double lo_v = stats->min;
  const double hi_v = stats->max;
  if (!std::isfinite(lo_v) || !std::isfinite(hi_v)) return std::nullopt;
  if (std::fabs(lo_v) >= kExact || std::fabs(hi_v) >= kExact || lo_v > hi_v) return std::nullopt;
  const std::optional<int64_t> lo = rule.index_of(lo_v);
  const std::optional<int64_t> hi = rule.index_of(hi_v);
  if (!lo || !hi) return std::nullopt;
  int64_t diff = 0;
  int64_t n = 0;
  if (__builtin_sub_overflow(*hi, *lo, &diff) || __builtin_add_overflow(diff, 1, &n)) {
    return std::nullopt;
  }
  if (n < 1 || static_cast<uint64_t>(n) > kMaxDenseCounts) return std::nullopt;
  return KeySpan{*lo, static_cast<uint64_t>(n)};
}

// A bucket result holding the buckets.
AggregationResult bucket_result(std::vector<Bucket> buckets);

// One f64-keyed bucket per (key index, count) pair, in the pairs' order,
// each carrying its key index for the merge.
template <BucketRule R>
AggregationResult rule_buckets(const std::vector<KeyCount>& pairs, const R& rule) {
  std::vector<Bucket> buckets;
  buckets.reserve(pairs.size());
  for (const auto& [index, count] : pairs) {
    Bucket b;
    b.key = rule.key_of(index);
    b.doc_count = count;
    b.key_index = index;
    buckets.push_back(std::move(b));
  }
  return bucket_result(std::move(buckets));
}

}  // namespace kest::agg::bucket
