/*
 * Tests flatten_objects, which rewrites a document object so that leaves under unmapped objects
 * become dotted keys. It returns no object when nothing needs rewriting, and an InvalidValue error
 * when nesting passes kMaxDocumentDepth. One table checks the flattened shape against a small
 * mapping and a prefix. Two more tests pin down how arrays, objects and dotted key parts count
 * toward the depth limit, each at the limit and one level past it.
 */
#include "field_value/flatten.h"

#include <gtest/gtest.h>

#include <string>

#include "mapping/mapping_json.h"

namespace kest::field_value {
namespace {

// All texts here are valid JSON, so value() is taken directly; InvalidQuery is only the kind a
// parse failure would carry.
json::Value parse(std::string_view text) {
  return json::parse(text, ErrorKind::InvalidQuery).value();
}

TEST(FlattenObjects, LeavesOfUnmappedObjects) {
  // A nested field n, a keyword field whose name g.k holds a dot, and _id: the cases show values
  // under each of these kept whole instead of split into leaves.
  mapping::Mapping m =
      mapping::from_json(parse(R"({"properties": {"n": {"type": "nested"},
          "g.k": {"type": "keyword"}, "_id": {"type": "keyword"}}})")).value();
  struct Case {
    const char* name;
    const char* object;
    const char* prefix;
    const char* flattened;  // nullptr: nothing needs flattening
  };
  // Values reaching one flattened key gather into an array in document order, so
  // {"a":{"b":1},"a.b":2} gives [1,2] and the reverse order gives [2,1]. Empty objects become
  // null, and arrays nested in arrays are kept as they stand.
  const Case cases[] = {
      {"object_then_dotted_key", R"({"a": {"b": 1}, "a.b": 2})", "", R"({"a.b":[1,2]})"},
      {"dotted_key_then_object", R"({"a.b": 2, "a": {"b": 1}})", "", R"({"a.b":[2,1]})"},
      {"array_mixing_scalars_and_objects", R"({"a": [1, {"b": 2}, 3]})", "",
       R"({"a.b":2,"a":[1,3]})"},
      {"empty_object", R"({"x": 1, "a": {}})", "", R"({"x":1,"a":null})"},
      {"array_of_empty_objects", R"({"a": [{}, {}]})", "", R"({"a":null})"},
      {"empty_array_needs_nothing", R"({"a": []})", "", nullptr},
      {"scalars_need_nothing", R"({"a": 1, "b": [1, "x"], "c": null})", "", nullptr},
      {"deep_object", R"({"a": {"b": {"c": 1, "d": [{"e": 2}, {"e": 3}]}}})", "",
       R"({"a.b.c":1,"a.b.d.e":[2,3]})"},
      {"arrays_in_arrays_kept", R"({"a": [[{"b": 1}], {"c": 2}]})", "",
       R"({"a.c":2,"a":[[{"b":1}]]})"},
      {"mapped_nested_kept_whole", R"({"n": {"x": {"y": 1}}})", "", nullptr},
      {"mapped_member_kept_whole", R"({"g": {"k": {"x": 1}}, "h": {"i": 1}})", "",
       R"({"g.k":{"x":1},"h.i":1})"},
      {"top_level_id_kept", R"({"_id": {"x": 1}})", "", nullptr},
      {"id_under_prefix_flattened", R"({"_id": {"x": 1}})", "n.", R"({"_id.x":1})"},
      {"prefix_names_mapped_fields", R"({"k": {"x": 1}})", "g.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value object = parse(c.object);
    // The outer Result fails only on refused input; its inner optional is empty when the object is
    // already flat.
    Result<std::optional<json::Object>> r = flatten_objects(object.get_object(), c.prefix, m);
    ASSERT_TRUE(r.has_value());
    if (c.flattened == nullptr) {
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r->has_value());
      // Compared as serialized text, so the expected strings also fix the key order of the output.
      EXPECT_EQ(json::to_string(json::Value(**r)), c.flattened);
    }
  }
}

// Wraps the scalar 1 in the given number of arrays: nested_arrays(2) is [[1]].
json::Value nested_arrays(size_t levels) {
  json::Value v = 1;
  for (size_t i = 0; i < levels; ++i) {
    json::Array a;
    a.push_back(std::move(v));
    v = std::move(a);
  }
  return v;
}

TEST(FlattenObjects, RefusesDocumentsDeeperThanTheLimit) {
  mapping::Mapping m;
  json::Object fits;
  // Under a single key, kMaxDocumentDepth - 1 arrays are accepted and one more is refused, the
  // boundary this test pins.
  fits.emplace("a", nested_arrays(kMaxDocumentDepth - 1));
  EXPECT_TRUE(flatten_objects(fits, "", m).has_value());

  json::Object deep;
  deep.emplace("a", nested_arrays(kMaxDocumentDepth));
  Result<std::optional<json::Object>> r = flatten_objects(deep, "", m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(r.error().message(), "document nesting is deeper than 512 levels");
}

// Joins the given number of k parts with dots: dotted_key(3) is "k.k.k".
std::string dotted_key(size_t parts) {
  std::string key = "k";
  for (size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

// Wraps leaf in the given number of objects, each holding it under key: nested_objects(2, "o", 1)
// is {"o":{"o":1}}.
json::Value nested_objects(size_t levels, std::string key, json::Value leaf) {
  json::Value v = std::move(leaf);
  for (size_t i = 0; i < levels; ++i) {
    json::Object o;
    o.emplace(key, std::move(v));
    v = std::move(o);
  }
  return v;
}

// A key spells a level per dotted part, as the document it stands for
// nests: {"a.b": 1} counts as {"a": {"b": 1}}.
TEST(FlattenObjects, DottedKeysCountTheLevelsTheySpell) {
  constexpr size_t kMax = kMaxDocumentDepth;
  struct Case {
    const char* name;
    json::Value document;  // an object
    bool refused;
  };
  // Each pair sits at a boundary. A scalar under a key of kMax parts is accepted, and one more
  // part is refused. A container under the key costs one part. An outer key with an array around
  // the inner object costs two, so kMax - 2 parts are accepted there.
  const Case cases[] = {
      {"key_as_deep_as_the_limit", nested_objects(1, dotted_key(kMax), 1), false},
      {"key_a_level_deeper", nested_objects(1, dotted_key(kMax + 1), 1), true},
      {"key_far_deeper", nested_objects(1, dotted_key(16000), 1), true},
      {"container_under_the_deepest_key", nested_objects(1, dotted_key(kMax), json::Array{1}),
       true},
      {"container_under_a_key_a_level_short",
       nested_objects(1, dotted_key(kMax - 1), json::Array{1}), false},
      // 256 objects of plain keys (the document first), then an object
      // whose key spells 256 levels.
      {"key_below_objects_at_the_limit",
       nested_objects(kMax / 2, "o", nested_objects(1, dotted_key(kMax / 2), 1)), false},
      {"key_below_objects_a_level_deeper",
       nested_objects(kMax / 2, "o", nested_objects(1, dotted_key(kMax / 2 + 1), 1)), true},
      {"key_inside_an_array",
       nested_objects(1, "a", json::Array{nested_objects(1, dotted_key(kMax - 2), 1)}), false},
      {"key_inside_an_array_a_level_deeper",
       nested_objects(1, "a", json::Array{nested_objects(1, dotted_key(kMax - 1), 1)}), true},
  };
  // An empty mapping, so every result here comes from the document's shape alone.
  mapping::Mapping m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<json::Object>> r = flatten_objects(c.document.get_object(), "", m);
    if (!c.refused) {
      // The message is streamed only when the expectation fails, that is when r holds an error, so
      // error() is read only then.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
      EXPECT_EQ(r.error().message(), "document nesting is deeper than 512 levels");
    }
  }
}

}  // namespace
}  // namespace kest::field_value
