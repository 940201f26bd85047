/*
 * Reads numbers written as text under one fixed grammar. trim_white_space decodes UTF-8 forward
 * from the front and backward from the end, stopping at the first code point that is not white
 * space. parse_decimal_i64 builds an unsigned magnitude with overflow checks and applies the sign
 * at the end. parse_decimal_f64 checks the literal's grammar itself, lets from_chars compute the
 * value of the unsigned body, and turns an out-of-range result into infinity or zero. The parsers
 * do not trim for themselves.
 */
#include "mapping/numeric_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace kest::mapping {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at text[i] and its length; a malformed
// sequence decodes as one byte that is no white space.
uint32_t decode_at(std::string_view text, size_t i, size_t& length) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  length = 1;
  if (c < 0x80) return c;
  // The lead byte gives the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four. A
  // continuation byte or 0xF8 and above gives 0 and decodes as malformed, and 0xFFFFFFFF is never
  // white space, so trimming stops there.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0xFFFFFFFF;
  // 0x7F >> n keeps the lead byte's payload bits: for n = 2 the mask is 0x1F, the five x bits of
  // 110xxxxx.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  length = n;
  return cp;
}

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t length = 0;
    uint32_t cp = decode_at(text, start, length);
    // When decoding from `start` does not end exactly at `end` (a stray continuation byte or a
    // cut-off sequence), trimming stops, so malformed trailing bytes are kept.
    if (start + length != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses when magnitude * 10 + digit would exceed UINT64_MAX, before it can wrap.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // One more than INT64_MAX is allowed, because the magnitude of INT64_MIN is 2^63. That value
    // is returned directly, since negating it as int64_t would overflow.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // NaN ignores the sign.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The grammar is checked here rather than left to from_chars, whose own
  // grammar differs (no leading "+", its own spellings of infinity).
  // `first_digit` is the decimal exponent of the first non-zero digit before
  // the written exponent is applied.
  size_t i = 0;
  size_t int_digits = 0;
  int64_t first_digit = 0;
  bool nonzero_seen = false;
  size_t significant_start = 0;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0' && !nonzero_seen) {
      nonzero_seen = true;
      significant_start = i;
    }
    ++int_digits;
    ++i;
  }
  // For "00123", significant_start is 2 and i is 5, so first_digit is 2: the 1 stands for 10^2.
  if (nonzero_seen) first_digit = static_cast<int64_t>(i - significant_start) - 1;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      ++frac_digits;
      if (body[i] != '0' && !nonzero_seen) {
        nonzero_seen = true;
        // For ".005", the 5 is the third fraction digit, so first_digit is -3.
        first_digit = -static_cast<int64_t>(frac_digits);
      }
      ++i;
    }
  }
  // A body of only ".", or an empty one, is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      // The exponent stops growing once it reaches 100000, so it cannot overflow however many
      // digits follow.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Any trailing character, white space included, is refused.
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  // The body is parsed without its sign, and the sign is applied afterwards.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // With no non-zero digit the value is zero, whatever the exponent.
    if (!nonzero_seen) return sign * 0.0;
    // Out of range is either overflow or underflow; the decimal exponent of
    // the first significant digit tells which.
    return first_digit + exponent > 0 ? sign * std::numeric_limits<double>::infinity()
                                      : sign * 0.0;
  }
  // Any other error, or a parse that stops short of the end, is refused.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // The sign applies here too, so "-0" gives negative zero.
  return sign * value;
}

}  // namespace kest::mapping
