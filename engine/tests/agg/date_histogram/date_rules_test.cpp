/*
 * Checks the date-rounding rules against independent models. calendar_bucket_start is compared
 * with known instants and with month starts found by walking month lengths. UniformRule's index
 * arithmetic is compared with floor division done in 128 bits. uniform_rule's choice of rule is
 * checked for each kind of interval. The table prepare_calendar_table builds from a column's min
 * and max is checked through PreparedRule at every boundary it holds.
 */
#include "agg/date_histogram/date_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "date/date.h"

namespace kest::agg::date_histogram {
namespace {

// A 128-bit integer, so the reference computation of v - offset and its floor division cannot
// overflow for any i64 value.
__extension__ using Wide = __int128;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Month starts by walking month lengths from 1900: the model the closed-form
// calendar arithmetic is checked against.
std::vector<int64_t> walked_month_starts(int64_t first_year, int64_t last_year) {
  const auto length = [](int64_t y, int m) -> int64_t {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian rule: every fourth year is a leap year, except centuries not divisible by 400.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  int64_t day = -25567;  // 1900-01-01
  std::vector<int64_t> out;
  for (int64_t y = 1900; y <= last_year; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // Months before first_year are still walked, so the day count stays right, but they are not
      // kept.
      if (y >= first_year) out.push_back(day * kMillisPerDay);
      day += length(y, m);
    }
  }
  // The start after the last month is appended, so month i ends where entry i + 1 begins.
  out.push_back(day * kMillisPerDay);
  return out;
}

int64_t ms(int64_t year, uint32_t month, int64_t day, int64_t hour = 0) {
  // days_from_civil gives the day of the month's first day, so adding day - 1 selects a day of the
  // month.
  return (date::days_from_civil(year, month) + day - 1) * kMillisPerDay + hour * kMillisPerHour;
}

TEST(CalendarBucketStart, KnownInstants) {
  struct Case {
    int64_t t;
    CalendarUnit unit;
    int64_t start;
  };
  const int64_t leap_noon = ms(2024, 2, 29, 12);
  // An instant of -1 ms lands in the previous unit every time, which shows the rounding floors
  // rather than truncates. The week cases put 0 in a week starting 3 days earlier, and kWeekOffset
  // starts a new week.
  const Case kCases[] = {
      {-1, CalendarUnit::Minute, -60000},
      {-1, CalendarUnit::Hour, -3600000},
      {-1, CalendarUnit::Day, -86400000},
      {-1, CalendarUnit::Week, ms(1969, 12, 29)},
      {-1, CalendarUnit::Month, ms(1969, 12, 1)},
      {-1, CalendarUnit::Quarter, ms(1969, 10, 1)},
      {-1, CalendarUnit::Year, ms(1969, 1, 1)},
      {0, CalendarUnit::Week, -3 * kMillisPerDay},
      {kWeekOffset - 1, CalendarUnit::Week, -3 * kMillisPerDay},
      {kWeekOffset, CalendarUnit::Week, kWeekOffset},
      {leap_noon, CalendarUnit::Day, ms(2024, 2, 29)},
      {leap_noon, CalendarUnit::Week, ms(2024, 2, 26)},
      {leap_noon, CalendarUnit::Month, ms(2024, 2, 1)},
      {leap_noon, CalendarUnit::Quarter, ms(2024, 1, 1)},
      {leap_noon, CalendarUnit::Year, ms(2024, 1, 1)},
      {ms(2024, 3, 1) - 1, CalendarUnit::Month, ms(2024, 2, 1)},
      {ms(2024, 3, 1), CalendarUnit::Month, ms(2024, 3, 1)},
      {ms(2000, 12, 31, 23), CalendarUnit::Quarter, ms(2000, 10, 1)},
      // A bucket start before the i64 range saturates; one inside it is exact.
      {kMin, CalendarUnit::Year, kMin},
      {kMin, CalendarUnit::Minute, kMin},
      {kMax, CalendarUnit::Day, kMax / kMillisPerDay * kMillisPerDay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.t << " unit " << static_cast<int>(c.unit));
    EXPECT_EQ(calendar_bucket_start(c.unit, c.t), c.start);
  }
  // -0.5 truncates toward zero to 0. -86400000.5 becomes -86400000, which is itself a day start.
  EXPECT_EQ(truncate_millis(-0.5), 0);
  EXPECT_EQ(calendar_bucket_start(CalendarUnit::Day, truncate_millis(-86400000.5)), -86400000);
  // NaN maps to 0, and values beyond the i64 range saturate to kMax or kMin.
  EXPECT_EQ(truncate_millis(std::nan("")), 0);
  EXPECT_EQ(truncate_millis(1e300), kMax);
  EXPECT_EQ(truncate_millis(-std::numeric_limits<double>::infinity()), kMin);
}

// Every month boundary from 1900 to 2100, and the instants beside it, round
// to the walked month, quarter and year starts.
TEST(CalendarBucketStart, AgreesWithWalkedMonthsAroundEveryBoundary) {
  const std::vector<int64_t> starts = walked_month_starts(1900, 2100);
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    // The walked list begins in January, so quarter and year starts sit at indexes that are
    // multiples of 3 and 12.
    const size_t quarter = i - i % 3;
    const size_t year = i - i % 12;
    // Four probes per month: its start, one millisecond in, its midpoint, and its last
    // millisecond.
    for (int64_t t : {starts[i], starts[i] + 1, starts[i + 1] - 1,
                      (starts[i] + starts[i + 1]) / 2}) {
      SCOPED_TRACE(t);
      ASSERT_EQ(calendar_bucket_start(CalendarUnit::Month, t), starts[i]);
      ASSERT_EQ(calendar_bucket_start(CalendarUnit::Quarter, t), starts[quarter]);
      ASSERT_EQ(calendar_bucket_start(CalendarUnit::Year, t), starts[year]);
    }
  }
}

TEST(UniformRule, FloorsExactlyAcrossTheWholeRange) {
  std::mt19937_64 rng(7);
  // Widths range from 1 ms to kMax, and one rule uses the week offset, so both the quotient and
  // the offset are checked at the extremes.
  const UniformRule rules[] = {{1, 0},
                               {kMillisPerMinute, 0},
                               {kMillisPerWeek, kWeekOffset},
                               {5400000, 0},
                               {kMax, 0}};
  // The i64 extremes make v - offset, or a bucket start, overflow unless the rule widens its
  // arithmetic.
  std::vector<int64_t> values = {kMin, kMin + 1, kMax, kMax - 1, -1, 0, 1};
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(rng()));
  for (const UniformRule& r : rules) {
    for (int64_t v : values) {
      const Wide d = Wide{v} - r.offset;
      Wide q = d / r.interval;
      // Truncating division is stepped down on a negative remainder to give the floor. For
      // example, d = -1 with interval 60000 gives q = -1.
      if (d % r.interval < 0) --q;
      ASSERT_EQ(*r.index_of(v), static_cast<int64_t>(q)) << v << " / " << r.interval;
      // The bucket's start is at or below v and the next start above it.
      const int64_t index = *r.index_of(v);
      // A start that saturated to kMin or kMax is not compared, since it then no longer bounds v.
      if (index != kMin && r.start_of(index) != kMin) {
        ASSERT_LE(r.start_of(index), v);
      }
      if (index != kMax && r.start_of(index + 1) != kMax) {
        ASSERT_GT(r.start_of(index + 1), v);
      }
    }
  }
}

// Merging recovers a bucket's index from its float key. Beyond 2^53 the key
// is rounded; the index must still be the one the collector counted under.
TEST(UniformRule, IndexOfKeyInvertsKeyOf) {
  std::mt19937_64 rng(11);
  const UniformRule rules[] = {{1, 0},
                               {kMillisPerMinute, 0},
                               {kMillisPerHour, 0},
                               {kMillisPerDay, 0},
                               {kMillisPerWeek, kWeekOffset},
                               {5400000, 0}};
  for (const UniformRule& r : rules) {
    std::vector<int64_t> values = {kMin, kMax, -1, 0, kWeekOffset, int64_t{1} << 53,
                                   (int64_t{1} << 53) + 1, -(int64_t{1} << 60) - 7};
    // Shifting by 0 to 39 bits spreads the magnitudes from small to the full range.
    for (int i = 0; i < 1000; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 40));
    for (int64_t v : values) {
      const int64_t index = *r.index_of(v);
      // Within 2^53 the key is exact; beyond, intervals of at least 2^11 ms
      // are wider than the float's rounding.
      const int64_t exact = int64_t{1} << 53;
      if (r.interval < 2048 && (v > exact || v < -exact)) continue;
      ASSERT_EQ(r.index_of_key(r.key_of(index)), index) << v << " / " << r.interval;
    }
  }
}

TEST(UniformRuleOf, CalendarUnitsAndWholeFixedIntervals) {
  struct Case {
    DateInterval interval;
    std::optional<UniformRule> rule;
  };
  const Case kCases[] = {
      {{true, CalendarUnit::Minute, 0}, UniformRule{60000, 0}},
      {{true, CalendarUnit::Hour, 0}, UniformRule{3600000, 0}},
      {{true, CalendarUnit::Day, 0}, UniformRule{86400000, 0}},
      {{true, CalendarUnit::Week, 0}, UniformRule{604800000, 345600000}},
      {{true, static_cast<CalendarUnit>(9), 0}, UniformRule{604800000, 345600000}},
      {{true, CalendarUnit::Month, 0}, std::nullopt},
      {{true, CalendarUnit::Quarter, 0}, std::nullopt},
      {{true, CalendarUnit::Year, 0}, std::nullopt},
      {{false, CalendarUnit::Minute, 5400000}, UniformRule{5400000, 0}},
      {{false, CalendarUnit::Minute, 1}, UniformRule{1, 0}},
      {{false, CalendarUnit::Minute, 0}, std::nullopt},
      {{false, CalendarUnit::Minute, -86400000}, std::nullopt},
      {{false, CalendarUnit::Minute, 0.5}, std::nullopt},
      {{false, CalendarUnit::Minute, 1.5}, std::nullopt},
      {{false, CalendarUnit::Minute, std::nan("")}, std::nullopt},
      {{false, CalendarUnit::Minute, std::numeric_limits<double>::infinity()}, std::nullopt},
      {{false, CalendarUnit::Minute, 9223372036854775808.0}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.interval.fixed_millis);
    const std::optional<UniformRule> got = uniform_rule(c.interval);
    ASSERT_EQ(got.has_value(), c.rule.has_value());
    if (got) {
      EXPECT_EQ(got->interval, c.rule->interval);
      EXPECT_EQ(got->offset, c.rule->offset);
    }
  }
}

// Only min and max are set. Every table case below depends on nothing else.
columnar::NumericStats stats(double lo, double hi) {
  columnar::NumericStats s;
  s.min = lo;
  s.max = hi;
  return s;
}

TEST(CalendarTable, WorkedMonthExample) {
  const auto table = prepare_calendar_table(
      CalendarUnit::Month,
      stats(static_cast<double>(ms(2024, 1, 15, 12)), static_cast<double>(ms(2024, 3, 10, 12))));
  ASSERT_TRUE(table);
  // Mid-January to mid-March 2024 gives a boundary for each of the three months plus April 1
  // closing March, so there is one more boundary than buckets.
  EXPECT_EQ(table->boundaries, (std::vector<int64_t>{ms(2024, 1, 1), ms(2024, 2, 1),
                                                     ms(2024, 3, 1), ms(2024, 4, 1)}));
  EXPECT_EQ(table->origin, ms(2024, 1, 1));
  EXPECT_EQ(table->slots, (std::vector<uint32_t>{0, 0, 1, 2}));

  // A single instant still gets its year, 1970, closed 365 days later.
  const auto one = prepare_calendar_table(CalendarUnit::Year, stats(0, 0));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->boundaries, (std::vector<int64_t>{0, 365 * kMillisPerDay}));
  EXPECT_EQ(one->slots, (std::vector<uint32_t>{0, 0}));
}

TEST(CalendarTable, RefusesWhatItCannotCover) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // 2^53, the point past which a double no longer holds every integer.
  const double big = 9007199254740992.0;
  struct Case {
    CalendarUnit unit;
    std::optional<columnar::NumericStats> stats;
    bool table;
  };
  // 16384 months from 1970-01 end in 3335-04; one more month is too many.
  const double last_month = static_cast<double>(ms(1970 + 16383 / 12, 16383 % 12 + 1, 1));
  const double past_last = static_cast<double>(ms(1970 + 16384 / 12, 16384 % 12 + 1, 1));
  // The limit is 16384 months. Missing, NaN, infinite or reversed stats are refused, as are bounds
  // reaching ±2^53 and a year span of nearly ±2^53. Day and week get no table. A fractional span
  // around 0 still gets one.
  const Case kCases[] = {
      {CalendarUnit::Month, stats(0, last_month), true},
      {CalendarUnit::Month, stats(0, past_last), false},
      {CalendarUnit::Year, stats(-big + 1, big - 1), false},
      {CalendarUnit::Month, std::nullopt, false},
      {CalendarUnit::Month, stats(nan, 0), false},
      {CalendarUnit::Month, stats(0, nan), false},
      {CalendarUnit::Month, stats(-inf, 0), false},
      {CalendarUnit::Month, stats(inf, -inf), false},  // a column without values
      {CalendarUnit::Month, stats(0, big), false},
      {CalendarUnit::Month, stats(-big, 0), false},
      {CalendarUnit::Month, stats(5, 4), false},
      {CalendarUnit::Day, stats(0, 1), false},
      {CalendarUnit::Week, stats(0, 1), false},
      {CalendarUnit::Quarter, stats(-0.5, 0.5), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.unit) << " "
                                    << (c.stats ? c.stats->min : -1.0) << ".."
                                    << (c.stats ? c.stats->max : -1.0));
    const auto table = prepare_calendar_table(c.unit, c.stats);
    EXPECT_EQ(table != nullptr, c.table);
    // The case right at the limit must hold exactly 16384 buckets.
    if (table && c.unit == CalendarUnit::Month && c.stats->max == last_month) {
      EXPECT_EQ(table->bucket_count(), 16384u);
    }
  }
}

// The table must place every instant where the civil-date conversion does:
// each boundary opens its bucket, the millisecond before it closes the
// previous one, and instants outside the table have no bucket.
TEST(CalendarTable, AgreesWithCivilConversionAtEveryBoundary) {
  struct Span {
    CalendarUnit unit;
    int64_t lo, hi;
  };
  const Span kSpans[] = {
      {CalendarUnit::Month, ms(1969, 12, 31, 23), ms(2030, 6, 1)},
      {CalendarUnit::Quarter, ms(1900, 2, 3), ms(2100, 12, 31, 23)},
      {CalendarUnit::Year, ms(-400, 3, 1), ms(2400, 1, 1)},
      {CalendarUnit::Month, ms(1970, 1, 1), ms(1970 + 16383 / 12, 16383 % 12 + 1, 20)},
      {CalendarUnit::Month, ms(2024, 2, 29, 23), ms(2024, 2, 29, 23)},
  };
  for (const Span& span : kSpans) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(span.unit) << " " << span.lo);
    const auto table = prepare_calendar_table(
        span.unit, stats(static_cast<double>(span.lo), static_cast<double>(span.hi)));
    ASSERT_TRUE(table);
    const PreparedRule rule(table);
    const std::vector<int64_t>& b = table->boundaries;
    // The first boundary is lo's bucket start and the second-to-last is hi's. The last boundary
    // only closes hi's bucket.
    EXPECT_EQ(b.front(), calendar_bucket_start(span.unit, span.lo));
    EXPECT_EQ(b[b.size() - 2], calendar_bucket_start(span.unit, span.hi));
    // An instant before the first boundary, at or after the last one, or at either i64 end has no
    // bucket.
    EXPECT_FALSE(rule.index_of(b.front() - 1));
    EXPECT_FALSE(rule.index_of(b.back()));
    EXPECT_FALSE(rule.index_of(kMin));
    EXPECT_FALSE(rule.index_of(kMax));
    for (size_t j = 0; j + 1 < b.size(); ++j) {
      // The millisecond before each boundary still rounds to the previous start, so the boundaries
      // are exactly the calendar's starts.
      ASSERT_EQ(calendar_bucket_start(span.unit, b[j + 1] - 1), b[j]) << j;
      ASSERT_EQ(calendar_bucket_start(span.unit, b[j]), b[j]) << j;
      for (int64_t t : {b[j], b[j] + 1, (b[j] + b[j + 1]) / 2, b[j + 1] - 1}) {
        ASSERT_EQ(rule.index_of(t), static_cast<int64_t>(j)) << t;
      }
      // The key of bucket j is its opening boundary as a double.
      ASSERT_EQ(rule.key_of(static_cast<int64_t>(j)), static_cast<double>(b[j]));
    }
  }
}

}  // namespace
}  // namespace kest::agg::date_histogram
