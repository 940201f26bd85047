#pragma once

#include <chrono>
#include <cstdint>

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

// now + d without overflow.
inline std::chrono::steady_clock::time_point deadline_after(Duration d) {
  if (d.seconds >= kMaxWaitSeconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(kMaxWaitSeconds);
  }
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(static_cast<int64_t>(d.seconds)) +
         std::chrono::nanoseconds(static_cast<int64_t>(d.nanos));
}

}  // namespace kest::storage
