/*
 * Tests the typed getters and the key check that the query parser reads clause bodies with.
 * opt_str, opt_u64 and opt_f64 each read one key of a JSON object under a label, and validate_keys
 * checks an object's keys against an allowed list. Each failure is an InvalidQuery whose message
 * starts with the label and shows the key and the offending value as compact JSON text. An absent
 * key and a null value both read as no value rather than as an error.
 */
#include "query/parser/getters.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kest::query::parser {
namespace {

// Parses text that must be a JSON object, since value() and as_object() are taken without
// checking.
json::Object object(std::string_view text) { return json::parse(text).value().as_object(); }

TEST(TypedGetters, AbsentAndNullYieldNothing) {
  json::Object o = object(R"({"n": null})");
  for (const char* key : {"n", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(opt_str(o, key, "l").value(), std::nullopt);
    EXPECT_EQ(opt_u64(o, key, "l").value(), std::nullopt);
    EXPECT_EQ(opt_f64(o, key, "l").value(), std::nullopt);
  }
}

// One case per JSON kind shows which kinds each getter takes: opt_u64 takes only whole numbers
// written without a fraction, from 0 to 2^64 - 1, and opt_f64 takes any number.
TEST(TypedGetters, AcceptOnlyTheirOwnKindOfValue) {
  json::Object o = object(
      R"({"zero": 0, "big": 18446744073709551615, "neg": -3, "real": 2.5, "whole": 10.0,
          "text": "a\"b", "flag": true, "list": [1], "obj": {}})");
  struct Case {
    const char* key;
    std::optional<uint64_t> u64;  // nothing: u64_error is expected
    const char* u64_error;
    std::optional<double> f64;  // nothing: f64_error is expected
    const char* f64_error;
  };
  // For big, u64 keeps 18446744073709551615 exactly while f64 gets 2^64, the nearest double. whole
  // is read by f64 but refused by u64 because it is written as 10.0, and the refused value is
  // printed as written.
  const Case cases[] = {
      {"zero", 0, nullptr, 0.0, nullptr},
      {"big", UINT64_MAX, nullptr, 18446744073709551616.0, nullptr},
      {"neg", {}, R"(l: "neg" must be a non-negative integer, got -3)", -3.0, nullptr},
      {"real", {}, R"(l: "real" must be a non-negative integer, got 2.5)", 2.5, nullptr},
      {"whole", {}, R"(l: "whole" must be a non-negative integer, got 10.0)", 10.0, nullptr},
      {"text", {}, R"(l: "text" must be a non-negative integer, got "a\"b")", {},
       R"(l: "text" must be a number, got "a\"b")"},
      {"flag", {}, R"(l: "flag" must be a non-negative integer, got true)", {},
       R"(l: "flag" must be a number, got true)"},
      {"list", {}, R"(l: "list" must be a non-negative integer, got [1])", {},
       R"(l: "list" must be a number, got [1])"},
      {"obj", {}, R"(l: "obj" must be a non-negative integer, got {})", {},
       R"(l: "obj" must be a number, got {})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto u = opt_u64(o, c.key, "l");
    if (c.u64) {
      ASSERT_TRUE(u.has_value()) << u.error().display();
      EXPECT_EQ(u.value(), c.u64);
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(u.error().message(), c.u64_error);
    }
    auto f = opt_f64(o, c.key, "l");
    if (c.f64) {
      ASSERT_TRUE(f.has_value()) << f.error().display();
      EXPECT_EQ(f.value(), c.f64);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), c.f64_error);
    }
  }
  // A number given where a string is wanted is printed back in the message as it was written.
  EXPECT_EQ(opt_str(o, "real", "l").error().message(), R"(l: "real" must be a string, got 2.5)");
  EXPECT_EQ(opt_str(o, "text", "l").value(), "a\"b");
}

TEST(TypedGetters, StringIsBorrowedFromTheValue) {
  json::Object o = object(R"({"s": "text"})");
  std::optional<std::string_view> s = opt_str(o, "s", "l").value();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "text");
  // The view points into the object's own string storage, so it is valid only while o lives and
  // that member is unchanged.
  EXPECT_EQ(s->data(), o.at("s").get_string().data());
}

// Keys are checked in document order, so the first unknown one is named, and matching is case
// sensitive. The allowed list is printed in kAllowed's order. A value that is not an object fails
// before any key is read, and an empty key is named as an empty pair of backticks.
TEST(KeyCheck, VisitsKeysInOrderAndNamesTheAllowedList) {
  constexpr std::string_view kAllowed[] = {"value", "boost"};
  struct Case {
    const char* json;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"boost": 1, "value": 2})", nullptr},
      {R"({"value": 1, "Boost": 2, "x": 3})",
       "t[a]: unknown field `Boost`, expected one of value, boost"},
      {R"({"": 1})", "t[a]: unknown field ``, expected one of value, boost"},
      {"[]", "t[a]: must be an object"},
      {"null", "t[a]: must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Value v = json::parse(c.json).value();
    auto r = validate_keys(v, kAllowed, "t[a]");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value());
      // On success the result points at the object inside v itself.
      EXPECT_EQ(*r, v.if_object());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kest::query::parser
