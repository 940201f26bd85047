/*
 * Tests ObjectReader, which reads the members of a parsed JSON object by key. It records which
 * members were read and which keys were asked for. Its finish() refuses any member left unread and
 * lists the asked keys in the message. Typed reads return a Result holding an optional: nothing
 * for an absent or null member, or an InvalidQuery error for the wrong kind of value. Each error
 * names the reader's label and the value's JSON text. Strings read this way point into the object.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kest::json {
namespace {

// parse and as_object are unwrapped directly, since every text given here is a valid object.
Object object(std::string_view text) { return parse(text).value().as_object(); }

TEST(ObjectReader, AbsentAndNullYieldNothing) {
  // A null member and a missing one read the same through every typed read and through
  // get_present.
  const Object o = object(R"({"n": null})");
  for (const char* key : {"n", "missing"}) {
    SCOPED_TRACE(key);
    ObjectReader r(o, "l");
    EXPECT_EQ(r.opt_str(key).value(), std::nullopt);
    EXPECT_EQ(r.opt_u64(key).value(), std::nullopt);
    EXPECT_EQ(r.opt_f64(key).value(), std::nullopt);
    EXPECT_EQ(r.opt_bool(key).value(), std::nullopt);
    EXPECT_EQ(r.get_present(key), nullptr);
  }
  ObjectReader r(o, "l");
  // Only get tells them apart: it returns the null value, and nullptr only for a missing key.
  ASSERT_NE(r.get("n"), nullptr);
  EXPECT_TRUE(r.get("n")->is_null());
  // get marked "n" read, so finish() passes.
  EXPECT_TRUE(r.finish().has_value());
}

TEST(ObjectReader, TypedReadsAcceptOnlyTheirOwnKindOfValue) {
  const Object o = object(
      R"({"zero": 0, "big": 18446744073709551615, "neg": -3, "real": 2.5, "whole": 10.0,
          "text": "a\"b", "flag": true, "list": [1], "obj": {}})");
  struct Case {
    const char* key;
    std::optional<uint64_t> u64;  // nothing: u64_error is expected
    const char* u64_error;
    std::optional<double> f64;  // nothing: f64_error is expected
    const char* f64_error;
  };
  // opt_u64 takes only values parsed as non-negative integers, so 10.0 is refused for its form.
  // opt_f64 takes any number, and UINT64_MAX becomes the nearest double, 2^64.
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
    ObjectReader r(o, "l");
    auto u = r.opt_u64(c.key);
    if (c.u64) {
      ASSERT_TRUE(u.has_value()) << u.error().display();
      EXPECT_EQ(u.value(), c.u64);
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(u.error().message(), c.u64_error);
    }
    auto f = r.opt_f64(c.key);
    if (c.f64) {
      ASSERT_TRUE(f.has_value()) << f.error().display();
      EXPECT_EQ(f.value(), c.f64);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), c.f64_error);
    }
  }
  ObjectReader r(o, "l");
  // Errors quote the value as JSON text, so a string shows its quotes and escapes.
  EXPECT_EQ(r.opt_str("real").error().message(), R"(l: "real" must be a string, got 2.5)");
  EXPECT_EQ(r.opt_bool("zero").error().message(), R"(l: "zero" must be a boolean, got 0)");
  EXPECT_EQ(r.opt_bool("flag").value(), true);
  const std::optional<std::string_view> s = r.opt_str("text").value();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "a\"b");
  // The view points into the object's own string and is valid only while the object lives.
  EXPECT_EQ(s->data(), o.at("text").get_string().data());  // borrowed, not copied
}

// finish() refuses the first member in the object's order that nobody read,
// whatever reads found it absent, and lists the keys asked for in the order
// they were first asked.
TEST(ObjectReader, FinishRefusesTheFirstMemberNotRead) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: finishes
  };
  // Keys match exactly, so "Boost" is unknown though "boost" was asked. An empty key, and a null
  // member nobody read, are refused like any other member.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"boost": 1, "value": 2})", nullptr},
      {R"({"value": 1, "Boost": 2, "x": 3})",
       "t[a]: unknown field `Boost`, expected one of `value`, `boost`"},
      {R"({"": 1})", "t[a]: unknown field ``, expected one of `value`, `boost`"},
      {R"({"x": null, "value": 1})", "t[a]: unknown field `x`, expected one of `value`, `boost`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Object o = object(c.json);
    ObjectReader r(o, "t[a]");
    // Asked keys are listed even when absent: "value" is missing from the {"": 1} case yet is
    // still offered.
    r.get("value");
    r.get("value");  // a key asked twice is listed once
    // Reading an absent "boost" succeeds with nothing and still adds it to the keys offered.
    ASSERT_TRUE(r.opt_f64("boost").has_value());
    Result<void> done = r.finish();
    if (c.error == nullptr) {
      EXPECT_TRUE(done.has_value()) << done.error().display();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(done.error().message(), c.error);
    }
  }
  const Object o = object(R"({"x": 1})");
  // KeyList::Plain lists the keys without backticks.
  ObjectReader plain(o, "term[a]", KeyList::Plain);
  plain.get("value");
  plain.get("boost");
  EXPECT_EQ(plain.finish().error().message(),
            "term[a]: unknown field `x`, expected one of value, boost");
  // A reader that was asked for nothing says it expected an empty object.
  EXPECT_EQ(ObjectReader(o, "r").finish().error().message(),
            "r: unknown field `x`, expected an empty object");
}

// A key the caller refuses itself is read without being offered, so that an
// unknown key beside it is named first, wherever it stands.
TEST(ObjectReader, AnUnlistedKeyIsReadButNotOffered) {
  for (const char* json : {R"({"filter": 1, "x": 2})", R"({"x": 2, "filter": 1})"}) {
    SCOPED_TRACE(json);
    const Object o = object(json);
    // get_unlisted marks "filter" read but leaves it out of the offered keys. The message
    // therefore names "x" and offers only "field", whichever member comes first.
    ObjectReader r(o, "knn", KeyList::Plain);
    r.get("field");
    const Value* filter = r.get_unlisted("filter");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->as_int64(), 1);
    EXPECT_EQ(r.finish().error().message(), "knn: unknown field `x`, expected one of field");
  }
  const Object o = object(R"({"filter": 1})");
  ObjectReader r(o, "knn");
  // get_unlisted returns nullptr for a missing key, as get does.
  EXPECT_EQ(r.get_unlisted("absent"), nullptr);
  EXPECT_NE(r.get_unlisted("filter"), nullptr);
  EXPECT_TRUE(r.finish().has_value());
}

TEST(ObjectReader, RecognizedOptionsAreNamedBeforeUnknownOnes) {
  // Recognized keys are options known but not supported yet. finish with them reports an unread
  // recognized member before any unknown one, though "bogus" comes first in the object.
  constexpr std::string_view kRecognized[] = {"type", "wkt"};
  const Object o = object(R"({"bogus": 1, "top_left": 2, "wkt": 3})");
  ObjectReader r(o, "box");
  r.get("top_left");
  EXPECT_EQ(r.finish(kRecognized).error().message(),
            "box: option \"wkt\" is recognized but not yet supported");
  // finish() marks nothing, so it can be called again, here without the recognized list, and then
  // names the unknown member.
  EXPECT_EQ(r.finish().error().message(),
            "box: unknown field `bogus`, expected one of `top_left`");
  r.get("bogus");
  // With "bogus" read and an empty recognized list nothing is refused, while "wkt" stays the first
  // unread member.
  EXPECT_TRUE(r.refuse_recognized({}).has_value());
  EXPECT_EQ(r.first_unread()->key(), "wkt");
}

TEST(ObjectReader, SoleMemberAndReadAll) {
  const Object empty = object("{}");
  ObjectReader none(empty, "q");
  // An empty object has no member to return, which is not an error.
  EXPECT_EQ(none.sole_member("clause").value(), nullptr);

  const Object one = object(R"({"term": {"a": 1}})");
  ObjectReader single(one, "q");
  const Object::value_type* member = single.sole_member("clause").value();
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->key(), "term");
  // Returning the sole member marks it read.
  EXPECT_TRUE(single.finish().has_value());

  const Object two = object(R"({"term": 1, "bool": 2})");
  ObjectReader pair(two, "q");
  // Two members are refused, naming both in object order.
  EXPECT_EQ(pair.sole_member("clause").error().message(),
            "q: expected one clause, got `term` and `bool`");

  ObjectReader names(two, "aggs");
  // read_all marks every member read, so finish() passes.
  EXPECT_EQ(names.read_all().size(), 2u);
  EXPECT_TRUE(names.finish().has_value());
}

// The read marks are one bit per member: objects of more than 64 members
// keep every mark apart.
TEST(ObjectReader, MarksMembersBeyondTheFirstWord) {
  Object o;
  // 130 members run well past the first 64 marks, and member 100 is one of those beyond them.
  for (int i = 0; i < 130; ++i) o.emplace("k" + std::to_string(i), i);
  ObjectReader r(o, "big");
  // Keys asked for must outlive the reader: these are the object's own.
  for (size_t i = 0; i < 130; ++i) {
    // Every member but k100 is read, through keys taken from the object itself.
    if (i != 100) r.get(view(o.begin()[i].key()));
  }
  ASSERT_NE(r.first_unread(), nullptr);
  EXPECT_EQ(r.first_unread()->key(), "k100");
  r.get("k100");
  // Once k100 is read, no member is unread.
  EXPECT_EQ(r.first_unread(), nullptr);
}

TEST(ObjectReader, OfRefusesValuesThatAreNotObjects) {
  // Arrays, null, numbers and strings are all refused with the label alone.
  for (const char* text : {"[]", "null", "1", "\"x\""}) {
    SCOPED_TRACE(text);
    const Value v = parse(text).value();
    Result<ObjectReader> r = ObjectReader::of(v, "t[a]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), "t[a]: must be an object");
  }
}

}  // namespace
}  // namespace kest::json
