#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kest::json {
namespace {

TEST(JsonWriter, NumberForms) {
  struct Case {
    Value v;
    const char* text;
  };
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
  std::string ok_text(kMaxDepth, '['), deep_text(kMaxDepth + 1, '[');
  ok_text += std::string(kMaxDepth, ']');
  deep_text += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(parse(ok_text).has_value());
  auto r = parse(deep_text, ErrorKind::InvalidQuery);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
}

TEST(JsonParse, MalformedIsCorruptedByDefault) {
  auto r = parse("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::json
