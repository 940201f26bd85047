#pragma once

// How a date histogram maps an instant (epoch milliseconds, UTC, proleptic
// Gregorian) to a bucket. Three rules, one shape: index_of gives the bucket
// index a collector counts under (none when the value has no bucket) and
// key_of the bucket's first instant, made once per bucket when a list is
// built.
//
// - UniformRule: buckets of one length (minute, hour, day, week from Monday,
//   whole fixed intervals): one floor division.
// - CalendarRule: month, quarter and year by civil-date rounding of every
//   value; the index is the bucket's first instant itself.
// - PreparedRule: month, quarter and year through a CalendarTable prepared
//   from a segment column's recorded minimum and maximum: one subtraction,
//   one shift, one table read and one comparison per value.
//
// Every rule buckets the value as an exact i64 (a float is truncated toward
// zero first, see truncate_millis), so a date beyond 2^53 ms buckets the
// same on every path. Bucket starts outside the i64 range (only
// for values within one bucket of the ends) saturate to the nearer limit.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agg/expression.h"
#include "columnar/column_reader.h"

namespace kest::agg::date_histogram {

inline constexpr int64_t kMillisPerMinute = 60'000;
inline constexpr int64_t kMillisPerHour = 3'600'000;
inline constexpr int64_t kMillisPerDay = 86'400'000;
inline constexpr int64_t kMillisPerWeek = 7 * kMillisPerDay;
// 1970-01-01 was a Thursday: weeks counted from Monday 1970-01-05 start
// four days after the epoch.
inline constexpr int64_t kWeekOffset = 4 * kMillisPerDay;
// The most buckets a CalendarTable holds.
inline constexpr uint64_t kMaxTableBuckets = 16384;

// A float instant as whole milliseconds: truncated toward zero, NaN 0,
// beyond the i64 range the nearer limit.
int64_t truncate_millis(double v) noexcept;

// The first instant of the calendar bucket (minute .. year) holding t.
int64_t calendar_bucket_start(CalendarUnit unit, int64_t t) noexcept;

// Whether a fixed interval is a whole number of milliseconds, at least 1
// and within i64: the only fixed intervals a date histogram accepts.
bool is_whole_millis(double interval) noexcept;

class UniformRule {
 public:
  // REQUIRES: interval_ms >= 1.
  constexpr UniformRule(int64_t interval_ms, int64_t offset_ms)
      : interval_(interval_ms),
        offset_(offset_ms),
        inverse_(1.0 / static_cast<double>(interval_ms)) {}

  int64_t interval() const noexcept { return interval_; }
  int64_t offset() const noexcept { return offset_; }

  // floor((v - offset) / interval), exact for every v.
  std::optional<int64_t> index_of(int64_t v) const noexcept {
    int64_t d = 0;
    if (__builtin_sub_overflow(v, offset_, &d)) [[unlikely]] {
      return wide_index(v);
    }
    // Dates within about 35,000 years of the epoch: a multiplication by the
    // inverse instead of a 64-bit division, the hot step of whole-column
    // walks, where the division's latency outweighs a multiplication and
    // its corrections. Below 2^50 the float quotient is off by far less than
    // 1, so at most two corrections reach the floor.
    if (d > -kFastSpan && d < kFastSpan) [[likely]] {
      int64_t q = static_cast<int64_t>(static_cast<double>(d) * inverse_);
      int64_t r = d - q * interval_;
      while (r < 0) --q, r += interval_;
      while (r >= interval_) ++q, r -= interval_;
      return q;
    }
    const int64_t q = d / interval_;
    return (d % interval_ < 0) ? q - 1 : q;
  }
  std::optional<int64_t> index_of_float(double v) const noexcept {
    return index_of(truncate_millis(v));
  }
  // index * interval + offset, saturated to the i64 range.
  int64_t start_of(int64_t index) const noexcept;
  double key_of(int64_t index) const noexcept { return static_cast<double>(start_of(index)); }

 private:
  static constexpr int64_t kFastSpan = int64_t{1} << 50;

  int64_t wide_index(int64_t v) const noexcept;

  int64_t interval_;
  int64_t offset_;
  double inverse_;
};

struct CalendarRule {
  CalendarUnit unit = CalendarUnit::Month;

  std::optional<int64_t> index_of(int64_t v) const noexcept {
    return calendar_bucket_start(unit, v);
  }
  std::optional<int64_t> index_of_float(double v) const noexcept {
    return index_of(truncate_millis(v));
  }
  double key_of(int64_t index) const noexcept { return static_cast<double>(index); }
};

// Month, quarter or year buckets over one column's span. Bucket j is
// [boundaries[j], boundaries[j + 1]); slot s covers 2^shift milliseconds from
// origin + s * 2^shift and names the bucket of its first instant. A slot is
// shorter than every bucket, so it holds at most one boundary.
struct CalendarTable {
  std::vector<int64_t> boundaries;  // bucket count + 1, strictly ascending
  std::vector<uint32_t> slots;
  int64_t origin = 0;  // boundaries[0]
  uint32_t shift = 0;  // 31 months, 32 quarters, 34 years

  uint64_t bucket_count() const noexcept { return boundaries.size() - 1; }
};

// The table of month, quarter or year buckets covering a column's recorded
// minimum and maximum; none for other units, a column without statistics, a
// minimum that is not finite, either bound at or beyond 2^53 in magnitude, a
// minimum above the maximum, or a span of more than kMaxTableBuckets.
std::shared_ptr<const CalendarTable> prepare_calendar_table(
    CalendarUnit unit, const std::optional<columnar::NumericStats>& stats);

class PreparedRule {
 public:
  explicit PreparedRule(std::shared_ptr<const CalendarTable> table)
      : table_(std::move(table)),
        boundaries_(table_->boundaries.data()),
        slots_(table_->slots.data()),
        slot_count_(table_->slots.size()),
        bucket_count_(table_->bucket_count()),
        origin_(table_->origin),
        shift_(table_->shift) {}

  // The table bucket holding v; none before the first boundary or at or
  // after the last one.
  std::optional<int64_t> index_of(int64_t v) const noexcept {
    int64_t d = 0;
    if (__builtin_sub_overflow(v, origin_, &d) || d < 0) return std::nullopt;
    const uint64_t s = static_cast<uint64_t>(d) >> shift_;
    if (s >= slot_count_) return std::nullopt;
    uint64_t j = slots_[s];
    if (v >= boundaries_[j + 1]) ++j;
    if (j >= bucket_count_) return std::nullopt;
    return static_cast<int64_t>(j);
  }
  std::optional<int64_t> index_of_float(double v) const noexcept {
    return index_of(truncate_millis(v));
  }
  // REQUIRES: 0 <= index < bucket_count().
  double key_of(int64_t index) const noexcept {
    return static_cast<double>(boundaries_[static_cast<size_t>(index)]);
  }
  uint64_t bucket_count() const noexcept { return bucket_count_; }
  const CalendarTable& table() const noexcept { return *table_; }

 private:
  std::shared_ptr<const CalendarTable> table_;
  const int64_t* boundaries_;
  const uint32_t* slots_;
  uint64_t slot_count_;
  uint64_t bucket_count_;
  int64_t origin_;
  uint32_t shift_;
};

// The uniform rule of minute, hour, day, week and whole fixed intervals;
// none for month, quarter and year.
std::optional<UniformRule> uniform_rule(const DateInterval& interval) noexcept;

}  // namespace kest::agg::date_histogram
