/*
 * Tests parse_sort, which reads a sort clause into a list of SortField or refuses it with an exact
 * message. It also tests SortValue's JSON form and compare, which orders two values under one
 * SortField. compare is checked on each listed pair in both directions, then over every triple of
 * a mixed set. That check covers all four combinations of direction and missing placement, as a
 * total order must hold for the sorts and heaps built on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"

namespace kest::exec {
namespace {

// parse_sort takes a pointer so that nullptr can stand for an absent clause; this helper always
// passes a parsed value.
Result<std::optional<std::vector<SortField>>> parse(std::string_view text) {
  const json::Value v = json::parse(text).value();
  return parse_sort(&v);
}

// The arguments come in an order that reads well in the tables; they are rearranged into
// SortField's member order, with target first and mode last.
SortField field(std::string name, SortTarget target, bool desc, SortMode mode,
                bool missing_first = false) {
  return SortField{target, std::move(name), desc, missing_first, mode};
}

TEST(SortClause, AcceptedForms) {
  struct Case {
    const char* sort;
    std::vector<SortField> expected;
  };
  // A field name alone sorts ascending with Min; _score defaults to descending with Max. Choosing
  // "desc" also switches a field's mode to Max unless a mode is given. A null order and "_last"
  // keep the defaults, and a list keeps its entries in order, repeats included.
  const Case cases[] = {
      {R"("price")", {field("price", SortTarget::Field, false, SortMode::Min)}},
      {R"("")", {field("", SortTarget::Field, false, SortMode::Min)}},
      {R"("_score")", {field("_score", SortTarget::Score, true, SortMode::Max)}},
      {R"("_doc")", {field("_doc", SortTarget::Doc, false, SortMode::Min)}},
      {R"([])", {}},
      {R"({"price": "desc"})", {field("price", SortTarget::Field, true, SortMode::Max)}},
      {R"({"price": {"order": "desc", "mode": "min"}})",
       {field("price", SortTarget::Field, true, SortMode::Min)}},
      {R"({"price": {"order": null, "missing": "_first", "mode": "median"}})",
       {field("price", SortTarget::Field, false, SortMode::Median, true)}},
      {R"({"price": {"missing": "_last"}})",
       {field("price", SortTarget::Field, false, SortMode::Min)}},
      {R"({"_score": {"order": "asc"}})",
       {field("_score", SortTarget::Score, false, SortMode::Min)}},
      {R"({"_score": {}})", {field("_score", SortTarget::Score, true, SortMode::Max)}},
      {R"(["_doc", {"t": {"order": "desc"}}, "t"])",
       {field("_doc", SortTarget::Doc, false, SortMode::Min),
        field("t", SortTarget::Field, true, SortMode::Max),
        field("t", SortTarget::Field, false, SortMode::Min)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    auto r = parse(c.sort);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value(), c.expected);
  }
  // No clause gives nullopt, which differs from [] giving an empty list.
  EXPECT_EQ(parse_sort(nullptr).value(), std::nullopt);
}

TEST(SortClause, Refusals) {
  struct Case {
    const char* sort;
    const char* message;
  };
  // Order, missing and mode words are matched case-sensitively, so "DESC" is refused; an entry
  // must have exactly one member.
  const Case cases[] = {
      {"null", "sort: must be a string, object, or array of those; got null"},
      {"true", "sort: must be a string, object, or array of those; got true"},
      {"3", "sort: must be a string, object, or array of those; got 3"},
      {"{}", "sort: entry must have a field name"},
      {"[{}]", "sort: entry must have a field name"},
      // A second member would be a key nobody sorts by.
      {R"({"a": "asc", "b": "desc"})",
       "sort: expected one field per entry object, got `a` and `b`"},
      {R"(["c", {"a": {"order": "desc"}, "b": "asc"}])",
       "sort: expected one field per entry object, got `a` and `b`"},
      {R"(["a", 1, {}])",
       "sort: entry must be a field-name string or a {field: spec} object, got 1"},
      {R"([["a"]])",
       R"(sort: entry must be a field-name string or a {field: spec} object, got ["a"])"},
      {R"({"p": "up"})", "sort[p]: unknown order 'up', expected 'asc' or 'desc'"},
      {R"({"p": 1})", R"(sort[p]: spec must be "asc"/"desc" or an object, got 1)"},
      {R"({"p": null})", R"(sort[p]: spec must be "asc"/"desc" or an object, got null)"},
      {R"({"p": {"order": "DESC"}})", "sort[p]: unknown order 'DESC', expected 'asc' or 'desc'"},
      {R"({"p": {"order": 1}})", R"(sort[p]: "order" must be a string, got 1)"},
      {R"({"p": {"unmapped_type": "long"}})",
       "sort[p]: unknown field `unmapped_type`, expected one of `order`, `missing`, `mode`"},
      {R"({"p": {"missing": "_none"}})",
       "sort[p]: unknown missing '_none', expected '_first' or '_last'"},
      {R"({"p": {"missing": 0}})", R"(sort[p]: "missing" must be a string, got 0)"},
      {R"({"p": {"mode": "mean"}})",
       "sort[p]: unknown mode 'mean', expected 'min', 'max', 'sum', 'avg' or 'median'"},
      {R"({"_score": {"mode": "max"}})",
       "sort[_score]: 'mode' applies to a field sort, not to _score"},
      {R"({"_doc": {"mode": "min"}})", "sort[_doc]: 'mode' applies to a field sort, not to _doc"},
      // An invalid mode text is reported before the target check.
      {R"({"_score": {"mode": "x"}})",
       "sort[_score]: unknown mode 'x', expected 'min', 'max', 'sum', 'avg' or 'median'"},
  };
  // Every refusal must carry the InvalidQuery kind as well as the exact message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    auto r = parse(c.sort);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SortValue, JsonForms) {
  struct Case {
    SortValue value;
    const char* json;
  };
  // An f32 prints as the double value of the float, so 0.1f prints as 0.10000000149011612.
  // Non-finite numbers and missing print as null. A doc value prints as a two-element array, and
  // an f64 keeps its ".0".
  const Case cases[] = {
      {SortValue::f32(0.1f), "0.10000000149011612"},
      {SortValue::f32(std::numeric_limits<float>::infinity()), "null"},
      {SortValue::doc(UINT64_MAX, 7), "[18446744073709551615,7]"},
      {SortValue::f64(2.0), "2.0"},
      {SortValue::f64(std::nan("")), "null"},
      {SortValue::i64(-7), "-7"},
      {SortValue::str("a\"b"), R"("a\"b")"},
      {SortValue::boolean(false), "false"},
      {SortValue::missing(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::to_string(c.value.to_json()), c.json);
  }
}

TEST(SortValue, Compare) {
  const SortField asc = field("f", SortTarget::Field, false, SortMode::Min);
  const SortField desc = field("f", SortTarget::Field, true, SortMode::Max);
  const SortField asc_first = field("f", SortTarget::Field, false, SortMode::Min, true);
  const SortField desc_first = field("f", SortTarget::Field, true, SortMode::Max, true);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    SortValue a;
    SortValue b;
    const SortField* field;
    int expected;
  };
  // Strings compare byte by byte, so "B" (0x42) sorts before "a" (0x61). A doc value compares its
  // first number before its second. NaN sorts after numbers in either direction, and all NaNs are
  // equal, as are -0.0 and 0.0. Values of different kinds order by kind, not by value, and that
  // order flips when descending. Missing goes last in both directions unless missing_first puts it
  // first in both.
  const Case cases[] = {
      {"str_prefix_first", SortValue::str("ab"), SortValue::str("abc"), &asc, -1},
      {"str_bytes_not_letters", SortValue::str("B"), SortValue::str("a"), &asc, -1},
      {"i64_signed", SortValue::i64(-1), SortValue::i64(1), &asc, -1},
      {"doc_segment_first", SortValue::doc(1, 0), SortValue::doc(0, UINT32_MAX), &asc, 1},
      {"doc_then_number", SortValue::doc(2, 3), SortValue::doc(2, 4), &desc, 1},
      {"descending_reverses", SortValue::i64(-1), SortValue::i64(1), &desc, 1},
      {"bool_false_first", SortValue::boolean(false), SortValue::boolean(true), &asc, -1},
      {"nan_after_numbers", SortValue::f32(nan), SortValue::f32(1.0f), &asc, 1},
      {"nan_after_numbers_desc", SortValue::f64(std::nan("")), SortValue::f64(1.0), &desc, 1},
      {"nans_equal", SortValue::f64(std::nan("")), SortValue::f64(-std::nan("")), &asc, 0},
      {"negative_zero_equal", SortValue::f64(-0.0), SortValue::f64(0.0), &asc, 0},
      {"mixed_kinds_by_tag", SortValue::i64(3), SortValue::f64(1.0), &asc, 1},
      {"mixed_kinds_by_tag_desc", SortValue::str("x"), SortValue::i64(1), &desc, -1},
      {"bool_after_str", SortValue::boolean(false), SortValue::str("z"), &asc, 1},
      {"missing_last_asc", SortValue::missing(), SortValue::i64(1), &asc, 1},
      {"missing_last_desc", SortValue::missing(), SortValue::i64(1), &desc, 1},
      {"missing_first_asc", SortValue::missing(), SortValue::i64(1), &asc_first, -1},
      {"missing_first_desc", SortValue::i64(1), SortValue::missing(), &desc_first, 1},
      {"both_missing", SortValue::missing(), SortValue::missing(), &desc_first, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compare(c.a, c.b, *c.field), c.expected);
    // Swapping the arguments must negate the result, so each case also checks antisymmetry for its
    // pair.
    EXPECT_EQ(compare(c.b, c.a, *c.field), -c.expected);
  }
}

// Every sort and heap relies on a strict weak order: check transitivity and
// antisymmetry over a mix of every kind, NaN and Missing included.
TEST(SortValue, CompareIsATotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sixteen values: at least one of every kind, NaN in both widths, both signed zeros and an empty
  // string.
  const std::vector<SortValue> values = {
      SortValue::f32(1.0f),      SortValue::f32(nan),        SortValue::f32(-2.0f),
      SortValue::doc(0, 1),      SortValue::doc(1, 0),       SortValue::f64(std::nan("")),
      SortValue::f64(-0.0),      SortValue::f64(0.0),        SortValue::f64(3.5),
      SortValue::i64(-1),        SortValue::i64(7),          SortValue::str(""),
      SortValue::str("7"),       SortValue::boolean(true),   SortValue::boolean(false),
      SortValue::missing(),
  };
  // Each of the four direction and missing settings runs all 16 × 16 × 16 = 4096 triples.
  for (const bool desc : {false, true}) {
    for (const bool first : {false, true}) {
      const SortField f = field("f", SortTarget::Field, desc, SortMode::Min, first);
      for (const SortValue& a : values) {
        for (const SortValue& b : values) {
          const int ab = compare(a, b, f);
          ASSERT_EQ(ab, -compare(b, a, f));
          for (const SortValue& c : values) {
            // If a ≤ b and b ≤ c then a ≤ c must hold; on failure the three values are printed as
            // JSON to show which triple broke it.
            if (ab <= 0 && compare(b, c, f) <= 0) {
              ASSERT_LE(compare(a, c, f), 0) << json::to_string(a.to_json()) << " "
                                             << json::to_string(b.to_json()) << " "
                                             << json::to_string(c.to_json());
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::exec
