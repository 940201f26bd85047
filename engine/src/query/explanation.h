#pragma once

// The explanation of one document's score, and the number formats its texts
// use.

#include <string>
#include <vector>

namespace kest::query {

struct Explanation {
  float value = 0.0f;
  std::string description;
  std::vector<Explanation> details;

  bool operator==(const Explanation&) const = default;
};

// The shortest decimal that reads back as the same 32-bit float, in plain
// notation (no exponent) and without a fractional part when integral: 3 -> "3",
// 0.1f -> "0.1", 1e20f -> "100000000000000000000". Non-finite values give
// "inf", "-inf" and "nan".
std::string format_float(float value);

// value with exactly `digits` digits after the decimal point, rounded to
// nearest: format_float_fixed(12.34f, 1) -> "12.3".
std::string format_float_fixed(float value, int digits);

}  // namespace kest::query
