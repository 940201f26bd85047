/*
 * Holds the out-of-line arithmetic behind the date rules: calendar bucket starts, the uniform rule
 * check and choice, UniformRule's overflow paths, and CalendarTable construction. Values near the
 * i64 ends are worked in 128-bit Wide and saturated back with clamp_i64. Every division floors, so
 * instants before the epoch land in the earlier bucket.
 */
#include "agg/date_histogram/date_rules.h"

#include <cmath>
#include <limits>

#include "date/date.h"

namespace kest::agg::date_histogram {

namespace {

// Bucket arithmetic near the ends of the i64 range, where it must not wrap.
__extension__ using Wide = __int128;

constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
// Statistics at or beyond this magnitude are not exact integers as floats.
constexpr double kExactFloat = 9007199254740992.0;  // 2^53

int64_t clamp_i64(Wide v) noexcept {
  if (v < kMinI64) return kMinI64;
  if (v > kMaxI64) return kMaxI64;
  return static_cast<int64_t>(v);
}

// REQUIRES: b > 0.
Wide floor_div_wide(Wide a, Wide b) noexcept {
  const Wide q = a / b;
  // Division truncates toward zero; with b > 0, a negative remainder means a was negative and not
  // a multiple, so the floor is one lower: -1 / 60000 gives -1.
  return (a % b < 0) ? q - 1 : q;
}

int64_t floor_div(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

// The month that opens the calendar bucket of a month (1 .. 12).
uint32_t first_month_of(CalendarUnit unit, uint32_t month) noexcept {
  switch (unit) {
    // Month 8 gives (7 / 3) * 3 + 1 = 7, July; the default keeps Month's own month.
    case CalendarUnit::Quarter: return (month - 1) / 3 * 3 + 1;
    case CalendarUnit::Year: return 1;
    default: return month;
  }
}

// Months counted from January of year 0 (negative before).
int64_t month_index(int64_t year, uint32_t month) noexcept {
  return year * 12 + static_cast<int64_t>(month) - 1;
}

int64_t month_index_start(int64_t index) noexcept {
  // Inverse of month_index by floor division: index -1 gives year -1 and month -1 + 12 + 1 = 12,
  // December of year -1.
  const int64_t year = floor_div(index, 12);
  const auto month = static_cast<uint32_t>(index - year * 12 + 1);
  return date::days_from_civil(year, month) * kMillisPerDay;
}

}  // namespace

int64_t truncate_millis(double v) noexcept { return columnar::detail::saturating_trunc(v); }

int64_t calendar_bucket_start(CalendarUnit unit, int64_t t) noexcept {
  switch (unit) {
    case CalendarUnit::Minute:
      return clamp_i64(floor_div_wide(Wide{t}, kMillisPerMinute) * kMillisPerMinute);
    case CalendarUnit::Hour:
      return clamp_i64(floor_div_wide(Wide{t}, kMillisPerHour) * kMillisPerHour);
    case CalendarUnit::Day:
      return clamp_i64(floor_div_wide(Wide{t}, kMillisPerDay) * kMillisPerDay);
    case CalendarUnit::Month:
    case CalendarUnit::Quarter:
    case CalendarUnit::Year: {
      const date::CivilDate c = date::civil_from_days(floor_div(t, kMillisPerDay));
      const int64_t days = date::days_from_civil(c.year, first_month_of(unit, c.month));
      return clamp_i64(Wide{days} * kMillisPerDay);
    }
    case CalendarUnit::Week:
    default: {
      // Day 0 was a Thursday: (day + 3) mod 7 counts the days since Monday.
      const int64_t day = floor_div(t, kMillisPerDay);
      // Adding 7 undoes the negative remainder of days before the epoch: day -1, a Wednesday,
      // gives (-1 + 7 + 3) % 7 = 2, so its week starts at day -3.
      const int64_t since_monday = (day % 7 + 7 + 3) % 7;
      return clamp_i64((Wide{day} - since_monday) * kMillisPerDay);
    }
  }
}

bool is_whole_millis(double interval) noexcept {
  // The bound below 2^63 keeps uniform_rule's cast to int64_t in range, and NaN fails isfinite;
  // 0.5 fails the minimum and 1.5 the floor test.
  return std::isfinite(interval) && interval >= 1 && interval < 9223372036854775808.0 &&
         std::floor(interval) == interval;
}

std::optional<UniformRule> uniform_rule(const DateInterval& interval) noexcept {
  if (!interval.calendar) {
    if (!is_whole_millis(interval.fixed_millis)) return std::nullopt;
    return UniformRule{static_cast<int64_t>(interval.fixed_millis), 0};
  }
  switch (interval.unit) {
    case CalendarUnit::Minute: return UniformRule{kMillisPerMinute, 0};
    case CalendarUnit::Hour: return UniformRule{kMillisPerHour, 0};
    case CalendarUnit::Day: return UniformRule{kMillisPerDay, 0};
    case CalendarUnit::Month:
    case CalendarUnit::Quarter:
    case CalendarUnit::Year: return std::nullopt;
    case CalendarUnit::Week:
    default: return UniformRule{kMillisPerWeek, kWeekOffset};
  }
}

int64_t UniformRule::wide_index(int64_t v) const noexcept {
  return clamp_i64(floor_div_wide(Wide{v} - offset, Wide{interval}));
}

int64_t UniformRule::start_of(int64_t index) const noexcept {
  return clamp_i64(Wide{index} * interval + offset);
}

int64_t UniformRule::index_of_key(double key) const noexcept {
  const int64_t t = truncate_millis(key);
  // A saturated start (or a float beyond i64) is the bucket of that limit.
  if (t == kMinI64 || t == kMaxI64) return *index_of(t);
  // Adding half an interval rounds to the nearest index, so a key read back slightly off its start
  // still finds its bucket: with 60000 ms, 119999.0 and 120000.0 both give index 2.
  return clamp_i64(floor_div_wide(Wide{t} - offset + interval / 2, Wide{interval}));
}

std::shared_ptr<const CalendarTable> prepare_calendar_table(
    CalendarUnit unit, const std::optional<columnar::NumericStats>& stats) {
  int64_t step = 0;
  uint32_t shift = 0;
  switch (unit) {
    // Each 2^shift ms slot is shorter than the shortest bucket: 2^31 ms is about 24.9 days against
    // 28, 2^32 about 49.7 against 90, and 2^34 about 198.8 against 365.
    case CalendarUnit::Month: step = 1, shift = 31; break;
    case CalendarUnit::Quarter: step = 3, shift = 32; break;
    case CalendarUnit::Year: step = 12, shift = 34; break;
    default: return nullptr;
  }
  if (!stats) return nullptr;
  const double lo = stats->min;
  const double hi = stats->max;
  // Comparisons written so that NaN fails each of them.
  if (!(std::fabs(lo) < kExactFloat) || !(std::fabs(hi) < kExactFloat) || !(lo <= hi)) {
    return nullptr;
  }
  const auto first_index = [&](double v) {
    const date::CivilDate c =
        date::civil_from_days(floor_div(truncate_millis(v), kMillisPerDay));
    return month_index(c.year, first_month_of(unit, c.month));
  };
  const int64_t m0 = first_index(lo);
  // Both first indexes fall on a bucket's first month, so the division is exact: quarters from a
  // February minimum (23640) to an August maximum (23646) give n = 2, three buckets.
  const int64_t n = (first_index(hi) - m0) / step;
  if (n + 1 > static_cast<int64_t>(kMaxTableBuckets)) return nullptr;

  auto table = std::make_shared<CalendarTable>();
  table->shift = shift;
  table->boundaries.reserve(static_cast<size_t>(n) + 2);
  for (int64_t i = 0; i <= n + 1; ++i) {
    table->boundaries.push_back(month_index_start(m0 + i * step));
  }
  table->origin = table->boundaries.front();
  const uint64_t span = static_cast<uint64_t>(table->boundaries.back() - table->origin);
  // This is the ceiling of span over 2^shift; span is positive because boundaries ascend.
  // January's 2678400000 ms with shift 31 gives 2 slots.
  const uint64_t slot_count = ((span - 1) >> shift) + 1;
  table->slots.resize(slot_count);
  uint32_t j = 0;
  for (uint64_t s = 0; s < slot_count; ++s) {
    const int64_t at = table->origin + static_cast<int64_t>(s << shift);
    while (table->boundaries[j + 1] <= at) ++j;
    table->slots[s] = j;
  }
  return table;
}

}  // namespace kest::agg::date_histogram
