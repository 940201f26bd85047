/*
 * Tests reading and writing index mappings as JSON. from_json turns a body, either bare or wrapped
 * in "mappings" and "settings", into a Mapping or an InvalidQuery error, and to_json writes a
 * Mapping back in one fixed form. A table of refused bodies pins each message and, through cases
 * named for it, which check runs first. Other tests cover empty-body defaults, the spellings of
 * "dynamic", where analysis settings are found, the flattening of nested properties, the "_id"
 * field, and the limits on field count and name length. Round-trip tests parse, write and parse
 * again, requiring equal Mappings and identical text.
 */
#include "mapping/mapping_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/dynamic.h"

namespace kest::mapping {
namespace {

// Every body here is hand-written JSON, so value() is expected to succeed. InvalidQuery is only
// the kind handed to json::parse for a parse failure.
json::Value parse(std::string_view text) {
  return json::parse(text, ErrorKind::InvalidQuery).value();
}

// A refused body. from_json must fail with InvalidQuery and exactly this text, so rewording any
// error breaks its case.
struct BodyErrorCase {
  const char* name;
  const char* body;
  std::string message;
};

// Every refusal of a mapping body, in the order the checks run.
const BodyErrorCase kBodyErrors[] = {
    {"body_not_object", "[1]", "mapping: expected object, got [1]"},
    {"settings_not_object", R"({"settings": 1})", "\"settings\": expected object, got 1"},
    {"settings_recognized_before_mappings",
     R"({"settings": {"number_of_shards": 1}, "mappings": {"properties": 5}})",
     "\"settings\": option \"number_of_shards\" is recognized but not yet supported (Kest has no "
     "index setting beside \"analysis\")"},
    {"settings_unknown", R"({"settings": {"analysis": {}, "colour": 1}})",
     "\"settings\": unknown option \"colour\""},
    {"wrapper_extra_key", R"({"mappings": {}, "aliases": {}})",
     "unknown top-level key \"aliases\" (expected \"mappings\" or \"settings\")"},
    // An unknown key beside the settings is named before anything in them.
    {"wrapper_extra_key_before_settings", R"({"settings": {"colour": 1}, "mappings": {}, "x": 1})",
     "unknown top-level key \"x\" (expected \"mappings\" or \"settings\")"},
    {"mappings_unknown_before_settings", R"({"settings": {"colour": 1}, "propertes": {}})",
     "\"mappings\": unknown option \"propertes\""},
    {"mappings_not_object", R"({"mappings": []})", "\"mappings\": expected object, got []"},
    {"settings_inside_wrapper_mappings", R"({"mappings": {"settings": {}}})",
     "\"mappings\": unknown option \"settings\""},
    {"mappings_recognized", R"({"_source": {"enabled": false}})",
     "\"mappings\": option \"_source\" is recognized but not yet supported"},
    {"mappings_dynamic_templates", R"({"mappings": {"dynamic_templates": []}})",
     "\"mappings\": option \"dynamic_templates\" is recognized but not yet supported"},
    {"mappings_unknown", R"({"propertes": {}})", "\"mappings\": unknown option \"propertes\""},
    {"dynamic_null", R"({"dynamic": null})", "\"dynamic\" must be a string or boolean"},
    {"dynamic_number", R"({"dynamic": 1})", "\"dynamic\" must be a string or boolean"},
    {"dynamic_runtime", R"({"dynamic": "runtime"})",
     "dynamic mode \"runtime\" is not supported: Kest has no runtime fields"},
    {"dynamic_unknown", R"({"dynamic": "maybe"})",
     "invalid dynamic mode: maybe (expected \"true\", \"false\" or \"strict\")"},
    {"date_detection_string", R"({"date_detection": "no"})",
     "field \"mappings\": \"date_detection\" must be a boolean, got \"no\""},
    {"numeric_detection_number", R"({"numeric_detection": 1})",
     "field \"mappings\": \"numeric_detection\" must be a boolean, got 1"},
    {"properties_not_object", R"({"properties": []})", "\"properties\": expected object, got []"},
    {"properties_null", R"({"properties": null})", "\"properties\": expected object, got null"},
    {"definition_not_object", R"({"properties": {"a": "text"}})",
     "field \"a\": expected object, got \"text\""},
    {"missing_type", R"({"properties": {"a": {"index": true}}})",
     "field \"a\": missing \"type\" property"},
    {"type_not_string", R"({"properties": {"a": {"type": 1}}})",
     "field \"a\": missing \"type\" property"},
    {"type_capitalised", R"({"properties": {"a": {"type": "Text"}}})",
     "unsupported field type: Text"},
    {"type_object", R"({"properties": {"a": {"type": "object"}}})",
     "unsupported field type: object"},
    {"text_doc_values", R"({"properties": {"a": {"type": "text", "doc_values": true}}})",
     "field \"a\": option \"doc_values\" is not supported for field type \"text\""},
    {"keyword_norms", R"({"properties": {"a": {"type": "keyword", "norms": null}}})",
     "field \"a\": option \"norms\" is not supported for field type \"keyword\""},
    {"keyword_analyzer", R"({"properties": {"a": {"type": "keyword", "analyzer": "simple"}}})",
     "field \"a\": option \"analyzer\" is not supported for field type \"keyword\""},
    {"token_count_search_analyzer",
     R"({"properties": {"a": {"type": "token_count", "search_analyzer": "simple"}}})",
     "field \"a\": option \"search_analyzer\" is not supported for field type \"token_count\""},
    {"keyword_ignore_above", R"({"properties": {"a": {"type": "keyword", "ignore_above": 10}}})",
     "field \"a\": option \"ignore_above\" is recognized but not yet supported"},
    {"date_format", R"({"properties": {"a": {"type": "date", "format": "yyyy"}}})",
     "field \"a\": option \"format\" is recognized but not yet supported"},
    {"keyword_unknown", R"({"properties": {"a": {"type": "keyword", "colour": "red"}}})",
     "field \"a\": unknown option \"colour\""},
    {"nested_store", R"({"properties": {"n": {"type": "nested", "store": true}}})",
     "field \"n\": option \"store\" is not supported for field type \"nested\""},
    {"nested_dynamic", R"({"properties": {"n": {"type": "nested", "dynamic": false}}})",
     "field \"n\": option \"dynamic\" is recognized but not yet supported"},
    {"nested_fields", R"({"properties": {"n": {"type": "nested", "fields": {}}}})",
     "field \"n\": \"fields\" is not supported on a nested field"},
    {"nested_properties_and_fields",
     R"({"properties": {"n": {"type": "nested", "properties": {"a": {"type": "long"}},
         "fields": {}}}})",
     "field \"n\": \"fields\" is not supported on a nested field"},
    {"index_not_bool", R"({"properties": {"a": {"type": "keyword", "index": "yes"}}})",
     "field \"a\": \"index\" must be a boolean, got \"yes\""},
    {"store_not_bool", R"({"properties": {"a": {"type": "keyword", "store": 1}}})",
     "field \"a\": \"store\" must be a boolean, got 1"},
    {"values_read_in_fixed_order",
     R"({"properties": {"a": {"type": "text", "store": 1, "norms": 1}}})",
     "field \"a\": \"norms\" must be a boolean, got 1"},
    {"analyzer_not_string", R"({"properties": {"a": {"type": "text", "analyzer": 1}}})",
     "field \"a\": \"analyzer\" must be a string, got 1"},
    {"gap_float", R"({"properties": {"a": {"type": "text", "position_increment_gap": 100.0}}})",
     "field \"a\": \"position_increment_gap\" must be a non-negative integer, got 100.0"},
    {"gap_negative", R"({"properties": {"a": {"type": "text", "position_increment_gap": -1}}})",
     "field \"a\": \"position_increment_gap\" must be a non-negative integer, got -1"},
    {"gap_too_large",
     R"({"properties": {"a": {"type": "text", "position_increment_gap": 4294967296}}})",
     "field \"a\": \"position_increment_gap\" must be a non-negative integer, got 4294967296"},
    {"copy_to_element", R"({"properties": {"a": {"type": "keyword", "copy_to": ["b", 1]}}})",
     "field \"a\": copy_to entries must be strings, got 1"},
    {"copy_to_object", R"({"properties": {"a": {"type": "keyword", "copy_to": {}}}})",
     "field \"a\": copy_to must be a string or array of strings, got {}"},
    {"copy_to_unknown_target", R"({"properties": {"a": {"type": "keyword", "copy_to": "b"}}})",
     "field \"a\" has copy_to target \"b\" that is not defined in the schema"},
    {"sub_field_store",
     R"({"properties": {"a": {"type": "keyword", "fields": {"raw": {"type": "keyword",
         "store": true}}}}})",
     "field \"a.raw\": option \"store\" is not supported on a multi-field sub-field"},
    {"sub_field_copy_to",
     R"({"properties": {"a": {"type": "keyword", "fields": {"raw": {"type": "keyword",
         "copy_to": "a"}}}}})",
     "field \"a.raw\": option \"copy_to\" is not supported on a multi-field sub-field"},
    {"properties_on_text", R"({"properties": {"a": {"type": "text", "properties": {}}}})",
     "field \"a\": \"properties\" is only valid on a nested field (Kest has no object type: "
     "declare \"a.child\" as a dotted field name)"},
    {"nested_properties_not_object", R"({"properties": {"n": {"type": "nested",
         "properties": 1}}})",
     "field \"n\": \"properties\" must be an object, got 1"},
    {"nested_child_not_object", R"({"properties": {"n": {"type": "nested",
         "properties": {"c": 1}}}})",
     "field \"n.c\": expected object"},
    {"nested_child_missing_type", R"({"properties": {"n": {"type": "nested",
         "properties": {"c": {}}}}})",
     "field \"n.c\": missing \"type\""},
    {"nested_child_option", R"({"properties": {"n": {"type": "nested",
         "properties": {"c": {"type": "long", "coerce": true}}}}})",
     "field \"n.c\": option \"coerce\" is recognized but not yet supported"},
    {"fields_not_object", R"({"properties": {"a": {"type": "text", "fields": []}}})",
     "field \"a\": \"fields\" must be an object, got []"},
    {"sub_field_not_object", R"({"properties": {"a": {"type": "text", "fields": {"raw": 1}}}})",
     "field \"a.raw\": expected object"},
    {"sub_field_missing_type", R"({"properties": {"a": {"type": "text",
         "fields": {"raw": {"type": null}}}}})",
     "field \"a.raw\": missing \"type\""},
    {"sub_field_dense_vector_dims", R"({"properties": {"a": {"type": "text",
         "fields": {"v": {"type": "dense_vector", "dims": 3}}}}})",
     "field \"a.v\": unknown option \"dims\""},
    {"sub_field_dense_vector", R"({"properties": {"a": {"type": "text",
         "fields": {"v": {"type": "dense_vector"}}}}})",
     "dense_vector field \"a.v\" must have dims >= 1"},
    {"dense_vector_option_recognized",
     R"({"properties": {"v": {"type": "dense_vector", "dims": 3, "similarity": "cosine"}}})",
     "field \"v\": dense_vector option \"similarity\" is recognized but not yet implemented"},
    {"dense_vector_option_store",
     R"({"properties": {"v": {"type": "dense_vector", "store": true}}})",
     "field \"v\": unknown dense_vector option \"store\""},
    {"dense_vector_no_dims", R"({"properties": {"v": {"type": "dense_vector"}}})",
     "field \"v\": dense_vector requires \"dims\""},
    {"dense_vector_dims_zero", R"({"properties": {"v": {"type": "dense_vector", "dims": 0}}})",
     "field \"v\": \"dims\" must be >= 1"},
    {"dense_vector_dims_past_the_most",
     R"({"properties": {"v": {"type": "dense_vector", "dims": 65537}}})",
     "field \"v\": \"dims\" must be at most 65536, got 65537"},
    {"dense_vector_dims_past_32_bits",
     R"({"properties": {"v": {"type": "dense_vector", "dims": 4294967297}}})",
     "field \"v\": \"dims\" must be at most 65536, got 4294967297"},
    {"dense_vector_dims_float", R"({"properties": {"v": {"type": "dense_vector", "dims": 3.0}}})",
     "field \"v\": \"dims\" must be a positive integer, got 3.0"},
    {"dense_vector_dims_negative", R"({"properties": {"v": {"type": "dense_vector", "dims": -3}}})",
     "field \"v\": \"dims\" must be a positive integer, got -3"},
    {"dense_vector_dims_null", R"({"properties": {"v": {"type": "dense_vector", "dims": null}}})",
     "field \"v\": \"dims\" must be a positive integer, got null"},
    {"dense_vector_quantization_null",
     R"({"properties": {"v": {"type": "dense_vector", "dims": 3, "quantization": null}}})",
     "field \"v\": \"quantization\" must be a string, got null"},
    {"dense_vector_quantization_int4",
     R"({"properties": {"v": {"type": "dense_vector", "dims": 3, "quantization": "int4"}}})",
     "quantization \"int4\" is recognized but not yet implemented; supported values: \"none\", "
     "\"int8\""},
    {"dotted_under_keyword",
     R"({"properties": {"a": {"type": "keyword"}, "a.b": {"type": "long"}}})",
     "field \"a.b\": \"a\" is a keyword field, not an object"},
    // Names that would break the field list or its written form.
    {"empty_name", R"({"properties": {"": {"type": "long"}}})",
     "field name \"\" is empty or has an empty dotted segment"},
    {"empty_segment", R"({"properties": {"a..b": {"type": "long"}}})",
     "field name \"a..b\" is empty or has an empty dotted segment"},
    {"empty_nested_property", R"({"properties": {"n": {"type": "nested",
         "properties": {"": {"type": "long"}}}}})",
     "field name \"n.\" is empty or has an empty dotted segment"},
    {"duplicate_nested_and_dotted", R"({"properties": {"n": {"type": "nested",
         "properties": {"a": {"type": "long"}}}, "n.a": {"type": "keyword"}}})",
     "field \"n.a\" is declared twice (a full name can name one field only)"},
    {"duplicate_sub_field_and_dotted", R"({"properties": {"t": {"type": "text",
         "fields": {"raw": {"type": "keyword"}}}, "t.raw": {"type": "keyword"}}})",
     "field \"t.raw\" is declared twice (a full name can name one field only)"},
    // "_id" belongs to the document id.
    {"id_as_text", R"({"properties": {"_id": {"type": "text"}}})",
     "field \"_id\" is reserved for the document id and can only be declared as {\"type\": "
     "\"keyword\"}"},
    {"id_not_indexed", R"({"properties": {"_id": {"type": "keyword", "index": false}}})",
     "field \"_id\" is reserved for the document id and can only be declared as {\"type\": "
     "\"keyword\"}"},
    {"id_stored", R"({"properties": {"_id": {"type": "keyword", "store": true}}})",
     "field \"_id\" is reserved for the document id and can only be declared as {\"type\": "
     "\"keyword\"}"},
    {"id_with_sub_fields", R"({"properties": {"_id": {"type": "keyword",
         "fields": {"raw": {"type": "keyword"}}}}})",
     "field \"_id\" is reserved for the document id and can only be declared as {\"type\": "
     "\"keyword\"}"},
    {"id_as_object", R"({"properties": {"_id.x": {"type": "long"}}})",
     "field \"_id.x\": \"_id\" is a keyword field, not an object"},
    {"id_as_copy_to_target", R"({"properties": {"a": {"type": "keyword", "copy_to": "_id"}}})",
     "field \"a\": copy_to target \"_id\" is the document id and cannot receive values"},
};

// The table shows three separate refusals for field options. "Not supported for field type" is for
// options that do not apply to that type. "Recognized but not yet supported" is for known options
// without an implementation. "Unknown option" covers everything else. Nested children and
// sub-fields report "expected object" and "missing \"type\"" without the offending value.
class BodyErrorTest : public testing::TestWithParam<BodyErrorCase> {};

// The "before" cases fix the order of checks. A recognized-but-unsupported settings option is
// reported ahead of a bad "properties". An unknown top-level key is reported ahead of a bad
// settings option. An unknown mappings option is reported ahead of an unknown settings option.
// Within a field, "norms" is checked before "store" whatever order the keys come in.
TEST_P(BodyErrorTest, RefusedWithItsMessage) {
  const BodyErrorCase& c = GetParam();
  // position_increment_gap must be an integer from 0 to 4294967295, so 4294967296, -1 and 100.0
  // are refused. dims runs from 1 to 65536, and 4294967297 is refused with the at-most message
  // rather than read as a smaller number. quantization is "none" or "int8". A dense_vector
  // sub-field can never pass, because "dims" is unknown there and its absence is an error.
  Result<Mapping> m = from_json(parse(c.body));
  // "_id" may only be a plain indexed keyword without sub-fields or store: true. It cannot be a
  // dotted parent or a copy_to target. A full name reached through nested properties or sub-fields
  // clashes with the same name declared dotted.
  ASSERT_FALSE(m.has_value());
  // Type names match exactly, so "Text" is refused. "object" is no type: object structure is
  // written as dotted names or "nested".
  EXPECT_EQ(m.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(m.error().message(), c.message);
}

// Case names become test names, so they must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(MappingJson, BodyErrorTest, testing::ValuesIn(kBodyErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Each body gives a default Mapping: no fields, date detection on, numeric detection off and
// dynamic True. Settings alone, an empty wrapper, settings beside an empty bare "properties", and
// null detection switches all count as absent, whereas "dynamic": null is refused in the error
// table.
TEST(MappingJson, EmptyBodiesGiveTheEmptyDynamicMapping) {
  const char* bodies[] = {"{}", R"({"settings": {"analysis": {}}})", R"({"mappings": {}})",
                          R"({"settings": {"analysis": {"analyzer": {}}}, "properties": {}})",
                          R"({"date_detection": null, "numeric_detection": null})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Result<Mapping> m = from_json(parse(body));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(*m, Mapping());
    EXPECT_EQ(m->field_count(), 0u);
    EXPECT_TRUE(m->date_detection());
    EXPECT_FALSE(m->numeric_detection());
    EXPECT_EQ(m->dynamic(), DynamicMode::True);
  }
}

// The boolean false in a bare body and the string "false" in a wrapped one give equal Mappings.
// The written form uses the string.
TEST(MappingJson, DynamicAsBooleanOrStringIsTheSame) {
  Mapping a = from_json(parse(R"({"dynamic": false})")).value();
  Mapping b = from_json(parse(R"({"mappings": {"dynamic": "false"}})")).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.dynamic(), DynamicMode::False);
}

// analysis_settings finds "analysis" under "settings" in both the bare and the wrapped shape, and
// returns nullptr when there is none.
TEST(MappingJson, AnalysisSettingsInEitherShape) {
  json::Value bare = parse(R"({"settings": {"analysis": {"x": 1}}, "properties": {}})");
  json::Value wrapped = parse(R"({"mappings": {}, "settings": {"analysis": {"x": 1}}})");
  ASSERT_NE(analysis_settings(bare), nullptr);
  EXPECT_EQ(json::to_string(*analysis_settings(bare)), R"({"x":1})");
  ASSERT_NE(analysis_settings(wrapped), nullptr);
  EXPECT_EQ(analysis_settings(parse("{}")), nullptr);
}

// to_json with analysis writes "mappings" before "settings", and only "analyzer" remains of the
// text field's options. The written body parses back to the same Mapping, and the analysis value
// comes back equal.
TEST(MappingJson, WrittenWithAnalysisSettings) {
  Mapping m = from_json(parse(R"({"properties": {"t": {"type": "text", "analyzer": "mine"}}})"))
                  .value();
  json::Value analysis = parse(R"({"analyzer": {"mine": {"tokenizer": "whitespace"}}})");
  json::Value body = to_json(m, analysis);
  EXPECT_EQ(json::to_string(body),
            R"({"mappings":{"properties":{"t":{"type":"text","analyzer":"mine"}}},)"
            R"("settings":{"analysis":{"analyzer":{"mine":{"tokenizer":"whitespace"}}}}})");
  EXPECT_EQ(from_json(body).value(), m);
  ASSERT_NE(analysis_settings(body), nullptr);
  EXPECT_EQ(*analysis_settings(body), analysis);
}

// Nested properties flatten depth-first into dotted full names: n, then n.a and n.m, then n.m.b,
// then the next top-level field z. The written form is flat too: each nested field is a bare
// {"type":"nested"} with its children as dotted siblings.
TEST(MappingJson, NestedPropertiesBecomeDottedFieldsInDepthFirstOrder) {
  Mapping m = from_json(parse(R"({"properties": {
      "n": {"type": "nested", "properties": {
          "a": {"type": "text"},
          "m": {"type": "nested", "properties": {"b": {"type": "keyword"}}}}},
      "z": {"type": "long"}}})")).value();
  std::vector<std::string> names;
  for (const FieldMapping& f : m.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"n", "n.a", "n.m", "n.m.b", "z"}));
  EXPECT_EQ(json::to_string(to_json(m)),
            R"({"mappings":{"properties":{"n":{"type":"nested"},"n.a":{"type":"text"},)"
            R"("n.m":{"type":"nested"},"n.m.b":{"type":"keyword"},"z":{"type":"long"}}}})");
}

// Declaring "_id" as a keyword gives exactly what ensure_id_field builds, and adding "store":
// false changes nothing. The id field is unstored either way, and WrittenForms shows store:false
// spelled out.
TEST(MappingJson, IdDeclaredAsKeywordIsTheIdField) {
  Mapping m = from_json(parse(R"({"properties": {"_id": {"type": "keyword"}}})")).value();
  Mapping expected;
  ASSERT_TRUE(expected.ensure_id_field().has_value());
  EXPECT_EQ(m, expected);
  EXPECT_EQ(m, from_json(parse(R"({"properties": {"_id": {"type": "keyword", "store": false}}})"))
                   .value());
}

// The written form of each mapping, exactly.
TEST(MappingJson, WrittenForms) {
  struct Case {
    const char* name;
    const char* body;
    const char* written;
  };
  // The writer emits options in a fixed order: type, analyzer, search_analyzer, store, index,
  // norms, position_increment_gap, copy_to, fields. It drops default values, such as index, store
  // and norms true, a gap of 100 and an empty copy_to on text. One copy_to target becomes a string
  // and two become an array. "dynamic" is always a string, and the switches precede "properties",
  // which is written even when empty. quantization "int8" is omitted while "none" is kept.
  const Case cases[] = {
      {"new_index", R"({"properties": {"_id": {"type": "keyword"}}})",
       R"({"mappings":{"properties":{"_id":{"type":"keyword","store":false}}}})"},
      {"switches", R"({"dynamic": "strict", "date_detection": false, "numeric_detection": true})",
       R"({"mappings":{"dynamic":"strict","date_detection":false,"numeric_detection":true,)"
       R"("properties":{}}})"},
      {"dynamic_false_is_a_string", R"({"dynamic": false})",
       R"({"mappings":{"dynamic":"false","properties":{}}})"},
      {"defaults_are_omitted",
       R"({"properties": {"t": {"type": "text", "index": true, "store": true, "norms": true,
           "position_increment_gap": 100, "copy_to": []}}})",
       R"({"mappings":{"properties":{"t":{"type":"text"}}}})"},
      {"options_in_written_order",
       R"({"properties": {"t": {"position_increment_gap": 0, "norms": false, "index": false,
           "store": false, "search_analyzer": "simple", "analyzer": "whitespace",
           "copy_to": ["k"], "type": "text", "fields": {"raw": {"type": "keyword",
           "doc_values": false}}}, "k": {"type": "keyword", "copy_to": ["t", "k"]}}})",
       R"({"mappings":{"properties":{"t":{"type":"text","analyzer":"whitespace",)"
       R"("search_analyzer":"simple","store":false,"index":false,"norms":false,)"
       R"("position_increment_gap":0,"copy_to":"k","fields":{"raw":{"type":"keyword",)"
       R"("doc_values":false}}},"k":{"type":"keyword","copy_to":["t","k"]}}}})"},
      {"dense_vector_quantization",
       R"({"properties": {"a": {"type": "dense_vector", "dims": 3, "quantization": "none"},
           "b": {"type": "dense_vector", "dims": 4, "quantization": "int8"}}})",
       R"({"mappings":{"properties":{"a":{"type":"dense_vector","dims":3,"quantization":"none"},)"
       R"("b":{"type":"dense_vector","dims":4}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Mapping> m = test_from_json_all_types(parse(c.body));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // The comparison is on text, so key order counts as well as content.
    EXPECT_EQ(json::to_string(to_json(*m)), c.written);
  }
}

// Bodies whose parse must survive the written form unchanged: the same
// fields in the same order (the same ids), options and switches.
const char* const kRoundTripBodies[] = {
    "{}",
    R"({"dynamic": "strict"})",
    R"({"dynamic": false, "date_detection": false, "numeric_detection": true})",
    R"({"properties": {"t": {"type": "text"}}})",
    R"({"properties": {"k": {"type": "keyword"}}})",
    R"({"properties": {"i": {"type": "integer"}, "l": {"type": "long"}}})",
    R"({"properties": {"f": {"type": "float"}, "d": {"type": "double"}}})",
    R"({"properties": {"b": {"type": "boolean", "doc_values": false}}})",
    R"({"properties": {"d": {"type": "date", "index": false}}})",
    R"({"properties": {"ip": {"type": "ip", "store": false}}})",
    R"({"properties": {"c": {"type": "token_count", "analyzer": "simple"}}})",
    R"({"properties": {"n": {"type": "nested"}}})",
    R"({"properties": {"v": {"type": "dense_vector", "dims": 768}}})",
    R"({"properties": {"v": {"type": "dense_vector", "dims": 65536,
        "quantization": "none"}}})",
    R"({"properties": {"p": {"type": "geo_point", "store": true, "doc_values": true}}})",
    R"({"properties": {"s": {"type": "geo_shape", "index": false}}})",
    R"({"properties": {"t": {"type": "text", "analyzer": "whitespace",
        "search_analyzer": "standard"}}})",
    R"({"properties": {"t": {"type": "text", "norms": false, "position_increment_gap": 0}}})",
    R"({"properties": {"t": {"type": "text", "position_increment_gap": 4294967295}}})",
    R"({"properties": {"t": {"type": "text", "store": false, "index": false}}})",
    R"({"properties": {"t": {"type": "text", "fields": {"raw": {"type": "keyword"},
        "en": {"type": "text", "analyzer": "stop"}, "len": {"type": "token_count"}}}}})",
    R"({"properties": {"k": {"type": "keyword", "fields": {"t": {"type": "text",
        "index": false, "norms": false, "analyzer": null}}}}})",
    R"({"properties": {"a": {"type": "keyword", "copy_to": "all"},
        "b": {"type": "keyword", "copy_to": ["all", "b2"]}, "all": {"type": "text"},
        "b2": {"type": "keyword"}}})",
    R"({"properties": {"n": {"type": "nested", "properties": {"a": {"type": "text",
        "fields": {"k": {"type": "keyword"}}}, "m": {"type": "nested",
        "properties": {"x": {"type": "long"}}}}}, "top": {"type": "long"}}})",
    R"({"properties": {"x.y.z": {"type": "long"}, "x.y.w": {"type": "keyword"}}})",
    R"({"properties": {"n": {"type": "nested"}, "n.a": {"type": "keyword"},
        "n.b": {"type": "nested"}, "n.b.c": {"type": "date"}}})",
    R"({"mappings": {"properties": {"_id": {"type": "keyword"}, "t": {"type": "text"}}},
        "settings": {"analysis": {}}})",
    R"({"properties": {"t": {"type": "text"}, "_id": {"type": "keyword", "store": false}}})",
    R"({"properties": {"ünïcødé": {"type": "keyword"}, "名前": {"type": "text"}}})",
    R"({"properties": {"t": {"type": "text", "copy_to": "t"}}})",
    R"({"properties": {"n": {"type": "nested", "properties": {"v": {"type": "dense_vector",
        "dims": 2}, "p": {"type": "geo_point"}}}}})",
};

// Each body is parsed, written and parsed again. The second Mapping must equal the first and write
// identical text. The bodies reach dims 65536, gaps 0 and 4294967295, non-ASCII names, a field
// copying to itself, dotted names under nested fields, and "analyzer": null on a sub-field.
TEST(MappingJson, RoundTripKeepsEveryFieldAndOption) {
  for (const char* body : kRoundTripBodies) {
    SCOPED_TRACE(body);
    Result<Mapping> m = test_from_json_all_types(parse(body));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    json::Value written = to_json(*m);
    Result<Mapping> back = test_from_json_all_types(written);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, *m);
    EXPECT_EQ(json::to_string(to_json(*back)), json::to_string(written));
  }
}

// Fields added after parsing, by ensure_id_field and by dynamic_field_mappings as a document would
// add them, must survive to_json and from_json. The cases include dotted names with no declared
// parent, children of a declared nested field, and text fields whose keyword sub-field carries a
// parent link.
TEST(MappingJson, RoundTripOfDynamicallyExtendedMappings) {
  struct Added {
    const char* name;
    FieldType type;
  };
  struct Case {
    const char* body;
    std::vector<Added> added;
  };
  const Case cases[] = {
      {"{}", {{"title", FieldKind::Text}, {"count", FieldKind::Long}, {"when", FieldKind::Date}}},
      {R"({"properties": {"_id": {"type": "keyword"}}})",
       {{"a.b", FieldKind::Double}, {"a.c", FieldKind::Boolean}, {"a.d", FieldKind::Text}}},
      {R"({"properties": {"comments": {"type": "nested"}}})",
       {{"comments.author", FieldKind::Text}, {"comments.likes", FieldKind::Long}}},
      {R"({"dynamic": "true", "numeric_detection": true, "properties": {"t": {"type": "text",
          "fields": {"raw": {"type": "keyword"}}}}})",
       {{"u", FieldKind::Text}, {"t2", FieldKind::Text}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Mapping m = from_json(parse(c.body)).value();
    // ensure_id_field runs first, so "_id" is present whether or not the body declared it.
    ASSERT_TRUE(m.ensure_id_field().has_value());
    for (const Added& a : c.added) {
      // A Text kind yields two mappings, the field and its ".keyword" sub-field, and add_field
      // must accept each in turn.
      for (FieldMapping& f : dynamic_field_mappings(a.name, a.type)) {
        ASSERT_TRUE(m.add_field(std::move(f)).has_value());
      }
    }
    Result<Mapping> back = from_json(to_json(m));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
  }
}

// kMaxFields counts "_id". Declaring "_id" plus kMaxFields - 1 others is accepted. kMaxFields
// fields without "_id" are refused, since the id still needs a slot. With kMaxFields - 1 fields,
// ensure_id_field fills the last slot.
TEST(MappingJson, FieldCountLeavesRoomForId) {
  auto body_with = [](size_t count, bool with_id) {
    json::Object properties;
    if (with_id) properties.emplace("_id", parse(R"({"type": "keyword"})"));
    // The loop starts at the current size, so count is the total including "_id". For count 3,
    // with_id gives _id, f1 and f2, and without it f0, f1 and f2.
    for (size_t i = properties.size(); i < count; ++i) {
      properties.emplace("f" + std::to_string(i), parse(R"({"type": "long"})"));
    }
    json::Object body;
    body.emplace("properties", std::move(properties));
    return json::Value(std::move(body));
  };
  Result<Mapping> full = from_json(body_with(kMaxFields, true));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->field_count(), kMaxFields);

  Result<Mapping> no_room = from_json(body_with(kMaxFields, false));
  ASSERT_FALSE(no_room.has_value());
  EXPECT_EQ(no_room.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(no_room.error().message(),
            "mapping declares 65535 fields; an index holds at most 65535 fields including "
            "\"_id\"");
  Mapping room = from_json(body_with(kMaxFields - 1, false)).value();
  ASSERT_TRUE(room.ensure_id_field().has_value());
  EXPECT_EQ(room.field_count(), kMaxFields);
}

// A name one byte over kMaxFieldNameBytes is refused. The message quotes only the first 300 bytes
// followed by "..." and the full length, so it stays short however long the name is.
TEST(MappingJson, RefusesOverlongNames) {
  json::Object properties;
  properties.emplace(std::string(kMaxFieldNameBytes + 1, 'n'), parse(R"({"type": "long"})"));
  json::Object body;
  body.emplace("properties", std::move(properties));
  Result<Mapping> m = from_json(json::Value(std::move(body)));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(m.error().message(), "field name \"" + std::string(300, 'n') +
                                     "... (65536 bytes)\" is 65536 bytes, exceeds the maximum "
                                     "of 65535 bytes");
}

}  // namespace
}  // namespace kest::mapping
