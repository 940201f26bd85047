/*
 * Tests three text helpers, each through a table of cases run with SCOPED_TRACE so that a failure
 * names its input. trim_white_space strips white space characters from both ends of a UTF-8 string
 * and leaves its inside alone. parse_decimal_i64 accepts only an optional sign and digits that fit
 * an int64_t. parse_decimal_f64 accepts decimal literals with an optional fraction and exponent,
 * as well as named infinities and NaN, and rejects any surrounding text.
 */
#include "mapping/numeric_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kest::mapping {
namespace {

// Only whole characters at the ends are removed. White space between digits stays, as "4 2" shows,
// and a byte sequence that is cut short at either end is kept as it is.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {" 42 ", "42"},
      {"\t\n\v\f\r42\r\n", "42"},
      {"\xC2\xA0" "42" "\xC2\x85", "42"},                      // NBSP, NEL
      {"\xE3\x80\x80" "4 2" "\xE2\x80\xA8", "4 2"},             // ideographic space, LS
      {"\xE2\x80\x8B" "42", "\xE2\x80\x8B" "42"},               // zero width space is not one
      {"\xE2\x80\x80\xE2\x80\x8A", ""},                         // U+2000, U+200A
      {"\xA0" "42", "\xA0" "42"},                               // a stray byte is kept
      {"42\xC2", "42\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

// Both range limits are accepted, and one past either limit gives nullopt rather than wrapping.
// The input must be the whole number: no white space, fraction or exponent is allowed.
TEST(ParseDecimalI64, SignedDigitsWithinRange) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_decimal_i64(c.in), c.out);
  }
}

// Out-of-range values saturate rather than fail. "0.0000000001e400" is 1e390, above the largest
// double (about 1.8e308), so it becomes inf. "0.00001e-320" is 1e-325, below the smallest
// subnormal (about 4.9e-324), so it becomes 0.0.
TEST(ParseDecimalF64, DecimalLiteralsAndTheirLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    std::optional<double> out;
  };
  const Case cases[] = {
      {"2.5", 2.5},
      {"+2.5", 2.5},
      {"-2.5e-3", -0.0025},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"00.5", 0.5},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"0.0000000001e400", inf},
      {"1e-400", 0.0},
      {"0.00001e-320", 0.0},
      {"0e99999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_decimal_f64(c.in), c.out);
  }
  // NaN is checked apart from the table because it never compares equal to itself, so EXPECT_EQ on
  // the optional would fail even for a correct parse.
  std::optional<double> nan = parse_decimal_f64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace kest::mapping
