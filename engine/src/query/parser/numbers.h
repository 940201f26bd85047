#pragma once

// Number conversions and number text shared by the query tree's display forms
// and the clause parsers.

#include <string>

namespace kest::query {

// The 32-bit float nearest to v, rounding to nearest-even as the hardware
// does. Magnitudes beyond the float range become infinities instead of being
// left to a plain cast, which is undefined behaviour there.
float to_f32(double v);

// The shortest decimal text that reads back to the same value, in plain
// notation (never an exponent) and without a fractional part when the value
// is integral: 10.0 gives "10", 2.5 gives "2.5", 1e21 gives
// "1000000000000000000000". Non-finite values give "inf", "-inf" or "nan".
std::string plain_decimal(double v);
// The same rule for a 32-bit float: 0.3f gives "0.3", not the digits of its
// widened double.
std::string plain_decimal(float v);

}  // namespace kest::query
