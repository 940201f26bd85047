/*
 * Converts floats to unsigned integers with range checks before the cast, and prints doubles in
 * shortest round-trip form through std::to_chars, in general or fixed notation.
 */
#include "agg/numbers.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kest::agg {

uint64_t saturating_u64(double v) noexcept {
  // The negated test sends NaN, zero and every negative to 0.
  if (!(v > 0)) return 0;
  // 2^64 is exactly representable; every double below it converts safely.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

namespace {

std::string chars(double v, bool fixed) {
  // NaN and the infinities get fixed spellings before to_chars is called.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 400 characters hold the longest fixed rendering, about 309 integer digits for the largest
  // double.
  std::array<char, 400> buf{};
  const auto r = fixed ? std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                       std::chars_format::fixed)
                       : std::to_chars(buf.data(), buf.data() + buf.size(), v);
  // r.ptr marks the end of what to_chars wrote.
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string shortest(double v) { return chars(v, false); }
std::string shortest_fixed(double v) { return chars(v, true); }

}  // namespace kest::agg
