/*
 * Tests parse_source_filter, which turns a request's "_source" value into a SourceFilter variant,
 * and filter_source, which applies that variant to a parsed source document. The parse cases
 * compare the resulting variant or the exact InvalidQuery message. The filter cases parse a
 * filter, apply it to a fixed source and compare serialized JSON, so key order counts as well as
 * content. Their expected outputs pin down how a name matches a top-level key, a dotted path
 * through nested objects and arrays, and dotted keys that spell the same path.
 */
#include "exec/source_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kest::exec {
namespace {

// The top-level key "a.b" lies under the name "a", so the filters below that name "a" keep it too.
constexpr const char* kSource = R"({"b": 1, "c": {"x": 2}, "a": [3], "a.b": 4})";

TEST(SourceFilter, ParsesEveryRequestForm) {
  using F = SourceFilter;
  struct Case {
    const char* value;  // nullptr: absent
    F expected;
  };
  // Absent, true and null all give Whole, and false gives None. A lone string becomes a one-name
  // Include. "[]" gives an empty Include, which keeps nothing, while "{}" gives an IncludeExclude
  // with both lists empty, which keeps everything.
  const Case cases[] = {
      {nullptr, F{F::Whole{}}},
      {"true", F{F::Whole{}}},
      {"null", F{F::Whole{}}},
      {"false", F{F::None{}}},
      {R"("a")", F{F::Include{{"a"}}}},
      {R"(["a", "b"])", F{F::Include{{"a", "b"}}}},
      {"[]", F{F::Include{{}}}},
      {R"({"includes": ["a"], "excludes": ["b"]})", F{F::IncludeExclude{{"a"}, {"b"}}}},
      {R"({"includes": "a", "excludes": null})", F{F::IncludeExclude{{"a"}, {}}}},
      {"{}", F{F::IncludeExclude{{}, {}}}},
  };
  for (const Case& c : cases) {
    // The absent case has a null pointer, which cannot label the trace, so it prints "absent"
    // instead.
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    if (c.value == nullptr) {
      // An absent value skips json::parse and passes a null pointer straight to the parser.
      EXPECT_EQ(parse_source_filter(nullptr).value(), c.expected);
    } else {
      const json::Value v = json::parse(c.value).value();
      const Result<F> parsed = parse_source_filter(&v);
      // Stops this case before dereferencing a failed Result, and shows the parse error.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, c.expected);
    }
  }
}

// A value the filter cannot read is refused: dropping it would return
// another part of the source than the one asked for.
TEST(SourceFilter, RefusesWhatItCannotRead) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Messages are compared exactly. Array and scalar forms report under "search:", while object
  // forms report under "_source:" or "_source.excludes:". Wildcards are refused in both lists.
  const Case cases[] = {
      {"3",
       R"(search: "_source" must be a boolean, a field name, a list of field names or an )"
       R"(object of "includes" and "excludes", got 3)"},
      {R"(["a", 1])", "search: _source[] entries must be field names, got 1"},
      {R"(["a", null])", "search: _source[] entries must be field names, got null"},
      {R"({"include": ["a"]})",
       "_source: unknown field `include`, expected one of `includes`, `excludes`"},
      {R"({"includes": ["a"], "other": 1})",
       "_source: unknown field `other`, expected one of `includes`, `excludes`"},
      {R"({"excludes": ["b", 2]})", "_source: excludes[] entries must be field names, got 2"},
      {R"({"includes": 5})",
       R"(_source: "includes" must be a field name or a list of field names, got 5)"},
      // A pattern would match no key and answer {} for every hit.
      {R"(["*"])",
       R"(_source: "*" holds a wildcard; name each top-level key exactly (there are no )"
       R"(wildcards))"},
      {R"("a*")",
       R"(_source: "a*" holds a wildcard; name each top-level key exactly (there are no )"
       R"(wildcards))"},
      {R"({"excludes": "*b"})",
       R"(_source.excludes: "*b" holds a wildcard; name each top-level key exactly (there )"
       R"(are no wildcards))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const json::Value v = json::parse(c.value).value();
    const Result<SourceFilter> parsed = parse_source_filter(&v);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// Kept keys come out in source order, not filter order: ["a", "b"] yields "b" first because "b"
// precedes "a" in kSource.
TEST(SourceFilter, FiltersTopLevelKeysInSourceOrder) {
  const json::Value source = json::parse(kSource).value();
  struct Case {
    const char* filter;
    const char* expected;  // nullptr: no source
  };
  // "[]" keeps nothing, but {"includes": []} keeps every key, then drops any excludes. When a name
  // is in both lists, exclusion wins, so "c" goes. ["c.x", "a.b"] keeps "c" with its "x" and the
  // key "a.b".
  const Case cases[] = {
      {"true", kSource},
      {"false", nullptr},
      // The key "a.b" lies under the name "a".
      {R"(["a", "b"])", R"({"b":1,"a":[3],"a.b":4})"},
      {"[]", "{}"},
      {R"({"includes": []})", R"({"b":1,"c":{"x":2},"a":[3],"a.b":4})"},
      {R"({"excludes": ["c"]})", R"({"b":1,"a":[3],"a.b":4})"},
      {R"({"includes": ["a", "c"], "excludes": ["c"]})", R"({"a":[3],"a.b":4})"},
      {R"(["c.x", "a.b"])", R"({"c":{"x":2},"a.b":4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::Value f = json::parse(c.filter).value();
    // Every filter here is valid, so the parse result is unwrapped directly.
    const std::optional<json::Value> out = filter_source(source, parse_source_filter(&f).value());
    // Only false leaves no source, so filter_source returns nullopt.
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(json::to_string(*out), json::to_string(json::parse(c.expected).value()));
    }
  }
}

// A name selects every member at or under the dotted path it spells, however
// nested objects and dotted keys split that path, into each object of an
// array on the way.
TEST(SourceFilter, DottedNamesSelectTheKeyAndThePath) {
  // The source holds both a nested user.password and a top-level key "user.password", plus an
  // array mixing objects with the number 4.
  const json::Value source = json::parse(R"({"user":{"name":"a","password":"p","tags":{"x":1}},
      "user.password":"q","list":[{"id":1,"secret":2},{"secret":3},4],"n":5})")
                                 .value();
  struct Case {
    const char* filter;
    const char* expected;
  };
  // Excluding user.password removes both the nested member and the top-level key. Including
  // list.id keeps only the first element's id. {"secret":3} keeps nothing and 4 is no object, so
  // both drop out. Excluding list.secret instead leaves {} and 4 in place.
  const Case cases[] = {
      {R"({"excludes": ["user.password"]})",
       R"({"user":{"name":"a","tags":{"x":1}},"list":[{"id":1,"secret":2},{"secret":3},4],"n":5})"},
      {R"(["user.password"])", R"({"user":{"password":"p"},"user.password":"q"})"},
      {R"(["user.name"])", R"({"user":{"name":"a"}})"},
      {R"("user.tags.x")", R"({"user":{"tags":{"x":1}}})"},
      {R"(["user.name", "user"])",
       R"({"user":{"name":"a","password":"p","tags":{"x":1}},"user.password":"q"})"},
      {R"(["user.tags", "n"])", R"({"user":{"tags":{"x":1}},"n":5})"},
      // Through an array: each object followed; what keeps nothing drops out.
      {R"(["list.id"])", R"({"list":[{"id":1}]})"},
      {R"({"excludes": "list.secret"})",
       R"({"user":{"name":"a","password":"p","tags":{"x":1}},"user.password":"q",
           "list":[{"id":1},{},4],"n":5})"},
      // A path that reaches nothing keeps nothing, and removes nothing.
      {R"(["user.missing", "n.x", "user.name.x"])", "{}"},
      {R"({"excludes": ["user.missing", "n.x"], "includes": ["n"]})", R"({"n":5})"},
      {R"({"includes": ["user"], "excludes": ["user.tags.x", "user.name"]})",
       R"({"user":{"password":"p","tags":{}},"user.password":"q"})"},
      // A top-level dotted key lies under the name of its first part.
      {R"({"excludes": ["user"]})", R"({"list":[{"id":1,"secret":2},{"secret":3},4],"n":5})"},
      // Empty segments name no member.
      {R"(["user.", ".user", "user..name"])", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::Value f = json::parse(c.filter).value();
    const std::optional<json::Value> out = filter_source(source, parse_source_filter(&f).value());
    // Every filter here keeps some source, even if only {}, so the result must be present.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(json::to_string(*out), json::to_string(json::parse(c.expected).value()));
  }
}

// Dotted keys below the top: the path of {"user": {"profile.secret": 1}}'s
// member is user.profile.secret, which user.profile names as well.
TEST(SourceFilter, DottedKeysBelowTheTopLieOnTheirPath) {
  // Both user's "profile.secret" and the top-level "user.profile" object's "secret" lie on the
  // path user.profile.secret.
  const json::Value source = json::parse(R"({"user":{"profile.secret":1,"name":"a",
      "password.old":2},"user.profile":{"secret":3,"shown":4},"n":5})")
                                 .value();
  struct Case {
    const char* filter;
    const char* expected;
  };
  // Excluding user.profile removes "profile.secret" inside user and the whole top-level
  // "user.profile". Excluding user.password removes "password.old", whose path is
  // user.password.old. Segments compare whole, so "user.prof" matches nothing.
  const Case cases[] = {
      {R"({"excludes": ["user.profile"]})",
       R"({"user":{"name":"a","password.old":2},"n":5})"},
      {R"({"excludes": ["user.profile.secret", "user.password"]})",
       R"({"user":{"name":"a"},"user.profile":{"shown":4},"n":5})"},
      {R"(["user.profile"])",
       R"({"user":{"profile.secret":1},"user.profile":{"secret":3,"shown":4}})"},
      {R"(["user.profile.secret"])",
       R"({"user":{"profile.secret":1},"user.profile":{"secret":3}})"},
      {R"({"includes": ["user"], "excludes": ["user.profile.secret"]})",
       R"({"user":{"name":"a","password.old":2},"user.profile":{"shown":4}})"},
      // A key's own prefix is no member's path.
      {R"(["user.prof", "user.password.o"])", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const json::Value f = json::parse(c.filter).value();
    const std::optional<json::Value> out = filter_source(source, parse_source_filter(&f).value());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(json::to_string(*out), json::to_string(json::parse(c.expected).value()));
  }
}

// Whole returns a non-object source unchanged, but both list forms, even an IncludeExclude with
// empty lists, return nullopt for it.
TEST(SourceFilter, ListFormsNeedAnObjectSource) {
  const json::Value array = json::parse("[1]").value();
  EXPECT_EQ(filter_source(array, SourceFilter{SourceFilter::Whole{}}), array);
  EXPECT_FALSE(filter_source(array, SourceFilter{SourceFilter::Include{{"a"}}}).has_value());
  EXPECT_FALSE(filter_source(array, SourceFilter{SourceFilter::IncludeExclude{}}).has_value());
}

}  // namespace
}  // namespace kest::exec
