#pragma once

#include <cstdint>
#include <string>

namespace kest::storage {

// A wait limit as the caller gives it: whole seconds plus nanoseconds.
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

inline constexpr Duration kDefaultWriteTimeout{5, 0};
// Deadlines are computed on the monotonic clock, whose range is a few hundred
// years; longer waits are cut to this, which is forever for any caller.
inline constexpr uint64_t kMaxWaitSeconds = uint64_t{100} * 365 * 24 * 3600;

// "1 s", "0.25 s", "1.5 s": whole seconds and up to three decimals.
inline std::string describe_seconds(Duration d) {
  std::string out = std::to_string(d.seconds);
  const uint32_t millis = d.nanos / 1'000'000;
  if (millis != 0) {
    std::string frac = std::to_string(1000 + millis).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " s";
}

}  // namespace kest::storage
