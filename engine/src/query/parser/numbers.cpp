#include "query/parser/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kest::query {

namespace {

// Halfway between the largest finite float and 2^128: the smallest double
// that rounds to infinity. The largest float has an odd significand, so the
// tie itself rounds up to infinity as well.
constexpr double kF32OverflowThreshold = 0x1.ffffffp127;

template <typename F>
std::string plain(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest round-trip form; the
  // widest case is the smallest subnormal double, about 330 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

float to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(v) > kMax) {
    float huge = std::fabs(v) >= kF32OverflowThreshold ? std::numeric_limits<float>::infinity()
                                                       : std::numeric_limits<float>::max();
    return v < 0 ? -huge : huge;
  }
  return static_cast<float>(v);
}

std::string plain_decimal(double v) { return plain(v); }
std::string plain_decimal(float v) { return plain(v); }

}  // namespace kest::query
