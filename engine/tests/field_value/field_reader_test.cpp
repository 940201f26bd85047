/*
 * Tests read_fields and nested_children, which turn a parsed document under a mapping into
 * per-field tokens, column values, presence marks, vectors and geo values, for the root and for
 * each nested child. Tests also cover PackedTokens and document_id. Each WalkCase gives
 * properties, a document, and either the text render.h makes of the result or an exact error
 * message. Two parameterised tests run each case through the list walk and through the packed
 * walk; the second strips text offsets from the expected text before comparing. Further tests
 * compare packed tokens with lists on long values, exercise PackedTokens' sharing and table
 * growth, and check the keyword length limit, vector dimensions and the top-level _id.
 */
#include "field_value/field_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "field_value/document_id.h"
#include "field_value/nested_children.h"
#include "mapping/mapping_json.h"
#include "render.h"

namespace kest::field_value {
namespace {

using testing::render;

// Same strict parse helper as in the dynamic-field tests: a bad literal stops the test through
// value().
json::Value parse(std::string_view text) {
  return json::parse(text, ErrorKind::InvalidQuery).value();
}

// Unlike the dynamic-field helper, this one takes only the properties object and wraps it, builds
// through test_from_json_all_types, and adds no _id field.
mapping::Mapping mapping_of(std::string_view properties) {
  json::Value body = parse("{\"properties\": " + std::string(properties) + "}");
  Result<mapping::Mapping> m = mapping::test_from_json_all_types(body);
  // A mapping that fails to build is reported through KEST_CHECK_MSG with its own message rather
  // than as a test expectation.
  KEST_CHECK_MSG(m.has_value(), m.error().message());
  return std::move(m).value();
}

struct WalkCase {
  const char* name;
  const char* properties;
  const char* document;
  // The root's fields, then its nested children (render.h), or the error.
  std::string expected;
  // Compared only by the list walk; the packed walk checks the message alone.
  ErrorKind error_kind = ErrorKind::InvalidValue;
  // Set only by error_case, which also puts the message into expected.
  bool fails = false;
};

// Error cases default to InvalidValue; only the unknown analyzer case passes InvalidQuery.
WalkCase error_case(const char* name, const char* properties, const char* document,
                    std::string message, ErrorKind kind = ErrorKind::InvalidValue) {
  return WalkCase{name, properties, document, std::move(message), kind, true};
}

// In expected texts, T lines give tokens as text@position[start,end], C lines column values, P
// presence, V vectors, G points as lat,lon, and child lines open a nested child. Positions follow
// the gap: "alpha" sits at 0, and the next value starts at 0 + 100 + 1 = 101. An empty value in
// between adds one more gap, giving 201. A gap of 4294967294 puts "b" at 4294967295, while
// 4294967295 would need position 4294967296 and is refused.
const WalkCase kWalkCases[] = {
    // text: analysis, positions across values, offsets per value.
    {"text_values_with_gap", R"({"t": {"type": "text"}})", R"({"t": ["alpha", "beta"]})",
     "T t: alpha@0[0,5] beta@101[0,4]\n"},
    {"text_value_without_tokens_adds_gap", R"({"t": {"type": "text"}})",
     R"({"t": ["alpha", "", "beta"]})", "T t: alpha@0[0,5] beta@201[0,4]\n"},
    {"text_first_value_without_tokens", R"({"t": {"type": "text"}})", R"({"t": ["", null, "a"]})",
     "T t: a@100[0,1]\n"},
    {"text_analyzer_gap_and_presence",
     R"({"t": {"type": "text", "analyzer": "whitespace", "position_increment_gap": 0,
        "norms": false}})",
     R"({"t": ["Hello World", "x"]})", "T t: Hello@0[0,5] World@1[6,11] x@2[0,1]\nP t\n"},
    {"text_scalars_as_text", R"({"t": {"type": "text"}})", R"({"t": [true, 12, 1.5]})",
     "T t: true@0[0,4] 12@101[0,2] 1.5@202[0,3]\n"},
    {"text_largest_position", R"({"t": {"type": "text", "position_increment_gap": 4294967294}})",
     R"({"t": ["a", "b"]})", "T t: a@0[0,1] b@4294967295[0,1]\n"},
    {"text_not_indexed", R"({"t": {"type": "text", "index": false}})", R"({"t": "words"})", ""},
    error_case("text_object", R"({"t": {"type": "text"}})", R"({"t": {"a": 1}})",
               "field 't': {\"a\":1} is not text (text field)"),
    error_case("text_position_overflow",
               R"({"t": {"type": "text", "position_increment_gap": 4294967295}})",
               R"({"t": ["a", "b"]})",
               "field 't': token position 4294967296 exceeds the maximum of 4294967295 (element "
               "1 of [\"a\",\"b\"])"),
    error_case("text_unknown_analyzer", R"({"t": {"type": "text", "analyzer": "nope"}})",
               R"({"t": "x"})",
               "unknown analyzer \"nope\" (this index has: keyword, simple, standard, stop, "
               "whitespace)",
               ErrorKind::InvalidQuery),
    // keyword: distinct tokens, every value a column value.
    {"keyword_distinct_tokens_all_columns", R"({"k": {"type": "keyword"}})",
     R"({"k": ["a", "b", "a"]})", "T k: a@0[0,0] b@0[0,0]\nC k: k'a'\nC k: k'b'\nC k: k'a'\n"},
    {"keyword_number_and_boolean", R"({"k": {"type": "keyword"}})", R"({"k": [5, true]})",
     "T k: 5@0[0,0] true@0[0,0]\nC k: k'5'\nC k: k'true'\n"},
    {"keyword_valueless_object", R"({"k": {"type": "keyword"}})",
     R"({"k": {"a": null, "b": [null, {}]}})", ""},
    {"keyword_skips_null_and_empty_objects", R"({"k": {"type": "keyword"}})",
     R"({"k": [null, {}, "a"]})", "T k: a@0[0,0]\nC k: k'a'\n"},
    {"keyword_not_indexed", R"({"k": {"type": "keyword", "index": false}})", R"({"k": "a"})",
     "C k: k'a'\n"},
    error_case("keyword_object", R"({"k": {"type": "keyword"}})", R"({"k": {"a": "x"}})",
               "field 'k': {\"a\":\"x\"} is not text (keyword field)"),
    error_case("keyword_array_in_array", R"({"k": {"type": "keyword"}})", R"({"k": [[1], [2]]})",
               "field 'k': [[1],[2]] is an array inside an array ([1] has no reading on a keyword "
               "field)"),
    error_case("keyword_element_suffix", R"({"k": {"type": "keyword"}})",
               R"({"k": ["a", {"x": 1}]})",
               "field 'k': {\"x\":1} is not text (keyword field; element 1 of "
               "[\"a\",{\"x\":1}])"),
    // Numbers, booleans, dates.
    {"integer_accepts", R"({"i": {"type": "integer"}})",
     R"({"i": [5, " 5 ", 5.0, "1e3", -2147483648, "2147483647"]})",
     "C i: i5\nC i: i5\nC i: i5\nC i: i1000\nC i: i-2147483648\nC i: i2147483647\n"},
    {"long_accepts_the_64_bit_range", R"({"l": {"type": "long"}})",
     R"({"l": ["-9223372036854775808", 2147483648]})",
     "C l: i-9223372036854775808\nC l: i2147483648\n"},
    // An integer field's queries read 32 bits: wider values are refused, in
    // every form a value can take.
    error_case("integer_above_i32", R"({"i": {"type": "integer"}})", R"({"i": 2147483648})",
               "field 'i': 2147483648 is not an integer in [-2147483648, 2147483647] "
               "(integer field)"),
    error_case("integer_below_i32", R"({"i": {"type": "integer"}})", R"({"i": [1, -2147483649]})",
               "field 'i': -2147483649 is not an integer in [-2147483648, 2147483647] "
               "(integer field; element 1 of [1,-2147483649])"),
    error_case("integer_string_above_i32", R"({"i": {"type": "integer"}})",
               R"({"i": "3e9"})",
               "field 'i': \"3e9\" is not an integer in [-2147483648, 2147483647] "
               "(integer field)"),
    error_case("integer_float_above_i32", R"({"i": {"type": "integer"}})",
               R"({"i": 4294967296.0})",
               "field 'i': 4294967296.0 is not an integer in [-2147483648, 2147483647] "
               "(integer field)"),
    error_case("integer_fraction", R"({"i": {"type": "integer"}})", R"({"i": 5.5})",
               "field 'i': 5.5 is not an integer (integer field)"),
    error_case("integer_boolean", R"({"i": {"type": "integer"}})", R"({"i": true})",
               "field 'i': true is not an integer (integer field)"),
    error_case("integer_two_pow_64", R"({"i": {"type": "integer"}})",
               R"({"i": 18446744073709551616})",
               "field 'i': 1.8446744073709552e19 is not an integer in [-2147483648, 2147483647] "
               "(integer field)"),
    error_case("long_above_i64", R"({"l": {"type": "long"}})", R"({"l": 9223372036854775808})",
               "field 'l': 9223372036854775808 is out of range for a long, "
               "[-9223372036854775808, 9223372036854775807] (long field)"),
    // Wider than 64 bits in every form: refused for the size, not the kind.
    error_case("long_below_i64", R"({"l": {"type": "long"}})", R"({"l": [1, -1e19]})",
               "field 'l': -1e19 is out of range for a long, "
               "[-9223372036854775808, 9223372036854775807] (long field; element 1 of "
               "[1,-1e19])"),
    error_case("long_string_above_i64", R"({"l": {"type": "long"}})",
               R"({"l": " 9223372036854775808 "})",
               "field 'l': \" 9223372036854775808 \" is out of range for a long, "
               "[-9223372036854775808, 9223372036854775807] (long field)"),
    error_case("long_fraction_past_i64", R"({"l": {"type": "long"}})", R"({"l": "1e400"})",
               "field 'l': \"1e400\" is not an integer (long field)"),
    error_case("long_fraction_string", R"({"l": {"type": "long"}})", R"({"l": ["1", "1.5"]})",
               "field 'l': \"1.5\" is not an integer (long field; element 1 of [\"1\",\"1.5\"])"),
    {"float_accepts", R"({"f": {"type": "float"}, "d": {"type": "double"}})",
     R"({"f": ["2.5", 3, " 1e2 "], "d": -0.5})", "C f: f2.5\nC f: f3\nC f: f100\nC d: f-0.5\n"},
    error_case("float_boolean", R"({"f": {"type": "float"}})", R"({"f": true})",
               "field 'f': true is not a finite number (float field)"),
    {"float_accepts_the_float_range", R"({"f": {"type": "float"}, "d": {"type": "double"}})",
     R"({"f": [3.4028234663852886e38, -3.4028234663852886e38], "d": 1e300})",
     "C f: f3.40282e+38\nC f: f-3.40282e+38\nC d: f1e+300\n"},
    error_case("float_above_f32", R"({"f": {"type": "float"}})", R"({"f": 3.5e38})",
               "field 'f': 3.5e38 is not a number in the 32-bit float range (float field)"),
    error_case("float_string_below_f32", R"({"f": {"type": "float"}})", R"({"f": "-1e39"})",
               "field 'f': \"-1e39\" is not a number in the 32-bit float range (float field)"),
    error_case("double_overflowing_string", R"({"d": {"type": "double"}})", R"({"d": "1e400"})",
               "field 'd': \"1e400\" is not a finite number (double field)"),
    {"boolean_accepts", R"({"b": {"type": "boolean"}})", R"({"b": [true, "false"]})",
     "C b: btrue\nC b: bfalse\n"},
    error_case("boolean_word", R"({"b": {"type": "boolean"}})", R"({"b": " true"})",
               "field 'b': \" true\" is not a boolean (true or false) (boolean field)"),
    error_case("boolean_number", R"({"b": {"type": "boolean"}})", R"({"b": 1})",
               "field 'b': 1 is not a boolean (true or false) (boolean field)"),
    {"date_accepts", R"({"d": {"type": "date"}})",
     R"({"d": [86400000, "1970-01-02", "2024-03", "-5", "1234567890123"]})",
     "C d: i86400000\nC d: i86400000\nC d: i1709251200000\nC d: i-5\nC d: i1234567890123\n"},
    error_case("date_fraction", R"({"d": {"type": "date"}})", R"({"d": 1.5})",
               "field 'd': date value 1.5 is not epoch milliseconds or strict_date_optional_time"),
    error_case("date_slashes", R"({"d": {"type": "date"}})", R"({"d": "2024/03/05"})",
               "field 'd': date value \"2024/03/05\" is not epoch milliseconds or "
               "strict_date_optional_time"),
    // ip: canonical texts as tokens, IPv4 numbers as column values.
    {"ip_normalised", R"({"ip": {"type": "ip"}})",
     R"({"ip": [" 10.0.0.1 ", "2001:DB8:0:0:0:0:0:1", "10.0.0.1/8"]})",
     "T ip: 10.0.0.1@0[0,0] 2001:db8::1@0[0,0]\nC ip: i167772161\nC ip: i167772161\n"},
    error_case("ip_not_an_address", R"({"ip": {"type": "ip"}})", R"({"ip": "010.0.0.1"})",
               "field 'ip': \"010.0.0.1\" is not an IP address (ip field)"),
    // token_count: the number of tokens as a column value.
    {"token_count", R"({"c": {"type": "token_count", "analyzer": "whitespace"}})",
     R"({"c": ["a b c", "d", ""]})", "C c: i3\nC c: i1\nC c: i0\n"},
    {"token_count_presence", R"({"c": {"type": "token_count", "doc_values": false}})",
     R"({"c": "a b"})", "P c\n"},
    // Explicit presence for fields without norms or column.
    {"presence_rules",
     R"({"t": {"type": "text", "norms": false}, "k": {"type": "keyword", "doc_values": false},
        "l": {"type": "long", "doc_values": false},
        "b": {"type": "boolean", "doc_values": false, "index": false},
        "ip": {"type": "ip", "doc_values": false}, "n": {"type": "text"},
        "e": {"type": "keyword", "doc_values": false}})",
     R"({"t": "x", "k": "y", "l": 1, "b": true, "ip": "1.2.3.4", "n": "z", "e": []})",
     "T t: x@0[0,1]\nT k: y@0[0,0]\nT ip: 1.2.3.4@0[0,0]\nT n: z@0[0,1]\nP t\nP k\nP l\nP ip\n"},
    // dense_vector.
    {"vector", R"({"v": {"type": "dense_vector", "dims": 3}})", R"({"v": [1, 2.5, -3]})",
     "V v: [1,2.5,-3]\nP v\n"},
    {"vector_empty", R"({"v": {"type": "dense_vector", "dims": 3}})", R"({"v": []})", ""},
    {"vector_valueless_object", R"({"v": {"type": "dense_vector", "dims": 3}})",
     R"({"v": {"a": null}})", ""},
    error_case("vector_string", R"({"v": {"type": "dense_vector", "dims": 3}})",
               R"({"v": "abc"})",
               "field 'v': \"abc\" is not an array of numbers (dense_vector field)"),
    error_case("vector_mixed", R"({"v": {"type": "dense_vector", "dims": 2}})",
               R"({"v": [1, "2"]})",
               "field 'v': [1,\"2\"] is not an array of numbers (dense_vector field)"),
    {"search_analyzer_and_store_do_not_change_indexing",
     R"({"t": {"type": "text", "search_analyzer": "whitespace", "store": false},
        "k": {"type": "keyword", "store": false}})",
     R"({"t": "Big Cat", "k": "Big Cat"})",
     "T t: big@0[0,3] cat@1[4,7]\nT k: Big Cat@0[0,0]\nC k: k'Big Cat'\n"},
    {"geo_point_forms", R"({"p": {"type": "geo_point"}})",
     R"({"p": ["1,2", [4, 3], {"lat": 5, "lon": 6}]})", "G p: 1,2\nG p: 3,4\nG p: 5,6\n"},
    {"geo_point_array_of_numbers_is_one_point", R"({"p": {"type": "geo_point"}})",
     R"({"p": [4, 3]})", "G p: 3,4\n"},
    error_case("geo_point_invalid", R"({"p": {"type": "geo_point"}})", R"({"p": "1"})",
               "field 'p': \"1\" is not a geo_point (geo_point field)"),
    // Points and shapes off the globe are refused in every form, latitude first.
    error_case("geo_point_latitude_above_90", R"({"p": {"type": "geo_point"}})",
               R"({"p": {"lat": 91, "lon": 0}})",
               "field 'p': {\"lat\":91,\"lon\":0} is not a geo_point: latitude 91 is outside "
               "[-90, 90] (geo_point field)"),
    error_case("geo_point_latitude_below_minus_90", R"({"p": {"type": "geo_point"}})",
               R"({"p": [0, -1000]})",
               "field 'p': [0,-1000] is not a geo_point: latitude -1000 is outside [-90, 90] "
               "(geo_point field)"),
    error_case("geo_point_longitude_above_180", R"({"p": {"type": "geo_point"}})",
               R"({"p": [181, 0]})",
               "field 'p': [181,0] is not a geo_point: longitude 181 is outside [-180, 180] "
               "(geo_point field)"),
    error_case("geo_point_huge_longitude", R"({"p": {"type": "geo_point"}})",
               R"({"p": {"lat": 0, "lon": 1e308}})",
               "field 'p': {\"lat\":0,\"lon\":1e308} is not a geo_point: longitude 1e+308 is "
               "outside [-180, 180] (geo_point field)"),
    error_case("geo_point_text_both_off", R"({"p": {"type": "geo_point"}})",
               R"({"p": ["1,2", "200,300"]})",
               "field 'p': \"200,300\" is not a geo_point: latitude 200 is outside [-90, 90] "
               "(geo_point field; element 1 of [\"1,2\",\"200,300\"])"),
    error_case("geo_point_text_infinite", R"({"p": {"type": "geo_point"}})",
               R"({"p": "0,inf"})",
               "field 'p': \"0,inf\" is not a geo_point: longitude inf is not finite "
               "(geo_point field)"),
    {"geo_point_edges", R"({"p": {"type": "geo_point"}})",
     R"({"p": [[-180, -90], "90,180"]})", "G p: -90,-180\nG p: 90,180\n"},
    {"geo_shapes", R"({"s": {"type": "geo_shape"}})",
     R"({"s": [{"type": "Point", "coordinates": [1, 2]},
               {"type": "envelope", "coordinates": [[3, 0], [0, 4]]}]})",
     "S s: 1,2,1,2\nS s: 0,0,3,4\n"},
    error_case("geo_shape_invalid", R"({"s": {"type": "geo_shape"}})",
               R"({"s": {"type": "Point", "coordinates": [1]}})",
               "field 's': {\"type\":\"Point\",\"coordinates\":[1]} is not a GeoJSON geometry "
               "(geo_shape field)"),
    error_case("geo_shape_polygon_off_globe", R"({"s": {"type": "geo_shape"}})",
               R"({"s": {"type": "Polygon",
                          "coordinates": [[[0, 0], [10, 0], [10, 95], [0, 0]]]}})",
               "field 's': {\"type\":\"Polygon\",\"coordinates\":[[[0,0],[10,0],[10,95],[0,0]]]}"
               " is not a GeoJSON geometry: latitude 95 is outside [-90, 90] (geo_shape field)"),
    error_case("geo_shape_envelope_off_globe", R"({"s": {"type": "geo_shape"}})",
               R"({"s": {"type": "envelope", "coordinates": [[-181, 1], [0, 0]]}})",
               "field 's': {\"type\":\"envelope\",\"coordinates\":[[-181,1],[0,0]]} is not a "
               "GeoJSON geometry: longitude -181 is outside [-180, 180] (geo_shape field)"),
    // copy_to and multi-fields.
    {"copy_to_text_after_own_value",
     R"({"k": {"type": "keyword", "copy_to": "t"}, "t": {"type": "text"}})",
     R"({"t": "own words", "k": "Copied Value"})",
     "T t: own@0[0,3] words@1[4,9] copied@102[0,6] value@103[7,12]\nT k: Copied Value@0[0,0]\n"
     "C k: k'Copied Value'\n"},
    {"copy_to_sorts_presence",
     R"({"z": {"type": "text", "norms": false},
        "a": {"type": "keyword", "doc_values": false, "copy_to": "z"}})",
     R"({"a": "x", "z": "y"})", "T a: x@0[0,0]\nT z: y@0[0,1] x@101[0,1]\nP z\nP a\n"},
    {"copy_to_keyword_merges_distinct",
     R"({"a": {"type": "keyword", "copy_to": ["all"]}, "b": {"type": "keyword",
        "copy_to": ["all"]}, "all": {"type": "keyword"}})",
     R"({"a": ["x", "y"], "b": "x", "all": "y"})",
     "T a: x@0[0,0] y@0[0,0]\nT b: x@0[0,0]\nT all: y@0[0,0] x@0[0,0]\nC a: k'x'\nC a: k'y'\n"
     "C b: k'x'\nC all: k'y'\nC all: k'x'\nC all: k'y'\nC all: k'x'\n"},
    error_case("copy_to_position_overflow",
               R"({"t": {"type": "text", "position_increment_gap": 4294967295},
                  "k": {"type": "keyword", "copy_to": "t"}})",
               R"({"t": "a", "k": "b"})",
               "field 't': token position 4294967296 exceeds the maximum of 4294967295"),
    {"multi_field", R"({"t": {"type": "text", "fields": {"raw": {"type": "keyword"}}}})",
     R"({"t": "Hello World"})",
     "T t: hello@0[0,5] world@1[6,11]\nT t.raw: Hello World@0[0,0]\nC t.raw: k'Hello World'\n"},
    {"multi_field_also_named_directly",
     R"({"t": {"type": "text", "fields": {"raw": {"type": "keyword"}}}})",
     R"({"t": "b", "t.raw": "a"})",
     "T t: b@0[0,1]\nT t.raw: a@0[0,0] b@0[0,0]\nC t.raw: k'a'\nC t.raw: k'b'\n"},
    // Keys: "_id", unmapped keys, flattened objects.
    {"id_and_unmapped_keys_are_not_read",
     R"({"_id": {"type": "keyword"}, "k": {"type": "keyword"}})",
     R"({"_id": "x1", "unknown": 1, "k": "v"})", "T k: v@0[0,0]\nC k: k'v'\n"},
    {"flattened_object_and_dotted_key", R"({"a.b": {"type": "long"}})",
     R"({"a": {"b": 1}, "a.b": 2})", "C a.b: i1\nC a.b: i2\n"},
    // Nested children in pre-order.
    {"nested_children_pre_order",
     R"({"n": {"type": "nested", "properties": {"a": {"type": "keyword"},
        "m": {"type": "nested", "properties": {"b": {"type": "long"}}}}},
        "top": {"type": "keyword"}})",
     R"({"top": "t", "n": [{"a": "x", "m": [{"b": 1}, {"b": 2}]}, null, {"a": "y"}]})",
     "T top: t@0[0,0]\nC top: k't'\n"
     "child n\n  T n.a: x@0[0,0]\n  C n.a: k'x'\n"
     "child n.m\n  C n.m.b: i1\n"
     "child n.m\n  C n.m.b: i2\n"
     "child n\n  T n.a: y@0[0,0]\n  C n.a: k'y'\n"},
    {"nested_object_flattened_and_id_read",
     R"({"n": {"type": "nested", "properties": {"_id": {"type": "keyword"},
        "o.p": {"type": "long"}}}})",
     R"({"n": {"_id": "c1", "o": {"p": 1}}})",
     "child n\n  T n._id: c1@0[0,0]\n  C n._id: k'c1'\n  C n.o.p: i1\n"},
    {"nested_under_unmapped_object",
     R"({"x.n": {"type": "nested", "properties": {"a": {"type": "long"}}}})",
     R"({"x": {"n": [{"a": 1}]}})", "child x.n\n  C x.n.a: i1\n"},
    {"nested_copy_to_within_child",
     R"({"n": {"type": "nested", "properties": {"a": {"type": "keyword", "copy_to": "n.all"},
        "all": {"type": "text", "norms": false}}}})",
     R"({"n": [{"a": "X"}, {"all": "y", "a": "Z"}]})",
     "child n\n  T n.a: X@0[0,0]\n  T n.all: x@0[0,1]\n  C n.a: k'X'\n  P n.all\n"
     "child n\n  T n.all: y@0[0,1] z@101[0,1]\n  T n.a: Z@0[0,0]\n  C n.a: k'Z'\n  P n.all\n"},
    error_case("nested_string", R"({"n": {"type": "nested"}})", R"({"n": "x"})",
               "field 'n': \"x\" is not an array of objects (nested field)"),
    error_case("nested_array_with_number",
               R"({"n": {"type": "nested", "properties": {"a": {"type": "long"}}}})",
               R"({"n": [{"a": "bad"}, 5]})",
               "field 'n': [{\"a\":\"bad\"},5] is not an array of objects (nested field)"),
    error_case("nested_child_value",
               R"({"n": {"type": "nested", "properties": {"a": {"type": "long"}}}})",
               R"({"n": [{"a": "bad"}]})", "field 'n.a': \"bad\" is not an integer (long field)"),
};

// Parameterised over kWalkCases; each case runs through both tests below.
class WalkTest : public ::testing::TestWithParam<WalkCase> {};

// Compares the whole rendered text, so the order of fields, tokens and column values all count. In
// copy_to_text_after_own_value the copied tokens continue after t's own tokens: words@1, then 1 +
// 100 + 1 = 102 for "copied".
TEST_P(WalkTest, ReadsTheDocument) {
  const WalkCase& c = GetParam();
  mapping::Mapping m = mapping_of(c.properties);
  analysis::AnalyzerRegistry registry;
  json::Value doc = parse(c.document);
  Result<DocumentFields> root = read_fields(doc.get_object(), "", m, registry);
  // Nested children are walked only once the root reads cleanly. A failed root leaves children as
  // an empty success, so exactly one of the two holds the error.
  Result<std::vector<NestedChild>> children =
      root.has_value() ? nested_children(doc.get_object(), m, registry)
                       : Result<std::vector<NestedChild>>(std::vector<NestedChild>());
  if (c.fails) {
    // The error is the children's when the root succeeded, otherwise the root's.
    const KestError& e = root.has_value() ? children.error() : root.error();
    ASSERT_TRUE(!root.has_value() || !children.has_value());
    EXPECT_EQ(e.kind(), c.error_kind);
    EXPECT_EQ(e.message(), c.expected);
    return;
  }
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_TRUE(children.has_value()) << children.error().message();
  // Root lines come first, then each child in the order nested_children returns.
  // nested_children_pre_order shows that order is pre-order: n, n.m, n.m, n.
  EXPECT_EQ(render(m, *root) + render(m, *children), c.expected);
}

// The packed walk gives the same texts and positions, without offsets, and
// fails where the other fails.
TEST_P(WalkTest, PackedWalkGivesTheSameTokens) {
  const WalkCase& c = GetParam();
  mapping::Mapping m = mapping_of(c.properties);
  analysis::AnalyzerRegistry registry;
  json::Value doc = parse(c.document);
  // Same document read with TokenForm::Packed. Only token storage changes, so column, presence,
  // vector and geo lines are expected unchanged.
  Result<DocumentFields> root = read_fields(doc.get_object(), "", m, registry, TokenForm::Packed);
  Result<std::vector<NestedChild>> children =
      root.has_value() ? nested_children(doc.get_object(), m, registry, TokenForm::Packed)
                       : Result<std::vector<NestedChild>>(std::vector<NestedChild>());
  if (c.fails) {
    const KestError& e = root.has_value() ? children.error() : root.error();
    ASSERT_TRUE(!root.has_value() || !children.has_value());
    // Kinds are not compared here; only the message must match.
    EXPECT_EQ(e.message(), c.expected);
    return;
  }
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_TRUE(children.has_value()) << children.error().message();
  // Text fields lose their offsets; keyword and ip tokens stay lists.
  std::string expected;
  // Rebuilds the expected text line by line from the case's list-walk output.
  std::istringstream lines(c.expected);
  for (std::string line; std::getline(lines, line);) {
    // t skips a child's two-space indent, so T lines inside children are rewritten too.
    const size_t t = line.find_first_not_of(' ');
    const size_t colon = line.find(':');
    if (t != std::string::npos && line.compare(t, 2, "T ") == 0 && colon != std::string::npos) {
      // The name sits between "T " and the colon. Only fields of kind Text lose their brackets, so
      // a keyword multi-field such as t.raw keeps [0,0].
      const std::optional<FieldId> id = m.field_id(line.substr(t + 2, colon - t - 2));
      if (id && m.field(*id).field_type.is(mapping::FieldKind::Text)) {
        // Each pass erases the first remaining [start,end] bracket. For example, "T t:
        // alpha@0[0,5] beta@101[0,4]" becomes "T t: alpha@0 beta@101".
        for (size_t open = line.find('['); open != std::string::npos; open = line.find('[')) {
          line.erase(open, line.find(']', open) - open + 1);
        }
      }
    }
    expected += line + "\n";
  }
  EXPECT_EQ(render(m, *root) + render(m, *children), expected);
}

// Checks, token by token, that packed storage holds the same texts and positions as token lists on
// very long values with many repeated terms.
TEST(FieldReader, PackedLongValuesMatchTheTokenLists) {
  // Values long enough to be analysed in pieces, several per field, and a
  // copy_to folding them into a second text field.
  std::string first;
  std::string second;
  for (int i = 0; i < 30000; ++i) {
    // i % 997 repeats the same terms many times, and i % 11 puts a double space after every
    // eleventh term, so both repeated texts and offsets vary.
    first += "Alpha" + std::to_string(i % 997) + (i % 11 == 0 ? "  " : " ");
    second += "the " + std::to_string(i) + " Walks ";
  }
  // t uses the stop analyzer and both t and u copy into all, so three token entries come out, one
  // of them filled from two sources.
  const mapping::Mapping m = mapping_of(
      R"({"t": {"type": "text", "analyzer": "stop", "copy_to": "all"},
          "u": {"type": "text", "copy_to": "all"}, "all": {"type": "text"}})");
  json::Object doc;
  doc["t"] = json::Array{json::Value(first), json::Value(second)};
  doc["u"] = json::Value(second);
  analysis::AnalyzerRegistry registry;
  // The same document is read once per token form, so the entries can be compared in step.
  const DocumentFields lists = read_fields(doc, "", m, registry).value();
  const DocumentFields packed = read_fields(doc, "", m, registry, TokenForm::Packed).value();
  ASSERT_EQ(lists.tokens.size(), 3u);
  ASSERT_EQ(packed.tokens.size(), 3u);
  for (size_t e = 0; e < lists.tokens.size(); ++e) {
    const std::vector<analysis::Token>& want = lists.tokens[e].tokens;
    const PackedTokens& got = packed.tokens[e].packed;
    // Entries must line up field by field. A packed entry leaves its token list empty and keeps
    // its tokens in packed.
    EXPECT_EQ(packed.tokens[e].field, lists.tokens[e].field);
    EXPECT_TRUE(packed.tokens[e].tokens.empty());
    ASSERT_EQ(got.size(), want.size());
    // The cursor walks the packed tokens beside the list, comparing text and position; offsets are
    // not compared.
    PackedTokens::Cursor token = got.cursor();
    for (size_t k = 0; k < want.size(); ++k, token.advance()) {
      ASSERT_EQ(token.text(), want[k].text) << e << " " << k;
      ASSERT_EQ(token.position(), want[k].position) << e << " " << k;
    }
  }
}

// Texts are kept once while they are short and the table has room; long
// texts, the empty text and texts past the table's room are written out
// each time. Every mix reads back as written.
TEST(PackedTokens, RepeatedLongAndOverflowingTextsReadBack) {
  // Texts of 64 and 65 bytes, each repeated and mixed with the empty text, so lengths on either
  // side read back alike.
  const std::string long64(64, 'x');
  const std::string long65(65, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"repeats", {"a", "b", "a", "a", "b", "c", "a"}},
      {"empty and long", {"", long64, "", long65, long64, long65, "z", long64}},
      {"one text", {"only"}},
  };
  // More distinct short texts than the table keeps, each seen twice, with
  // an early text repeated after the table is full.
  Case overflow{"past the table", {}};
  // Each i adds "t<i>", and every third i also repeats "t<i/2>". For example, i = 6 adds t6 and
  // then t3, so repeats land on texts recorded both early and late.
  for (int i = 0; i < 70000; ++i) {
    overflow.texts.push_back("t" + std::to_string(i));
    if (i % 3 == 0) overflow.texts.push_back("t" + std::to_string(i / 2));
  }
  overflow.texts.push_back("t1");
  cases.push_back(std::move(overflow));
  for (const Case& c : cases) {
    PackedTokens packed;
    std::vector<uint32_t> positions;
    // Positions start at 7, advance by k % 300 and step back by one every fifth token, giving 7,
    // 8, 10, 13, 12. The encoding therefore meets rising, equal and falling positions.
    uint32_t position = 7;
    for (size_t k = 0; k < c.texts.size(); ++k) {
      position = k % 5 == 4 ? position - 1 : position + static_cast<uint32_t>(k % 300);
      positions.push_back(position);
      packed.push_back(c.texts[k], position);
    }
    // size counts pushes, not distinct texts.
    ASSERT_EQ(packed.size(), c.texts.size()) << c.name;
    PackedTokens::Cursor token = packed.cursor();
    for (size_t k = 0; k < c.texts.size(); ++k, token.advance()) {
      ASSERT_EQ(token.text(), c.texts[k]) << c.name << " " << k;
      ASSERT_EQ(token.position(), positions[k]) << c.name << " " << k;
    }
  }
}

// The table of kept texts grows as a new short text is recorded, before
// that text's bytes are appended: growing must not read them. Here they
// would lie past the end of the text buffer, reserved to the byte for a
// large value (a crash once the buffer ends a mapping), and the text
// placed by the hash of whatever lies there would not be found again.
TEST(PackedTokens, TableGrowsOnATextNotYetAppended) {
  PackedTokens packed;
  // kReserved is 1 << 20, that is 1048576 bytes.
  constexpr size_t kReserved = size_t{1} << 20;
  packed.reserve_text(kReserved);
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back("text-" + std::to_string(1000 + i));  // 9 bytes
  // Unshared (too long to keep once): fills the reserved bytes exactly.
  texts.push_back(std::string(kReserved - 8 * 9, 'L'));
  // The ninth kept text doubles the table of 16 slots.
  texts.push_back("text-2000");
  // A second round of every kept text, so lookups must find the first eight as well as the text
  // placed while the table grew.
  for (int i = 0; i < 8; ++i) texts.push_back("text-" + std::to_string(1000 + i));
  texts.push_back("text-2000");
  // Each token's position is its index, which the read-back below checks.
  for (size_t k = 0; k < texts.size(); ++k) packed.push_back(texts[k], static_cast<uint32_t>(k));
  // The repeats, "text-2000" included, name the texts kept once.
  EXPECT_EQ(packed.text_bytes(), kReserved + 9);
  PackedTokens::Cursor token = packed.cursor();
  for (size_t k = 0; k < texts.size(); ++k, token.advance()) {
    ASSERT_EQ(token.text(), texts[k]) << k;
    ASSERT_EQ(token.position(), k) << k;
  }
}

// Each instance is named after its case, so names must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(FieldReader, WalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 65536 bytes is one past the 65535-byte maximum the message names, and the value is refused while
// fields are read.
TEST(FieldReader, KeywordColumnLongerThanADictionaryTermIsRefused) {
  mapping::Mapping m = mapping_of(R"({"k": {"type": "keyword"}})");
  json::Object doc;
  doc.emplace("k", std::string(65536, 'x'));
  Result<DocumentFields> r = read_fields(doc, "", m, analysis::AnalyzerRegistry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(r.error().message(),
            "field 'k': keyword value is 65536 bytes, exceeds the maximum of 65535 bytes");
}

// read_fields accepts a two-element vector for a dims-3 field; only check_vector_dimensions
// refuses it. This is why the writer's steps run that check on the root and on every child.
TEST(FieldReader, VectorDimensionsAreChecked) {
  mapping::Mapping m = mapping_of(R"({"v": {"type": "dense_vector", "dims": 3}})");
  analysis::AnalyzerRegistry registry;
  json::Value three = parse(R"({"v": [1, 2, 3]})");
  json::Value two = parse(R"({"v": [1, 2]})");
  DocumentFields fits = read_fields(three.get_object(), "", m, registry).value();
  EXPECT_TRUE(check_vector_dimensions(m, fits).has_value());
  DocumentFields short_one = read_fields(two.get_object(), "", m, registry).value();
  Result<void> r = check_vector_dimensions(m, short_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(r.error().message(),
            "field 'v': vector has 2 dimensions, the dense_vector field has dims 3");
}

// An absent or null _id gives no id, and numbers become their JSON text (42 gives "42", 1.5 gives
// "1.5"). Booleans, objects and arrays are refused as not strings.
TEST(DocumentId, ReadsTheTopLevelId) {
  struct Case {
    const char* document;
    std::optional<std::string> id;
    const char* error;
  };
  const Case cases[] = {
      {"{}", std::nullopt, nullptr},
      {R"({"_id": null})", std::nullopt, nullptr},
      {R"({"_id": "a-1"})", "a-1", nullptr},
      {R"({"_id": 42})", "42", nullptr},
      {R"({"_id": 1.5})", "1.5", nullptr},
      {R"({"_id": true})", std::nullopt, "field '_id': true is not a string"},
      {R"({"_id": {"x": 1}})", std::nullopt, "field '_id': {\"x\":1} is not a string"},
      {R"({"_id": ["a"]})", std::nullopt, "field '_id': [\"a\"] is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // Only the document's top-level object is passed, so the id comes from its own _id key.
    Result<std::optional<std::string>> id = document_id(parse(c.document).get_object());
    if (c.error != nullptr) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().kind(), ErrorKind::InvalidValue);
      EXPECT_EQ(id.error().message(), c.error);
    } else {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, c.id);
    }
  }
}

}  // namespace
}  // namespace kest::field_value
