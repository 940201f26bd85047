#include "exec/source_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kest::exec {
namespace {

constexpr const char* kSource = R"({"b": 1, "c": {"x": 2}, "a": [3], "a.b": 4})";

TEST(SourceFilter, ParsesEveryRequestForm) {
  using F = SourceFilter;
  struct Case {
    const char* value;  // nullptr: absent
    F expected;
  };
  const Case cases[] = {
      {nullptr, F{F::Whole{}}},
      {"true", F{F::Whole{}}},
      {"null", F{F::Whole{}}},
      {"3", F{F::Whole{}}},
      {"false", F{F::None{}}},
      {R"("a")", F{F::Include{{"a"}}}},
      {R"(["a", 1, null, "b"])", F{F::Include{{"a", "b"}}}},
      {"[]", F{F::Include{{}}}},
      {R"({"includes": ["a"], "excludes": ["b", 2], "other": 1})",
       F{F::IncludeExclude{{"a"}, {"b"}}}},
      {R"({"includes": "a", "excludes": null})", F{F::IncludeExclude{{}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    if (c.value == nullptr) {
      EXPECT_EQ(parse_source_filter(nullptr), c.expected);
    } else {
      const json::Value v = json::parse(c.value).value();
      EXPECT_EQ(parse_source_filter(&v), c.expected);
    }
  }
}

TEST(SourceFilter, FiltersTopLevelKeysInSourceOrder) {
  const json::Value source = json::parse(kSource).value();
  struct Case {
    const char* filter;
    const char* expected;  // nullptr: no source
  };
  const Case cases[] = {
      {"true", kSource},
      {"false", nullptr},
      {R"(["a", "b"])", R"({"b":1,"a":[3]})"},
      {"[]", "{}"},
      {R"({"includes": []})", R"({"b":1,"c":{"x":2},"a":[3],"a.b":4})"},
      {R"({"excludes": ["c"]})", R"({"b":1,"a":[3],"a.b":4})"},
      {R"({"includes": ["a", "c"], "excludes": ["c"]})", R"({"a":[3]})"},
      // A dotted pattern is a top-level key like any other, never a path.
      {R"(["c.x", "a.b"])", R"({"a.b":4})"},
      {R"(["*"])", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::Value f = json::parse(c.filter).value();
    const std::optional<json::Value> out = filter_source(source, parse_source_filter(&f));
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(json::to_string(*out), json::to_string(json::parse(c.expected).value()));
    }
  }
}

TEST(SourceFilter, ListFormsNeedAnObjectSource) {
  const json::Value array = json::parse("[1]").value();
  EXPECT_EQ(filter_source(array, SourceFilter{SourceFilter::Whole{}}), array);
  EXPECT_FALSE(filter_source(array, SourceFilter{SourceFilter::Include{{"a"}}}).has_value());
  EXPECT_FALSE(filter_source(array, SourceFilter{SourceFilter::IncludeExclude{}}).has_value());
}

}  // namespace
}  // namespace kest::exec
