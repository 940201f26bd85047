#pragma once

// Numbers written as text, read the one way that dynamic mapping and the
// document walk share: a field whose type was inferred from a string must
// accept that same string when the document is read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kest::mapping {

// The text without leading and trailing characters of the Unicode
// White_Space property (ASCII blanks, NEL, NBSP, the U+2000 spaces, line and
// paragraph separators, ideographic space, ...).
std::string_view trim_white_space(std::string_view text);

// An optional single "+" or "-", then one or more ASCII digits and nothing
// else, within the signed 64-bit range. A lone sign is not a number.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

// A decimal floating-point literal: optional sign, digits with an optional
// fraction and an optional exponent ("1", "1.", ".5", "1e3", "-2.5E-3"), or
// the words inf, infinity and nan in any case. Values beyond the double
// range give an infinity, values below it zero. Hexadecimal forms and blanks
// are refused.
std::optional<double> parse_decimal_f64(std::string_view text);

}  // namespace kest::mapping
