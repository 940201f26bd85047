#include "convert/write_timeout.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "binding/args.h"
#include "binding/errors.h"

namespace kest::python {

namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kNanosPerSecond = 1e9;

}  // namespace

std::optional<storage::Duration> seconds_to_duration(double seconds) {
  // The negated comparison also refuses NaN.
  if (!(seconds >= 0.0 && seconds < kTwoTo64)) return std::nullopt;
  double whole = std::floor(seconds);
  // Every double of 2^53 or more is integral, so `whole` converts exactly
  // and the fraction is only ever non-zero for small values.
  auto secs = static_cast<uint64_t>(whole);
  auto nanos = static_cast<uint64_t>(std::llround((seconds - whole) * kNanosPerSecond));
  if (nanos >= 1'000'000'000) {
    ++secs;  // cannot wrap: a fraction exists only far below 2^64
    nanos -= 1'000'000'000;
  }
  return storage::Duration{secs, static_cast<uint32_t>(nanos)};
}

std::optional<storage::Duration> arg_write_timeout(PyObject* argument, const char* name) {
  std::optional<double> seconds = binding::arg_f64(argument, name);
  if (!seconds) return std::nullopt;
  std::optional<storage::Duration> duration = seconds_to_duration(*seconds);
  if (!duration) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", *seconds);
    binding::raise(PyExc_ValueError, std::string(name) +
                                         " must be a non-negative number of seconds below 2^64, "
                                         "got " + shown);
  }
  return duration;
}

}  // namespace kest::python
