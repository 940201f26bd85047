/*
 * Checks how query explanations print floats. format_float writes the shortest digits that read
 * back as the same float, in plain decimals with no exponent, even at the largest float and the
 * smallest subnormal. format_float_fixed rounds the exact binary value to a fixed number of
 * decimals.
 */
#include "query/explanation.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace kest::query {
namespace {

TEST(Explanation, FloatsAreWrittenShortestAndPlain) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {3.0f, "3"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {12.34f, "12.34"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::bit_cast<float>(1u), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const Case& c : cases) {
    // Names the failing case's expected text in the failure output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float(c.value), c.text);
  }
}

TEST(Explanation, FixedDigitsRoundTheExactValue) {
  EXPECT_EQ(format_float_fixed(12.34f, 1), "12.3");
  EXPECT_EQ(format_float_fixed(1.0f, 1), "1.0");
  EXPECT_EQ(format_float_fixed(0.25f, 1), "0.2");  // exactly half: to even
  // Rounding up at the first decimal carries into the units digit: 2.96 gives 3.0.
  EXPECT_EQ(format_float_fixed(2.96f, 1), "3.0");
}

}  // namespace
}  // namespace kest::query
