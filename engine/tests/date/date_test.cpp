/*
 * Checks the date helpers. parse_date_bounds turns a date text into the first and last millisecond
 * since 1970 (UTC unless an offset is given) of the period it names. days_from_civil and
 * civil_from_days convert between calendar dates and day numbers, and the epoch parsers read
 * milliseconds from text or JSON. The calendar arithmetic is checked against a plain day-by-day
 * walk.
 */
#include "date/date.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kest::date {
namespace {

// Both bounds are inclusive, so a year ends one millisecond before the next year starts. A text
// with fractional seconds names a single millisecond, so its lower and upper bounds are equal.
struct BoundsCase {
  const char* text;
  int64_t lower;
  int64_t upper;
};

// Hand-checked against an independent calendar implementation.
const BoundsCase kBounds[] = {
    {"1970", 0, 31535999999},
    {"1969-12-31", -86400000, -1},
    {"2024", 1704067200000, 1735689599999},
    {"2024-02", 1706745600000, 1709251199999},
    {"2024-03-05T10", 1709632800000, 1709636399999},
    {"2024-03-05T10:15:30.5", 1709633730500, 1709633730500},
    {"2024-03-05T10:00+01:00", 1709629200000, 1709629259999},
    {"2024-03-05T10,5", 1709632800500, 1709632800500},
    {"2024-03-05T10:15:30.123456789", 1709633730123, 1709633730123},
    {"2024-03-05T10:15-0530", 1709653500000, 1709653559999},
    {"2024-03-05T10:15:30Z", 1709633730000, 1709633730999},
    {"2024Z", 1704067200000, 1735689599999},
    {"2024-03+01:00", 1709247600000, 1711925999999},
    {"2024-03-05-01", 1709596800000 + 3600000, 1709596800000 + 86400000 + 3600000 - 1},
    {"2024T10", 1704067200000 + 36000000, 1704067200000 + 36000000 + 3599999},
    {"0000-01-01", -62167219200000, -62167132800001},
    {"2024-02-29", 1709164800000, 1709251199999},
    {"2000-02-29", 951782400000, 951868799999},
    {"2024-12", 1733011200000, 1735689599999},
};

// The precision of the text sets the width: 2024-03-05T10 spans an hour (upper = lower + 3599999),
// and adding minutes narrows it to 59999 ms. An offset is undone: 10:15 at -0530 is 1709632800000
// + 900000 + 19800000 = 1709653500000. A fraction after the hour alone, as in T10,5, still counts
// milliseconds, and digits past the third are cut.
TEST(ParseDateBounds, GivesFirstAndLastMillisecondOfTheNamedPeriod) {
  for (const auto& c : kBounds) {
    SCOPED_TRACE(c.text);
    auto bounds = parse_date_bounds(c.text);
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->lower, c.lower);
    EXPECT_EQ(bounds->upper, c.upper);
  }
}

// Each text breaks one rule. The year must be exactly four digits, month and day must have two
// digits and exist (2023-02-29 and 2100-02-29 do not), the hour must be below 24, T must be upper
// case, and an offset is ±HH, ±HHMM or ±HH:MM within range. Nothing may surround the text.
TEST(ParseDateBounds, RefusesEverythingOutsideTheGrammar) {
  const char* kInvalid[] = {
      "",         "202",        "12024",         "-2024",          "2024-3",
      "2024-13",  "2024-00",    "2023-02-29",    "2100-02-29",     "2024-04-31",
      "2024-03-05T24",          "2024-03-05T23:59:60",             "2024-03-05 10",
      "2024-03-05T10:15:30.1234567890",          "20240305",       "2024-03-05T10z",
      "2024-03-05T10Z ",        "2024-03-05T10+1",                 "2024-03-05T10+010",
      "2024-03-05T10+01:0",     "2024-03-05T10+24",                "2024-03-05T10+01:60",
      "2024.5",   "2024-03-05T10.",              "2024-03-05T10.x",                "2024-03-05TT10",
      "2024-03-05t10",          "2024-03-05T10ZZ",                 "2024-03-05T10:5",
      "2024-03-05T",            "2024-03-05T10:15:30Z+01",         "2024-03-05T1",
      "2024-03-05T10:15:30.5.5", "now",          "2024 ",         " 2024",
  };
  for (const char* text : kInvalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_date_bounds(text).has_value());
  }
}

// A day-by-day walk from 1970 is the model for the closed-form day count.
TEST(DaysFromCivil, MatchesADayByDayWalk) {
  auto month_length = [](int64_t y, uint32_t m) -> int64_t {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  // days_from_civil(y, m) is the day number of the first of that month, with 1970-01 as day 0.
  // Each month is checked before its length is added.
  int64_t days = 0;
  for (int64_t y = 1970; y <= 2500; ++y) {
    for (uint32_t m = 1; m <= 12; ++m) {
      ASSERT_EQ(days_from_civil(y, m), days) << y << "-" << m;
      days += month_length(y, m);
    }
  }
  // Going back, the length is subtracted first, so 1969-12 must give -31. The walk reaches year
  // -400 to cross year 0.
  days = 0;
  for (int64_t y = 1969; y >= -400; --y) {
    for (uint32_t m = 12; m >= 1; --m) {
      days -= month_length(y, m);
      ASSERT_EQ(days_from_civil(y, m), days) << y << "-" << m;
    }
  }
}

// Walking the calendar a day at a time from 1970 (both ways) is the model
// for the closed-form inverse.
TEST(CivilFromDays, MatchesADayByDayWalk) {
  const auto month_length = [](int64_t y, uint32_t m) -> uint32_t {
    static const uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  CivilDate at;
  for (int64_t d = 0; d < 200 * 366; ++d) {
    ASSERT_EQ(civil_from_days(d), at) << d;
    if (++at.day > month_length(at.year, at.month)) {
      at.day = 1;
      if (++at.month > 12) {
        at.month = 1;
        ++at.year;
      }
    }
  }
  // From day -1 backwards: when the day falls to 0, the month and maybe the year step back, then
  // the day becomes that month's last.
  at = CivilDate{1969, 12, 31};
  for (int64_t d = -1; d > -500 * 366; --d) {
    ASSERT_EQ(civil_from_days(d), at) << d;
    if (--at.day == 0) {
      if (--at.month == 0) {
        at.month = 12;
        --at.year;
      }
      at.day = month_length(at.year, at.month);
    }
  }
}

// At the ends of the millisecond range the day numbers are far beyond any
// walk; there the two conversions must still invert each other.
TEST(CivilFromDays, InvertsDaysFromCivilAtTheEndsOfTheMillisecondRange) {
  for (int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     int64_t{-62167219200000}, int64_t{1709164800000}}) {
    // Floor division: / truncates toward zero, so a negative remainder needs one day less. For
    // example, ms = -1 gives 0 - 1 = day -1, while an exact negative multiple keeps its quotient.
    const int64_t days = ms / kMillisPerDay - (ms % kMillisPerDay < 0 ? 1 : 0);
    const CivilDate c = civil_from_days(days);
    SCOPED_TRACE(ms);
    EXPECT_EQ(days_from_civil(c.year, c.month) + c.day - 1, days);
  }
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  // 1709164800000 / 86400000 = 19782, matching the lower bound of 2024-02-29 in the bounds table.
  EXPECT_EQ(civil_from_days(19782), (CivilDate{2024, 2, 29}));
}

// Leading zeros are allowed and -0 reads as 0. A value one past either end of int64 is refused.
TEST(ParseEpochStr, ReadsOptionalMinusAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"1700000000000", 1700000000000},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_epoch_str(c.text), c.value);
  }
}

// Strings go through the date grammar first, so 1234 is that year. Only text the grammar refuses,
// such as a 13-digit number, is read as epoch milliseconds. Integers must fit int64, and floats
// are refused even when whole.
TEST(ParseEpochMillis, ReadsStringsAsDatesFirstAndIntegersAsThemselves) {
  struct Case {
    const char* name;
    json::Value value;
    std::optional<int64_t> millis;
  };
  const Case kCases[] = {
      {"four digit string is a year", json::Value("1234"), -23225875200000},
      {"thirteen digit string is epoch millis", json::Value("1700000000000"), 1700000000000},
      {"date string", json::Value("2024-02"), 1706745600000},
      {"garbage string", json::Value("soon"), std::nullopt},
      {"negative integer", json::Value(int64_t{-5}), -5},
      {"u64 within i64", json::Value(uint64_t{INT64_MAX}), INT64_MAX},
      {"u64 above i64", json::Value(uint64_t{1} << 63), std::nullopt},
      {"whole float", json::Value(5.0), std::nullopt},
      {"bool", json::Value(true), std::nullopt},
      {"null", json::Value(nullptr), std::nullopt},
      {"array", json::Value(json::Array{1}), std::nullopt},
      {"object", json::Value(json::Object{}), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_epoch_millis(c.value), c.millis);
  }
}

// True for text starting with now or holding || anywhere. A lone | or a prefix of now is not date
// math.
TEST(IsDateMath, ClassifiesNowPrefixAndDoubleBar) {
  EXPECT_TRUE(is_date_math("now"));
  EXPECT_TRUE(is_date_math("now-1d"));
  EXPECT_TRUE(is_date_math("2024-01-01||+1M"));
  EXPECT_TRUE(is_date_math("||"));
  EXPECT_FALSE(is_date_math("no"));
  EXPECT_FALSE(is_date_math("n"));
  EXPECT_FALSE(is_date_math("|"));
  EXPECT_FALSE(is_date_math(""));
  EXPECT_FALSE(is_date_math("2024-01-01"));
}

}  // namespace
}  // namespace kest::date
