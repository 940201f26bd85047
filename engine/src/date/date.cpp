/*
 * Reads date texts and JSON values into epoch milliseconds. parse_date_bounds walks the text with
 * a Cursor and fills in the date and time fields, while Precision records the last element it
 * read. It then turns the civil date into a day count through days_from_civil, adds the time of
 * day, and derives the period's exclusive end from the precision. Finally both bounds are shifted
 * by the zone offset. civil_from_days inverts days_from_civil using the same March-based 400-year
 * eras, and parse_epoch_millis tries a date text before a plain integer text.
 */
#include "date/date.h"

#include "core/check.h"

namespace kest::date {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t days_in_month(int64_t year, uint32_t month) {
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // The month must already be in 1..12, since it indexes kDays directly; parse_date_bounds checks
  // the range before calling.
  return kDays[month - 1];
}

// The element a date text ends with decides the length of the period it names.
enum class Precision : uint8_t { Year, Month, Day, Hour, Minute, Second, Millisecond };

// Cursor over the text; every read checks the remaining length.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peek_digit() const { return pos_ < text_.size() && is_digit(text_[pos_]); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly n digits, as a number.
  std::optional<uint32_t> digits(size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap around.
    if (text_.size() - pos_ < n) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    pos_ += n;
    return v;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Two digits within [0, max].
std::optional<uint32_t> two_digits_at_most(Cursor& in, uint32_t max) {
  auto v = in.digits(2);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// 1 to 9 digits after the separator; the first three give milliseconds and
// the rest are read but do not count.
std::optional<int64_t> fraction_millis(Cursor& in) {
  int64_t millis = 0;
  size_t count = 0;
  static constexpr int64_t kScale[] = {100, 10, 1};
  while (in.peek_digit()) {
    // A tenth digit fails the whole text. Only the first three digits are weighted, so "5" gives
    // 500, "05" gives 50 and "123456" gives 123.
    if (count == 9) return std::nullopt;
    if (count < 3) millis += (in.peek() - '0') * kScale[count];
    in.advance();
    ++count;
  }
  if (count == 0) return std::nullopt;
  return millis;
}

// The zone's offset from UTC in milliseconds: "Z" as the last character, or a
// sign with hh, hh:mm or hhmm.
std::optional<int64_t> zone_offset(Cursor& in) {
  if (in.peek_is('Z')) {
    in.advance();
    // A "Z" must be the last character, so "Z+01" is rejected.
    return in.at_end() ? std::optional<int64_t>(0) : std::nullopt;
  }
  // Callers reach this only after at_zone, so anything other than "+" here is "-". For example,
  // "+05:30" gives (5*3600 + 30*60) * 1000 = 19,800,000.
  int64_t sign = in.peek() == '+' ? 1 : -1;
  in.advance();
  auto hh = two_digits_at_most(in, 23);
  if (!hh) return std::nullopt;
  uint32_t mm = 0;
  if (!in.at_end()) {
    if (in.peek_is(':')) in.advance();
    auto m = two_digits_at_most(in, 59);
    if (!m) return std::nullopt;
    mm = *m;
  }
  return sign * (static_cast<int64_t>(*hh) * 3600 + mm * 60) * kMillisPerSecond;
}

bool at_zone(const Cursor& in) { return in.peek_is('Z') || in.peek_is('+') || in.peek_is('-'); }

}  // namespace

bool is_date_math(std::string_view text) {
  if (text.size() < 2) return false;
  return text.starts_with("now") || text.find("||") != std::string_view::npos;
}

int64_t days_from_civil(int64_t year, uint32_t month) {
  KEST_CHECK(month >= 1 && month <= 12);
  KEST_CHECK(year <= kMaxCivilYear && year >= -kMaxCivilYear);
  // Counts from 0000-03-01 so that the leap day falls at the end of a year.
  const int64_t y = month <= 2 ? year - 1 : year;
  // This is floor division for negative years: y = -1 gives -400 / 400 = -1, so year_of_era stays
  // in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t month_from_march = (static_cast<int64_t>(month) + 9) % 12;
  // Gives the day within the March-based year on which the month starts: March 0, April (153 + 2)
  // / 5 = 31.
  const int64_t day_of_year = (153 * month_from_march + 2) / 5;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Each era holds 146097 days, and the subtraction moves day 0 to 1970-01-01. Tracing (1970, 1):
  // y = 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(int64_t days) {
  // The same March-based eras as days_from_civil, read backwards.
  const int64_t z = days + 719468;
  // Floor division again, so day_of_era lands in 0..146096 for days before the epoch too.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;  // 0 .. 146096
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;  // 0 = March
  CivilDate out;
  out.day = static_cast<uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  // month_from_march 0..9 maps to March..December and 10..11 to January..February; the next line
  // moves those two into the following year.
  out.month = static_cast<uint32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  out.year = year_of_era + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

std::optional<int64_t> parse_epoch_str(std::string_view text) {
  bool negative = false;
  size_t i = 0;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  }
  // An empty text or a lone "-" has no digits.
  if (i == text.size()) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // magnitude * 10 + digit stays within limit exactly when magnitude <= (limit - digit) / 10, so
    // the check runs before anything can overflow.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Negating in unsigned arithmetic turns 2^63 into INT64_MIN without signed overflow.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::optional<DateBounds> parse_date_bounds(std::string_view text) {
  Cursor in(text);
  // The year is exactly four digits, 0000..9999, with no sign.
  auto year_digits = in.digits(4);
  if (!year_digits) return std::nullopt;
  const int64_t year = *year_digits;
  uint32_t month = 1;
  uint32_t day = 1;
  int64_t time_millis = 0;
  Precision precision = Precision::Year;

  if (in.peek_is('-')) {
    in.advance();
    auto m = in.digits(2);
    if (!m || *m < 1 || *m > 12) return std::nullopt;
    month = *m;
    precision = Precision::Month;
    if (in.peek_is('-')) {
      in.advance();
      auto d = in.digits(2);
      // The day is checked against the real length of the month, so "2023-02-29" fails while
      // "2024-02-29" is accepted.
      if (!d || *d < 1 || *d > days_in_month(year, month)) return std::nullopt;
      day = *d;
      precision = Precision::Day;
    }
  }

  if (in.peek_is('T')) {
    in.advance();
    auto hh = two_digits_at_most(in, 23);
    if (!hh) return std::nullopt;
    time_millis += *hh * kMillisPerHour;
    precision = Precision::Hour;
    if (in.peek_is(':')) {
      in.advance();
      auto mm = two_digits_at_most(in, 59);
      if (!mm) return std::nullopt;
      time_millis += *mm * kMillisPerMinute;
      precision = Precision::Minute;
      if (in.peek_is(':')) {
        in.advance();
        auto ss = two_digits_at_most(in, 59);
        if (!ss) return std::nullopt;
        time_millis += *ss * kMillisPerSecond;
        precision = Precision::Second;
      }
    }
    if (in.peek_is('.') || in.peek_is(',')) {
      in.advance();
      auto millis = fraction_millis(in);
      if (!millis) return std::nullopt;
      time_millis += *millis;
      precision = Precision::Millisecond;
    }
  }

  int64_t offset = 0;
  if (!in.at_end()) {
    // Whatever is left must be a zone that runs to the end of the text.
    if (!at_zone(in)) return std::nullopt;
    auto zone = zone_offset(in);
    if (!zone || !in.at_end()) return std::nullopt;
    offset = *zone;
  }

  // For "2024-03", start is midnight on March 1 and the Month case makes end midnight on April 1.
  // The bounds then run from March 1 to one millisecond before April.
  const int64_t day_start = (days_from_civil(year, month) + day - 1) * kMillisPerDay;
  const int64_t start = day_start + time_millis;
  int64_t end = 0;
  switch (precision) {
    case Precision::Year: end = days_from_civil(year + 1, 1) * kMillisPerDay; break;
    case Precision::Month:
      end = (month == 12 ? days_from_civil(year + 1, 1) : days_from_civil(year, month + 1)) *
            kMillisPerDay;
      break;
    case Precision::Day: end = start + kMillisPerDay; break;
    case Precision::Hour: end = start + kMillisPerHour; break;
    case Precision::Minute: end = start + kMillisPerMinute; break;
    case Precision::Second: end = start + kMillisPerSecond; break;
    case Precision::Millisecond: end = start + 1; break;
  }
  // Subtracting the offset turns local time into UTC: "T10+01" starts at 09:00Z. The extra -1
  // makes the upper bound inclusive.
  return DateBounds{start - offset, end - offset - 1};
}

std::optional<int64_t> parse_epoch_millis(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      std::string_view text = value.get_string();
      // The date reading wins, so a four-digit text such as "1700" is taken as the start of the
      // year 1700, not as 1700 milliseconds.
      if (auto bounds = parse_date_bounds(text)) return bounds->lower;
      return parse_epoch_str(text);
    }
    case boost::json::kind::int64: return value.get_int64();
    case boost::json::kind::uint64: {
      const uint64_t v = value.get_uint64();
      // Values above INT64_MAX cannot be represented and give nullopt instead of wrapping.
      if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default: return std::nullopt;
  }
}

}  // namespace kest::date
