#pragma once

// Write-timeout arguments: a number of seconds as Python gives it, turned
// into the wait limit the index facade takes.

#include <optional>

#include "binding/python.h"
#include "storage/duration.h"

namespace kest::python {

// The duration of `seconds`, rounded to the nearest nanosecond; nullopt for
// a negative value, NaN, or 2^64 seconds or more, which no duration holds.
std::optional<storage::Duration> seconds_to_duration(double seconds);

// Converts argument (parameter `name`) to a duration. A value that is not a
// number raises the binding's TypeError naming the parameter; a number with
// no duration raises ValueError "{name} must be a non-negative number of
// seconds below 2^64, got {value}". nullopt on failure.
std::optional<storage::Duration> arg_write_timeout(PyObject* argument, const char* name);

}  // namespace kest::python
