#pragma once

// Conversions the aggregations need without undefined behaviour: floats to
// integers saturate (NaN gives 0), and numbers print in their shortest form.

#include <cstdint>
#include <string>

namespace kest::agg {

// v truncated toward zero into [0, UINT64_MAX]; NaN and negatives give 0.
uint64_t saturating_u64(double v) noexcept;

// The shortest text that reads back as v ("2", "0.5", "1e+300", "inf").
std::string shortest(double v);

// The shortest text that reads back as v, never with an exponent: 50 gives
// "50", 99.9 gives "99.9", 1e21 gives "1000000000000000000000".
std::string shortest_fixed(double v);

}  // namespace kest::agg
