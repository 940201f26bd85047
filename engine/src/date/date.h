#pragma once

// Date texts and JSON values turned into epoch milliseconds (signed 64-bit
// counts of milliseconds since 1970-01-01T00:00:00Z, proleptic Gregorian).
//
// A date text names a period, not an instant: "2024" is the whole year,
// "2024-03-05T10" one hour. parse_date_bounds returns the first and last
// millisecond of that period so that a document's date can be indexed as the
// period's start while a range bound such as "2024-03" can reach to the end of
// March. All functions are pure and thread-safe; none of them fails with an
// error: what cannot be read gives std::nullopt and callers decide what that
// means.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace kest::date {

inline constexpr int64_t kMillisPerSecond = 1000;
inline constexpr int64_t kMillisPerMinute = 60 * kMillisPerSecond;
inline constexpr int64_t kMillisPerHour = 60 * kMillisPerMinute;
inline constexpr int64_t kMillisPerDay = 24 * kMillisPerHour;

// Both bounds inclusive, in epoch milliseconds (UTC).
struct DateBounds {
  int64_t lower = 0;
  int64_t upper = 0;
  bool operator==(const DateBounds&) const = default;
};

// True when the text begins with "now" or contains "||". It only classifies;
// nothing here evaluates date math.
bool is_date_math(std::string_view text);

// Days from 1970-01-01 to the first day of the month (negative before 1970).
// REQUIRES: 1 <= month <= 12 and |year| <= kMaxCivilYear (keeps the
// arithmetic far from overflow).
inline constexpr int64_t kMaxCivilYear = int64_t{1} << 40;
int64_t days_from_civil(int64_t year, uint32_t month);

struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1 .. 12
  uint32_t day = 1;    // 1 .. 31
  bool operator==(const CivilDate&) const = default;
};

// The calendar date of a day number (days from 1970-01-01, negative before);
// the inverse of days_from_civil. Every i64 day number of an i64 millisecond
// count (|days| < 2^47) gives a year within kMaxCivilYear.
CivilDate civil_from_days(int64_t days);

// An optional "-" followed by one or more ASCII digits and nothing else, read
// as a signed 64-bit number (INT64_MIN included); nullopt otherwise or on
// overflow.
std::optional<int64_t> parse_epoch_str(std::string_view text);

// The first and last millisecond of the period named by an ISO-style date or
// date-time: YYYY[-MM[-DD]][Thh[:mm[:ss]]][(.|,)fraction][Z|(+|-)hh[[:]mm]].
// A zone shifts the period to UTC; without one the text is UTC.
std::optional<DateBounds> parse_date_bounds(std::string_view text);

// A JSON value as epoch milliseconds: a string through parse_date_bounds
// (its lower bound) or else parse_epoch_str; an integer that fits in i64 as
// itself; anything else (floats included, even whole ones) gives nullopt.
std::optional<int64_t> parse_epoch_millis(const json::Value& value);

}  // namespace kest::date
