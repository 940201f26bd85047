/*
 * Tests the JSON writer and parser. It covers compact output in insertion order, the text forms of
 * numbers and their exact read-back, and the nesting limit. It also checks the error kind given to
 * malformed input and the refusal of trailing text. The last test covers quoted_text and quoted,
 * which cut long values for messages.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace kest::json {
namespace {

TEST(JsonWriter, NumberForms) {
  struct Case {
    Value v;
    const char* text;
  };
  // Doubles always carry a fraction or an exponent, so 2.0 parses back as a double and not as 2.
  // Among the cases, 1e15 is written in full while 1e16 and 1e21 take exponents. Non-finite values
  // become null. Integers keep every digit, even past 2^63, where a double would round.
  const Case cases[] = {
      {Value(2.0), "2.0"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e21"},
      {Value(-0.0), "-0.0"},
      {Value(0.0), "0.0"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(123456.789), "123456.789"},
      {Value(1e16), "1e16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(0.00001), "0.00001"},
      {Value(9223372036854775808.0), "9.223372036854776e18"},
      {Value(static_cast<uint64_t>(9223372036854775808ull)), "9223372036854775808"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::nan("")), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = to_string(c.v);
    EXPECT_EQ(s, c.text);
    // Only finite doubles are parsed back, and the sign check means -0.0 must stay negative.
    if (c.v.is_double() && std::isfinite(c.v.get_double())) {
      auto back = parse(s).value();
      ASSERT_TRUE(back.is_double());
      EXPECT_EQ(std::signbit(back.get_double()), std::signbit(c.v.get_double()));
      EXPECT_EQ(back.get_double(), c.v.get_double());
    }
  }
}

TEST(JsonWriter, CompactObjectsKeepInsertionOrderAndEscapes) {
  auto v = parse(R"({"b": 1, "a": [true, null, "x\"\\\n\u0001é"]})").value();
  EXPECT_EQ(to_string(v), "{\"b\":1,\"a\":[true,null,\"x\\\"\\\\\\n\\u0001\xC3\xA9\"]}");
}

TEST(JsonParse, DepthLimit) {
  // kMaxDepth nested arrays parse, and one more level is refused.
  std::string ok_text(kMaxDepth, '['), deep_text(kMaxDepth + 1, '[');
  ok_text += std::string(kMaxDepth, ']');
  deep_text += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(parse(ok_text).has_value());
  // The second argument picks the error kind for refused input; without it, as the next test
  // shows, the kind is IndexCorrupted.
  auto r = parse(deep_text, ErrorKind::InvalidQuery);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
}

TEST(JsonParse, MalformedIsCorruptedByDefault) {
  auto r = parse("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
}

// Every double must read back to the same bits, whatever its form in the
// text: the writer's shortest form, and the longer forms other writers
// produce (17 significant digits, exponent notation).
TEST(JsonParse, DoublesReadBackExactly) {
  // The fixed seed draws the same 20000 values on every run.
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    // Even steps take any 64-bit pattern, so subnormals and extreme values can occur. Odd steps
    // spread magnitudes from about 1e-300 to 1e300.
    double v = i % 2 == 0 ? std::bit_cast<double>(rng())  // any bit pattern
                          : unit(rng) * std::pow(10.0, exponent(rng));
    // Infinite and NaN patterns are skipped, since the writer turns them into null.
    if (!std::isfinite(v)) continue;
    char longest[64];
    // Precision 16 in scientific form gives 17 significant digits, enough to name any double
    // exactly.
    auto r = std::to_chars(longest, longest + sizeof longest, v, std::chars_format::scientific, 16);
    for (const std::string& text : {to_string(Value(v)), std::string(longest, r.ptr)}) {
      auto back = parse("[" + text + "]").value();
      ASSERT_TRUE(back.at(0).is_double()) << text;
      ASSERT_EQ(std::bit_cast<uint64_t>(back.at(0).get_double()), std::bit_cast<uint64_t>(v))
          << text;
      ++checked;
    }
  }
  // Two checks per finite value give up to 40000, and the bound leaves room for the few skipped
  // patterns.
  EXPECT_GT(checked, 30000);
}

TEST(JsonParse, NumberEdgeForms) {
  struct Case {
    const char* text;
    double expected;
  };
  // Text with a fraction or exponent, or beyond the integer ranges, parses as the nearest double.
  // 1e400 overflows to infinity, 1e-400 underflows to zero, and -0.0 keeps its sign under the bit
  // comparison.
  const Case cases[] = {
      {"123456789.12345679", 123456789.12345679},
      {"-0.0", -0.0},
      {"0e0", 0.0},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"18446744073709551616", 18446744073709551616.0},  // past uint64
      {"-9223372036854775809", -9223372036854775809.0},  // past int64
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(std::string("{\"n\":") + c.text + "}").value();
    ASSERT_TRUE(v.at("n").is_double());
    EXPECT_EQ(std::bit_cast<uint64_t>(v.at("n").get_double()), std::bit_cast<uint64_t>(c.expected));
  }
  // Integers stay integers.
  EXPECT_TRUE(parse("-9223372036854775808").value().is_int64());
  EXPECT_TRUE(parse("18446744073709551615").value().is_uint64());
}

TEST(JsonParse, TrailingTextIsMalformed) {
  // The input must be exactly one value with only whitespace around it, so empty and blank input
  // are refused too.
  for (const char* text : {"{} {}", "1 2", "[1]x", "", "  "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
  }
  EXPECT_TRUE(parse(" {\"a\": 1.5} ").has_value());
}

}  // namespace
}  // namespace kest::json

namespace kest::json {
namespace {

// A quoted value is cut only past the limit, never inside a character, and
// says how long the whole was.
TEST(JsonQuote, CutsLongValuesAtACharacterBoundary) {
  // kMaxQuotedBytes is 300 here, as the 301-byte length in the second case shows.
  const std::string limit(kMaxQuotedBytes, 'a');
  // 299 'a' bytes, a two-byte é that crosses the limit, and "tail" make 305 bytes.
  const std::string two_byte = std::string(kMaxQuotedBytes - 1, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {limit, limit},
      {limit + "b", limit + "... (301 bytes)"},
      // The cut falls inside "é": the whole character goes.
      {two_byte, std::string(kMaxQuotedBytes - 1, 'a') + "... (305 bytes)"},
      {std::string(1'000'000, 'x'), std::string(kMaxQuotedBytes, 'x') + "... (1000000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(quoted_text(c.text), c.want);
  }
  // A value is quoted as its compact JSON text.
  EXPECT_EQ(quoted(Value(String("x"))), "\"x\"");
  // quoted() works on the compact JSON text, so a string's quotes count: 400 z's make 402 bytes,
  // and the cut keeps the opening quote and 299 z's.
  const std::string whole = to_string(Value(String(std::string(400, 'z'))));
  EXPECT_EQ(quoted(Value(String(std::string(400, 'z')))),
            whole.substr(0, kMaxQuotedBytes) + "... (402 bytes)");
}

}  // namespace
}  // namespace kest::json
