#include "query/explanation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace kest::query {
namespace {

std::string non_finite(float value) {
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_float(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  // Shortest round-trip digits in scientific form ("d.ddde+XX"), then laid
  // out in plain notation: fixed-format to_chars would print the exact binary
  // value of large numbers (1e20f as 100000002004087734272) instead of the
  // shortest digits padded with zeros.
  std::array<char, 32> buf;
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.digits x 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string format_float_fixed(float value, int digits) {
  if (!std::isfinite(value)) return non_finite(value);
  // 39 integral digits, a sign and a point fit with 40 fractional digits.
  digits = std::clamp(digits, 0, 40);
  std::array<char, 96> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                               digits);
  return std::string(buf.data(), r.ptr);
}

}  // namespace kest::query
