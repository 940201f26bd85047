/*
 * Tests dynamic mapping: infer_document_fields adds fields to a mapping from a document's keys and
 * values. The tests check which fields are added, in what order and with what types, and that a
 * failed document leaves the mapping as it was. A table of InferCase entries drives a
 * parameterised test, which also checks that a repeat of the same document adds nothing and that
 * the extended mapping survives a round trip through its JSON form. add_like_writer runs the
 * writer's chain of steps and truncates the mapping to its earlier count on any failure, so the
 * failure tests can compare the mapping with a copy taken before. The last test fills the mapping
 * to one id below the limit and checks that a text field, which needs two ids, is refused while a
 * long field still fits.
 */
#include "field_value/dynamic_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field_value/document_id.h"
#include "field_value/field_reader.h"
#include "field_value/flatten.h"
#include "field_value/nested_children.h"
#include "mapping/mapping_json.h"

namespace kest::field_value {
namespace {

// Parse failures are not under test here: value() on a bad literal stops the test at once instead
// of yielding a Result to inspect.
json::Value parse(std::string_view text) {
  return json::parse(text, ErrorKind::InvalidQuery).value();
}

// Takes a whole mapping body, so settings such as dynamic, date_detection and numeric_detection
// sit beside properties.
mapping::Mapping mapping_of(std::string_view body) {
  mapping::Mapping m = mapping::from_json(parse(body)).value();
  // The _id field is added before any test counts fields, so every before-count and every copy
  // already includes it.
  KEST_CHECK(m.ensure_id_field().has_value());
  return m;
}

// Turns ids back into full names in the order given, so they can be compared with a case's
// expected list.
std::vector<std::string> names(const mapping::Mapping& m, const std::vector<FieldId>& ids) {
  std::vector<std::string> out;
  for (FieldId id : ids) out.push_back(m.field(id).name);
  return out;
}

// What the writer does with one document before touching the segment
// builder: dynamic mapping, the walk of the root and its children, the
// vector check and the id; on failure the mapping is cut back to its count
// before the document.
Result<void> add_like_writer(mapping::Mapping& m, const json::Object& document) {
  // The count before the document is the point truncate(count) cuts back to, dropping whatever
  // this document's steps appended.
  const size_t count = m.field_count();
  analysis::AnalyzerRegistry registry;
  // Wrapping the steps in one lambda sends every early KEST_TRY return through the single rollback
  // below.
  auto run = [&]() -> Result<void> {
    KEST_TRY(infer_document_fields(document, m));
    KEST_ASSIGN_OR_RETURN(DocumentFields root, read_fields(document, "", m, registry));
    KEST_ASSIGN_OR_RETURN(std::vector<NestedChild> children,
                          nested_children(document, m, registry));
    // Dimensions are checked after reading, on the root and on each child, because read_fields
    // accepts a vector of the wrong length (see VectorDimensionsAreChecked).
    KEST_TRY(check_vector_dimensions(m, root));
    for (const NestedChild& c : children) KEST_TRY(check_vector_dimensions(m, c.fields));
    // The id is read last, so a bad _id still has to undo the fields that inference added.
    KEST_TRY(document_id(document));
    return ok();
  };
  Result<void> r = run();
  if (!r.has_value()) m.truncate(count);
  return r;
}

struct InferCase {
  const char* name;
  const char* mapping;
  const char* document;
  std::vector<std::string> added;  // full names, in order
  // Null means the case must succeed. Otherwise added stays empty and the error must have kind
  // InvalidValue and match this message exactly.
  const char* error = nullptr;
};

// scalar_types shows that null, [] and [null] add nothing while [null, 3] maps l. dates_by_default
// maps a strict date as a date alone, but "2024/03/05" and "12" become text with a keyword child.
// numeric_detection trims " 42 " and takes "1e3" as a number. nested_children_after_top_level adds
// "top" before the comments fields even though it comes last in the document, and the stray 5 adds
// nothing. _id is skipped only at the top level: under a nested field it is an ordinary key, and
// under strict it is refused.
const InferCase kInferCases[] = {
    {"string_gives_text_and_keyword", "{}", R"({"title": "Hello"})",
     {"title", "title.keyword"}},
    {"scalar_types", "{}", R"({"i": 1, "f": 1.5, "b": true, "n": null, "e": [], "en": [null],
        "l": [null, 3]})",
     {"i", "f", "b", "l"}},
    {"dates_by_default", "{}", R"({"d": "2024-03-05", "s": "2024/03/05", "num": "12"})",
     {"d", "s", "s.keyword", "num", "num.keyword"}},
    {"date_detection_off", R"({"date_detection": false})", R"({"d": "2024-03-05"})",
     {"d", "d.keyword"}},
    {"numeric_detection", R"({"numeric_detection": true})",
     R"({"a": "12", "b": " 42 ", "c": "1e3"})", {"a", "b", "c"}},
    {"object_members", "{}", R"({"a": {"b": 1, "c": {"d": "x"}}})",
     {"a.b", "a.c.d", "a.c.d.keyword"}},
    {"id_skipped_at_top_level", "{}", R"({"_id": "x"})", {}},
    {"dynamic_false_ignores", R"({"dynamic": false})", R"({"a": 1})", {}},
    {"nested_children_after_top_level",
     R"({"properties": {"comments": {"type": "nested", "properties": {
         "replies": {"type": "nested"}}}}})",
     R"({"comments": [{"author": "x", "replies": [{"when": 5}]}, 5, {"likes": 2}],
         "top": true})",
     {"top", "comments.author", "comments.author.keyword", "comments.replies.when",
      "comments.likes"}},
    {"nested_id_is_an_ordinary_key",
     R"({"properties": {"n": {"type": "nested"}}})", R"({"n": {"_id": 7}})", {"n._id"}},
    {"array_in_array", "{}", R"({"ok": 1, "a": [null, [1]]})", {},
     "field 'a': [null,[1]] is an array inside an array ([1] has no reading on a scalar field)"},
    {"strict_refuses_null", R"({"dynamic": "strict"})", R"({"_id": "x", "u": null})", {},
     "field 'u' is not in the mapping (dynamic: strict)"},
    {"strict_inside_nested",
     R"({"dynamic": "strict", "properties": {"n": {"type": "nested"}}})",
     R"({"n": [{"_id": 1}]})", {}, "field 'n._id' is not in the mapping (dynamic: strict)"},
    {"below_keyword", R"({"properties": {"a": {"type": "keyword"}}})", R"({"a.b": 1})", {},
     "field 'a.b': 'a' is a keyword field, not an object"},
    {"above_mapped_field", R"({"properties": {"a.b": {"type": "text"}}})", R"({"a": "x"})", {},
     "field 'a' is an object (it holds 'a.b') and cannot take a text value"},
};

class InferTest : public ::testing::TestWithParam<InferCase> {};

TEST_P(InferTest, AddsFieldsInOrder) {
  const InferCase& c = GetParam();
  mapping::Mapping m = mapping_of(c.mapping);
  const size_t before = m.field_count();
  // Inference is called alone, without reading fields, so an error case's message comes from
  // inference itself.
  Result<std::vector<FieldId>> added = infer_document_fields(parse(c.document).get_object(), m);
  if (c.error != nullptr) {
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), ErrorKind::InvalidValue);
    EXPECT_EQ(added.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(names(m, *added), c.added);
  // The count check shows that nothing beyond the returned ids was added to the mapping.
  EXPECT_EQ(m.field_count(), before + c.added.size());
  // A second identical document adds nothing.
  EXPECT_TRUE(infer_document_fields(parse(c.document).get_object(), m)->empty());
  // The extended mapping survives its written form with the same ids.
  Result<mapping::Mapping> back = mapping::from_json(mapping::to_json(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

// Each instance is named after its case, so case names must stay letters, digits and underscores
// as gtest requires.
INSTANTIATE_TEST_SUITE_P(DynamicFields, InferTest, ::testing::ValuesIn(kInferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A string gets a Text field plus a keyword child whose parent is that field. A whole number gives
// Long, a fraction Double, a boolean Boolean, and a timestamp string Date.
TEST(DynamicFields, TypesOfNewFields) {
  mapping::Mapping m = mapping_of("{}");
  ASSERT_TRUE(infer_document_fields(
      parse(R"({"t": "x", "l": 1, "d": 1.5, "b": false, "w": "2024-01-01T10:00:00Z"})")
          .get_object(), m).has_value());
  using mapping::FieldKind;
  EXPECT_EQ(m.find("t")->field_type.kind, FieldKind::Text);
  EXPECT_EQ(m.find("t.keyword")->parent, "t");
  EXPECT_EQ(m.find("l")->field_type.kind, FieldKind::Long);
  EXPECT_EQ(m.find("d")->field_type.kind, FieldKind::Double);
  EXPECT_EQ(m.find("b")->field_type.kind, FieldKind::Boolean);
  EXPECT_EQ(m.find("w")->field_type.kind, FieldKind::Date);
}

// Documents that fail after dynamic mapping added fields: each is refused
// with its error and the mapping is back to what it was.
TEST(DynamicFields, FailedDocumentsLeaveTheMappingUnchanged) {
  struct Case {
    const char* name;
    json::Value document;
    ErrorKind kind;
    std::string message;
  };
  // A 70000-byte key after a valid new text field. The error quotes only the first 300 bytes of
  // the name, then gives its length.
  json::Object long_key;
  long_key.emplace("ok", "new text");
  long_key.emplace(std::string(70000, 'k'), 1);
  json::Object deep;
  deep.emplace("new", 1);
  // Each pass wraps the previous value in a one-key object, so after kMaxDocumentDepth passes the
  // 1 lies that many objects below "deep", past the limit the message names.
  json::Value deep_value = 1;
  for (size_t i = 0; i < kMaxDocumentDepth; ++i) {
    json::Object o;
    o.emplace("x", std::move(deep_value));
    deep_value = std::move(o);
  }
  deep.emplace("deep", std::move(deep_value));
  // A dotted name spells as many levels as its parts: this one a level more
  // than a document may nest, and it would be a new field.
  json::Object dotted;
  dotted.emplace("new", 1);
  std::string deep_name = "x";
  for (size_t i = 0; i < kMaxDocumentDepth; ++i) deep_name += ".x";
  dotted.emplace(deep_name, 1);
  // Each document holds at least one key that would become a new field ("fresh", or "ok" and
  // "new") beside a value that fails. Only the rollback can then leave the mapping equal to its
  // copy.
  const Case cases[] = {
      {"big_integer_in_new_long", parse(R"({"fresh": "x", "big": 18446744073709551615})"),
       ErrorKind::InvalidValue,
       "field 'big': 18446744073709551615 is out of range for a long, "
       "[-9223372036854775808, 9223372036854775807] (long field)"},
      {"array_in_array_after_first_element", parse(R"({"fresh": "x", "a": [1, [2]]})"),
       ErrorKind::InvalidValue,
       "field 'a': [1,[2]] is an array inside an array ([2] has no reading on a long field)"},
      {"vector_dimensions", parse(R"({"fresh": "x", "v": [1, 2]})"), ErrorKind::InvalidValue,
       "field 'v': vector has 2 dimensions, the dense_vector field has dims 3"},
      {"bad_id", parse(R"({"fresh": "x", "_id": [1]})"), ErrorKind::InvalidValue,
       "field '_id': [1] is not a string"},
      {"nested_child_value", parse(R"({"fresh": "x", "n": [{"new": 1}, {"new": "x"}]})"),
       ErrorKind::InvalidValue, "field 'n.new': \"x\" is not an integer (long field)"},
      {"field_name_too_long", json::Value(long_key), ErrorKind::InvalidValue,
       "field name \"" + std::string(300, 'k') +
           "... (70000 bytes)\" is 70000 bytes, exceeds the maximum of 65535 bytes"},
      {"too_deep", json::Value(deep), ErrorKind::InvalidValue,
       "document nesting is deeper than 512 levels"},
      {"dotted_name_too_deep", json::Value(dotted), ErrorKind::InvalidValue,
       "document nesting is deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mapping::MappingBuilder b;
    b.fields.push_back(mapping::FieldMapping::with_defaults(
        "v", mapping::FieldType::dense_vector(3, mapping::QuantizationType::Int8)));
    // v is fixed as a 3-dimension Int8 dense vector and n as nested, so vector_dimensions and
    // nested_child_value fail in the later steps of add_like_writer, after inference.
    b.fields.push_back(mapping::FieldMapping::with_defaults("n", mapping::FieldKind::Nested));
    mapping::Mapping m = std::move(b).build();
    ASSERT_TRUE(m.ensure_id_field().has_value());
    const mapping::Mapping before = m;
    Result<void> r = add_like_writer(m, c.document.get_object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Equality with the copy shows that the whole mapping is restored, not only its count.
    EXPECT_EQ(m, before);
    EXPECT_FALSE(m.field_id("fresh").has_value());
  }
}

TEST(DynamicFields, FieldLimitIsReachedCleanly) {
  mapping::MappingBuilder b;
  // i + 2 < kMaxFields gives kMaxFields - 2 long fields. With _id the mapping holds kMaxFields -
  // 1, one id short of the 65535 the message names.
  for (size_t i = 0; i + 2 < mapping::kMaxFields; ++i) {
    b.fields.push_back(
        mapping::FieldMapping::with_defaults("f" + std::to_string(i), mapping::FieldKind::Long));
  }
  mapping::Mapping m = std::move(b).build();
  ASSERT_TRUE(m.ensure_id_field().has_value());
  ASSERT_EQ(m.field_count(), mapping::kMaxFields - 1);
  const mapping::Mapping before = m;
  // A text field needs two ids; one is left.
  Result<void> r = add_like_writer(m, parse(R"({"title": "x"})").get_object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(r.error().message(),
            "cannot map field \"title.keyword\": the mapping already holds 65535 fields, the most "
            "a field id can address");
  // title was added before title.keyword was refused, so this equality shows that title was cut
  // back too.
  EXPECT_EQ(m, before);
  // A long field still fits.
  ASSERT_TRUE(add_like_writer(m, parse(R"({"count": 1})").get_object()).has_value());
  EXPECT_EQ(m.field_count(), mapping::kMaxFields);
  // At exactly the limit the mapping still writes out and reads back.
  EXPECT_TRUE(mapping::from_json(mapping::to_json(m)).has_value());
}

}  // namespace
}  // namespace kest::field_value
