/*
 * Tests for the analysis settings: JSON text goes through json::parse and
 * AnalysisConfig::from_json into a config, and build_registry turns that config into a registry of
 * analyzers or into an error message. Most checks compare the whole message text, with an empty
 * string meaning the settings are expected to build, so any change to wording, to the order of
 * checks or to which definitions get built shows up here. from_json has to succeed before
 * build_registry can be called. The build paths for SettingsSource::New and SettingsSource::Stored
 * are tested side by side, because stored settings keep their older, looser reading. The only
 * state shared between tests is constant case tables.
 */
#include "analysis/config.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/test_util.h"

namespace kest::analysis {
namespace {

// One parameterised settings case. Its name also becomes the generated test name, so it has to be
// unique within the table and use only letters, digits and underscores, as gtest requires of
// parameter names.
struct MessageCase {
  const char* name;
  const char* settings;
  // The full expected text, compared exactly. Only the empty string means success.
  const char* message;  // "" when the settings build
};

// gtest looks this overload up by argument-dependent lookup when it prints the parameter of a
// failing case. Printing just the name keeps the failure output to one readable word instead of
// the raw struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Cases run in table order. The expectations carry rules the code keeps. from_json names the first
// bad member in document order. A tokenizer definition without "type" uses its own name as the
// type. edge_ngram's default max_gram of 2 appears in the message when only min_gram is set. The
// span check is max_gram - min_gram against a limit: 1..10 gives 9 > 8 and is refused, 1..9 gives
// 8 and builds. A max_gram of 2^64-1 is reported as a span of 2^64-2, with no wraparound. Some
// expectations here, such as an unused broken definition building, differ from what
// SettingsSource::New gives in NewSettingsRefuseWhatStoredSettingsIgnore.
const MessageCase kMessageCases[] = {
    // from_json
    {"not_an_object", R"([])", "from_json: analysis must be an object"},
    {"normalizer_refused_even_empty", R"({"normalizer": {}})",
     R"(from_json: analysis section "normalizer" is recognized but not yet supported)"},
    {"plural_section_unknown", R"({"char_filters": {}})",
     R"(from_json: unknown analysis section "char_filters")"},
    {"section_not_object", R"({"tokenizer": {}, "filter": ["a", 1]})",
     R"(from_json: analysis section "filter" must be an object, got ["a",1])"},
    {"first_bad_member_wins", R"({"bogus": 1, "normalizer": {}})",
     R"(from_json: unknown analysis section "bogus")"},
    {"empty_settings_build", R"({})", ""},

    // build_registry: analyzers
    {"analyzer_not_object", R"({"analyzer": {"a": "standard"}})", "analyzer 'a' must be an object"},
    {"analyzer_without_tokenizer", R"({"analyzer": {"a": {"filter": []}}})",
     "analyzer 'a' requires a 'tokenizer' field"},
    {"analyzer_tokenizer_not_string", R"({"analyzer": {"a": {"tokenizer": 5}}})",
     "analyzer 'a' requires a 'tokenizer' field"},
    {"unknown_tokenizer_name", R"({"analyzer": {"a": {"tokenizer": "Standard"}}})",
     "unknown tokenizer: 'Standard'"},
    {"unknown_char_filter_name",
     R"({"analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html"]}}})",
     "unknown char_filter: 'html'"},
    {"unknown_filter_name",
     R"({"analyzer": {"a": {"tokenizer": "standard", "filter": ["lowercase", "porter"]}}})",
     "unknown filter: 'porter'"},
    {"tokenizer_checked_before_filters",
     R"({"analyzer": {"a": {"tokenizer": "nope", "filter": ["porter"]}}})",
     "unknown tokenizer: 'nope'"},

    // build_registry: tokenizers
    {"tokenizer_definition_not_object",
     R"({"tokenizer": {"t": []}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't' must be an object"},
    {"unknown_tokenizer_type_quotes_type",
     R"({"tokenizer": {"t": {"type": "classic"}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "unknown tokenizer type: 'classic'"},
    {"type_defaults_to_own_name",
     R"({"tokenizer": {"mystery": {}}, "analyzer": {"a": {"tokenizer": "mystery"}}})",
     "unknown tokenizer type: 'mystery'"},
    {"unused_broken_definition_accepted",
     R"({"tokenizer": {"t": {"type": "classic"}}, "filter": {"f": 3}})", ""},
    {"ngram_min_above_max",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 3, "max_gram": 2}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': min_gram (3) > max_gram (2)"},
    {"edge_ngram_min_above_max",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "min_gram": 5}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': min_gram (5) > max_gram (2)"},
    {"token_chars_unknown_value",
     R"({"tokenizer": {"t": {"type": "ngram", "token_chars": ["Letter"]}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "unknown token_chars value: 'Letter'"},
    {"pattern_invalid",
     R"({"tokenizer": {"t": {"type": "pattern", "pattern": "(a"}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': invalid pattern: missing ): (a"},
    {"pattern_not_string_takes_default",
     R"({"tokenizer": {"t": {"type": "pattern", "pattern": 7}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     ""},

    // build_registry: char filters
    {"char_filter_definition_not_object",
     R"({"char_filter": {"c": "x"}, "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
     "char_filter 'c' must be an object"},
    {"unknown_char_filter_type",
     R"({"char_filter": {"c": {"type": "icu_normalizer"}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
     "unknown char_filter type: 'icu_normalizer'"},
    {"pattern_replace_requires_pattern",
     R"({"char_filter": {"c": {"type": "pattern_replace", "replacement": "x"}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
     "char_filter 'c': 'pattern' is required"},
    {"pattern_replace_invalid",
     R"({"char_filter": {"c": {"type": "pattern_replace", "pattern": "[z-a]"}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
     "char_filter 'c': invalid pattern: invalid character class range: z-a"},
    {"mapping_without_array_has_no_rules",
     R"({"char_filter": {"c": {"type": "mapping", "mappings": "a => b"}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
     ""},

    // build_registry: token filters
    {"filter_definition_not_object",
     R"({"filter": {"f": null}, "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f' must be an object"},
    {"unknown_filter_type",
     R"({"filter": {"f": {"type": "kstem"}}, "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "unknown filter type: 'kstem'"},
    {"stemmer_language_quoted_as_written",
     R"({"filter": {"f": {"type": "stemmer", "language": "Klingon"}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "unsupported stemmer language: 'Klingon'"},
    {"stemmer_language_any_case",
     R"({"filter": {"f": {"type": "stemmer", "language": "TURKISH"}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     ""},
    {"ngram_filter_min_above_max_accepted",
     R"({"filter": {"f": {"type": "ngram", "min_gram": 3, "max_gram": 2}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     ""},

    // Sizes that would make no sense or multiply the output.
    {"ngram_tokenizer_min_zero",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 0}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': min_gram must be at least 1"},
    {"ngram_tokenizer_span_limit",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 1, "max_gram": 10}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': max_gram - min_gram is 9, above the limit of 8"},
    {"ngram_tokenizer_span_at_limit",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 1, "max_gram": 9}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     ""},
    {"ngram_tokenizer_length_limit",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 65, "max_gram": 65}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': max_gram (65) is above the limit of 64"},
    {"edge_ngram_tokenizer_span_limit",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "min_gram": 1, "max_gram": 34}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "tokenizer 't': max_gram - min_gram is 33, above the limit of 32"},
    {"edge_ngram_tokenizer_long_grams_accepted",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "min_gram": 100, "max_gram": 132}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     ""},
    {"ngram_filter_min_zero",
     R"({"filter": {"f": {"type": "ngram", "min_gram": 0}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': min_gram must be at least 1"},
    {"ngram_filter_huge_span",
     R"({"filter": {"f": {"type": "ngram", "min_gram": 1, "max_gram": 18446744073709551615}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': max_gram - min_gram is 18446744073709551614, above the limit of 8"},
    {"edge_ngram_filter_span_limit",
     R"({"filter": {"f": {"type": "edge_ngram", "max_gram": 1000}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': max_gram - min_gram is 999, above the limit of 32"},
    {"shingle_min_zero",
     R"({"filter": {"f": {"type": "shingle", "min_shingle_size": 0}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': min_shingle_size must be at least 1"},
    {"shingle_max_limit",
     R"({"filter": {"f": {"type": "shingle", "max_shingle_size": 9}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': max_shingle_size (9) is above the limit of 8"},
    {"shingle_min_limit",
     R"({"filter": {"f": {"type": "shingle", "min_shingle_size": 9, "max_shingle_size": 1}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
     "filter 'f': min_shingle_size (9) is above the limit of 8"},

    // An unknown section is named before a section that is not an object.
    {"unknown_section_before_a_bad_one",
     R"({"tokenizer": 5, "tokenzier": {}, "analyzer": {"a": {"tokenizer": "standard"}}})",
     R"(from_json: unknown analysis section "tokenzier")"},
};

// The fixture adds nothing; TestWithParam supplies GetParam for the cases below.
class SettingsMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(SettingsMessageTest, GivesTheExactMessage) {
  // An exact string comparison. A case that should build but fails shows its full message as the
  // difference.
  EXPECT_EQ(build_failure(GetParam().settings), GetParam().message);
}

// The lambda names each instance after MessageCase::name, so a duplicate name makes gtest reject
// the instantiation.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsMessageTest, testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Synonym rules are limited twice: by how many synonyms one term may have, and by how many synonym
// entries all the rules give together.
TEST(AnalysisConfig, RefusesSynonymRulesBeyondTheLimits) {
  // Wraps synonym rules in settings with one synonym filter "s", used by analyzer "a" over the
  // whitespace tokenizer so that the filter is built. The settings are then serialised back to
  // text, because build_failure takes text.
  auto rules_json = [](const std::vector<std::string>& rules) {
    json::Array array;
    for (const auto& r : rules) array.emplace_back(r);
    json::Object settings = {
        {"filter", json::Object{{"s", json::Object{{"type", "synonym"}, {"synonyms", array}}}}},
        {"analyzer",
         json::Object{{"a", json::Object{{"tokenizer", "whitespace"}, {"filter", {"s"}}}}}}};
    // Serialising here means the rule strings pass through the same JSON parsing as settings
    // written by hand.
    return json::to_string(settings);
  };
  // Builds a comma-separated list of count terms numbered from first. For example, term_rule(2,
  // 2): i = 2 appends "t2", then i = 3 appends ", t3", giving "t2, t3".
  auto term_rule = [](size_t first, size_t count) {
    std::string rule;
    // Only the first term is written without the ", " separator.
    for (size_t i = first; i < first + count; ++i) rule += (i > first ? ", t" : "t") + std::to_string(i);
    return rule;
  };
  // Exactly kMaxSynonymsPerTerm right-hand terms for x is still accepted, so the limit itself is
  // allowed.
  EXPECT_EQ(build_failure(rules_json({"x => " + term_rule(0, kMaxSynonymsPerTerm)})), "");
  // Two rules for the same term add up: one more synonym on top of the full list goes past the
  // limit, even though each rule alone stays within it.
  EXPECT_EQ(build_failure(rules_json({"x => a", "x => " + term_rule(0, kMaxSynonymsPerTerm)})),
            "filter 's': term \"x\" has more than 1024 synonyms");
  // n equivalent terms give each term n - 1 synonyms: 1001 terms make
  // 1,001,000 entries.
  EXPECT_EQ(build_failure(rules_json({term_rule(0, 1001)})),
            "filter 's': synonym rules give more than 1000000 synonym entries");
}

// For settings a test knows to be valid. Both steps are unwrapped with value(), and there is no
// error path of its own.
AnalysisConfig parse_config(const std::string& text) {
  return AnalysisConfig::from_json(json::parse(text).value()).value();
}

// The stored form must reproduce these texts byte for byte, and reading that form again must give
// an equal config.
TEST(AnalysisConfig, StoredFormRoundTrips) {
  // Each text is already in stored form: no spaces and sections in their fixed order. The second
  // text shows that from_json keeps what it does not build or check: an unknown tokenizer type
  // with an extra option, a "filter" given as a bare string, and analyzer "z" before "a" in the
  // order given.
  const char* const kSettings[] = {
      R"({})",
      R"({"char_filter":{"c":{"type":"mapping","mappings":["a => b"]}},"tokenizer":{"t":{"type":"classic","x":[1,2.5,null]}},"filter":{"stop":{"stopwords":["foo"]}},"analyzer":{"z":{"tokenizer":"t"},"a":{"tokenizer":"standard","filter":"lowercase"}}})",
      R"({"analyzer":{"a":{"tokenizer":"keyword"}}})",
  };
  for (const char* text : kSettings) {
    SCOPED_TRACE(text);
    const AnalysisConfig config = parse_config(text);
    // A byte comparison, so key order inside each section has to survive parsing and serialising.
    EXPECT_EQ(json::to_string(config.to_json()), text);
    // Needs AnalysisConfig equality. The loop checks that to_json loses nothing from_json reads.
    EXPECT_EQ(AnalysisConfig::from_json(config.to_json()).value(), config);
  }
}

// Sections come out as tokenizer before analyzer whatever the input order, and the empty "filter"
// section is left out entirely.
TEST(AnalysisConfig, StoredFormPutsSectionsInFixedOrderAndDropsEmptyOnes) {
  const AnalysisConfig config =
      parse_config(R"({"analyzer":{"a":{"tokenizer":"t"}},"filter":{},"tokenizer":{"t":{}}})");
  EXPECT_EQ(json::to_string(config.to_json()),
            R"({"tokenizer":{"t":{}},"analyzer":{"a":{"tokenizer":"t"}}})");
}

// Building is repeatable and has no side effects on the config: two builds from one const config
// list the same names in the same order.
TEST(AnalysisConfig, BuildingTwiceGivesEqualRegistries) {
  const AnalysisConfig config = parse_config(
      R"({"analyzer":{"b":{"tokenizer":"keyword"},"a":{"tokenizer":"whitespace"}}})");
  const auto first = config.build_registry();
  const auto second = config.build_registry();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->names(), second->names());
  // Two analyzers are defined, yet the registry lists seven names, so it holds names beyond the
  // defined ones.
  EXPECT_EQ(first->names().size(), 7u);
}

// parse_token_chars is lenient: a value that is not a list gives an empty list, entries that are
// not strings are skipped, and order and duplicates are kept.
TEST(AnalysisConfig, ParsesTokenChars) {
  struct Case {
    const char* definition;
    std::vector<TokenChar> expected;
  };
  // The third case drops the number 7 but keeps "digit" after it. The fourth keeps "symbol" twice.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"token_chars": "letter"})", {}},
      {R"({"token_chars": ["letter", 7, "digit"]})", {TokenChar::Letter, TokenChar::Digit}},
      {R"({"token_chars": ["symbol", "symbol", "whitespace", "punctuation"]})",
       {TokenChar::Symbol, TokenChar::Symbol, TokenChar::Whitespace, TokenChar::Punctuation}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    // The definition object is passed whole; parse_token_chars reads the "token_chars" member from
    // it.
    auto parsed = parse_token_chars(json::parse(c.definition).value().get_object());
    // Every case here succeeds, including the skipped entries; refusing them belongs to the New
    // settings path tested below.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed.value(), c.expected);
  }
}

// New settings refuse what stored settings read as a default or skip: a list
// that is not a list, an entry that is not a name or a string, an option of
// the wrong JSON type. Each would otherwise leave a component or an option
// out without a word. Settings stored with one read as before: they build,
// or fail as they always did.
TEST(AnalysisConfig, NewSettingsRefuseWhatStoredSettingsIgnore) {
  // A case with the message expected from each settings source.
  struct Case {
    const char* name;
    const char* settings;
    const char* message;  // "" when new settings build too
    // The default spares cases where stored settings build. It is overridden only when the stored
    // reading also fails, with its older message.
    const char* stored = "";  // the same for stored settings
  };
  // Pairs show which check runs first. Unknown fields are named before values of the wrong kind,
  // whatever their position. Of two wrong values, the first one the component reads is named. A
  // "type" of the wrong kind is named before an unknown field. For path_hierarchy, "one character"
  // means one code point, so "→" builds while "→é" and "" are refused.
  const Case cases[] = {
      {"names_only",
       R"({"analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html_strip"],
                               "filter": ["lowercase", "stop"]}}})",
       ""},
      {"null_lists_and_options_are_absent",
       R"({"filter": {"f": {"type": "stop", "stopwords": null}},
           "analyzer": {"a": {"tokenizer": "standard", "char_filter": null, "filter": ["f"]}}})",
       ""},
      {"filter_as_one_name",
       R"({"analyzer": {"a": {"tokenizer": "standard", "filter": "lowercase"}}})",
       R"(analyzer 'a': filter must be a list of names, got "lowercase"; write ["lowercase"])"},
      {"char_filter_as_one_name",
       R"({"analyzer": {"a": {"tokenizer": "standard", "char_filter": "html_strip"}}})",
       R"(analyzer 'a': char_filter must be a list of names, got "html_strip"; )"
       R"(write ["html_strip"])"},
      {"filter_as_an_object",
       R"({"analyzer": {"a": {"tokenizer": "standard", "filter": {"type": "lowercase"}}}})",
       R"(analyzer 'a': filter must be a list of names, got {"type":"lowercase"})"},
      {"inline_filter_of_unknown_type",
       R"({"analyzer": {"a": {"tokenizer": "standard",
                               "filter": ["lowercase", {"type": "nope"}]}}})",
       R"(analyzer 'a': filter[1] must be a name, got {"type":"nope"}; )"
       R"(define it under the "filter" section and name it here)"},
      {"inline_char_filter",
       R"({"analyzer": {"a": {"tokenizer": "standard",
                               "char_filter": [{"type": "mapping", "mappings": ["a => b"]}]}}})",
       R"(analyzer 'a': char_filter[0] must be a name, got )"
       R"({"type":"mapping","mappings":["a => b"]}; )"
       R"(define it under the "char_filter" section and name it here)"},
      {"null_entry_in_second_analyzer",
       R"({"analyzer": {"a": {"tokenizer": "standard"},
                        "b": {"tokenizer": "standard", "filter": [null]}}})",
       R"(analyzer 'b': filter[0] must be a name, got null; )"
       R"(define it under the "filter" section and name it here)"},
      {"tokenizer_not_a_name",
       R"({"analyzer": {"a": {"tokenizer": 5}}})",
       R"(analyzer 'a': "tokenizer" must be a name, got 5)",
       "analyzer 'a' requires a 'tokenizer' field"},
      {"integer_option_as_text",
       R"({"tokenizer": {"t": {"type": "ngram", "min_gram": "3"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "min_gram" must be a non-negative integer, got "3")"},
      {"integer_option_negative",
       R"({"filter": {"f": {"type": "edge_ngram", "max_gram": -1}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "max_gram" must be a non-negative integer, got -1)"},
      {"integer_option_fractional",
       R"({"filter": {"f": {"type": "shingle", "max_shingle_size": 2.5}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "max_shingle_size" must be a non-negative integer, got 2.5)"},
      {"boolean_option_as_text",
       R"({"filter": {"f": {"type": "synonym", "synonyms": ["a, b"], "expand": "false"}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "expand" must be true or false, got "false")"},
      {"string_option_as_number",
       R"({"tokenizer": {"t": {"type": "pattern", "pattern": 7}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "pattern" must be a string, got 7)"},
      {"required_string_option_as_number",
       R"({"char_filter": {"c": {"type": "pattern_replace", "pattern": 7}},
           "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
       R"(char_filter 'c': "pattern" must be a string, got 7)",
       "char_filter 'c': 'pattern' is required"},
      {"type_as_number",
       R"({"filter": {"lowercase": {"type": 1}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["lowercase"]}}})",
       R"(filter 'lowercase': "type" must be a string, got 1)"},
      {"english_stop_words_by_name",
       R"({"filter": {"f": {"type": "stop", "stopwords": "_english_"}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       ""},
      {"list_option_as_text",
       R"({"filter": {"f": {"type": "stop", "stopwords": "_none_"}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "stopwords" must be a list of strings, got "_none_")"},
      {"list_option_entry_not_a_string",
       R"({"char_filter": {"c": {"type": "mapping", "mappings": ["a => b", 3]}},
           "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
       R"(char_filter 'c': mappings[1] must be a string, got 3)"},
      {"token_chars_as_text",
       R"({"tokenizer": {"t": {"type": "edge_ngram", "token_chars": "letter"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "token_chars" must be a list of strings, got "letter")"},
      // New settings build every definition, named by an analyzer or not;
      // stored settings build only the named ones.
      {"unused_definition_with_a_bad_option",
       R"({"filter": {"f": {"type": "stop", "stopwords": "x"}},
           "analyzer": {"a": {"tokenizer": "standard"}}})",
       R"(filter 'f': "stopwords" must be a list of strings, got "x")"},
      {"unused_definition_of_unknown_type",
       R"({"tokenizer": {"t": {"type": "nope"}}, "analyzer": {"a": {"tokenizer": "standard"}}})",
       "unknown tokenizer type: 'nope'"},
      // An option a component does not read would take its default: new
      // settings refuse it, stored settings drop it as they always did.
      {"misspelt_option",
       R"({"filter": {"f": {"type": "stemmer", "langauge": "french"}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       "filter 'f': unknown field `langauge`, expected one of `type`, `language`"},
      {"option_of_another_type",
       R"({"char_filter": {"c": {"type": "html_strip", "mappings": ["a => b"]}},
           "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["c"]}}})",
       "char_filter 'c': unknown field `mappings`, expected one of `type`"},
      {"analyzer_option",
       R"({"analyzer": {"a": {"tokenizer": "standard", "filters": ["lowercase"]}}})",
       "analyzer 'a': unknown field `filters`, expected one of `tokenizer`, `char_filter`, "
       "`filter`, `type`"},
      // A path_hierarchy tokenizer splits on one character: a longer
      // separator or replacement would keep its first character only, an
      // empty one would give way to the default. Stored settings, which
      // earlier versions took unchecked, read the first character as before.
      {"path_separator_of_two_characters",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "::"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "separator" must be one character, got "::")"},
      {"path_replacement_of_two_characters",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": ":", "replacement": "->"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "replacement" must be one character, got "->")"},
      {"path_separator_of_two_multibyte_characters",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "→é"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "separator" must be one character, got "→é")"},
      {"path_separator_empty",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": ""}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       R"(tokenizer 't': "separator" must be one character, got "")"},
      {"path_replacement_empty_in_an_unused_definition",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "replacement": ""}},
           "analyzer": {"a": {"tokenizer": "standard"}}})",
       R"(tokenizer 't': "replacement" must be one character, got "")"},
      {"path_characters_of_one_code_point",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "→", "replacement": "é"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       ""},
      // An option it does not read is named first.
      {"path_unknown_option_before_a_long_separator",
       R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "::", "delimiter": "/"}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       "tokenizer 't': unknown field `delimiter`, expected one of `type`, `separator`, "
       "`replacement`"},
      // An unknown option is named before a value of the wrong kind, wherever
      // the two stand; of two wrong values, the one the component reads first.
      // Stored settings read the values as their defaults, the type as absent.
      {"unknown_option_before_wrong_kind",
       R"({"tokenizer": {"t": {"type": "ngram", "min_gram": "x", "zzz": 1}},
           "analyzer": {"a": {"tokenizer": "t"}}})",
       "tokenizer 't': unknown field `zzz`, expected one of `type`, `min_gram`, `max_gram`, "
       "`token_chars`"},
      {"unknown_option_before_wrong_list_entry",
       R"({"filter": {"f": {"stopword": [], "type": "stop", "stopwords": [1]}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       "filter 'f': unknown field `stopword`, expected one of `type`, `stopwords`"},
      {"first_wrong_kind_when_every_key_is_known",
       R"({"filter": {"f": {"type": "edge_ngram", "preserve_original": 1, "min_gram": "1"}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "min_gram" must be a non-negative integer, got "1")"},
      {"type_of_the_wrong_kind_first",
       R"({"filter": {"f": {"type": 5, "zzz": 1}},
           "analyzer": {"a": {"tokenizer": "standard", "filter": ["f"]}}})",
       R"(filter 'f': "type" must be a string, got 5)", "unknown filter type: 'f'"},
      {"analyzer_type_other_than_custom",
       R"({"analyzer": {"a": {"type": "pattern", "tokenizer": "standard"}}})",
       R"(analyzer 'a': "type" must be "custom" (a defined analyzer is built from its )"
       R"(tokenizer and filters), got "pattern")"},
  };
  // from_json must succeed for every case: all of these problems are found only when the registry
  // is built, never while parsing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = AnalysisConfig::from_json(json::parse(c.settings).value());
    ASSERT_TRUE(config) << config.message();
    // Builds with the strict rules: every definition is built, whether an analyzer names it or
    // not, and unknown fields, kinds and shapes are refused.
    const auto built = config->build_registry(SettingsSource::New);
    // The empty string stands for a successful build, matching the empty message in the table.
    EXPECT_EQ(built ? "" : built.message(), c.message);
    // The same config, built as stored settings, which build only the definitions an analyzer
    // names and read wrong values as defaults.
    const auto stored = config->build_registry(SettingsSource::Stored);
    EXPECT_EQ(stored ? "" : stored.message(), c.stored);
  }
}

// string_items and string_item_views keep only the string entries, in order and with duplicates. A
// nested array holding a string is skipped too.
TEST(AnalysisConfig, StringItemsSkipNonStrings) {
  const json::Value v = json::parse(R"(["a", 1, null, "b", ["c"], "a"])").value();
  EXPECT_EQ(string_items(v.get_array()), (std::vector<std::string>{"a", "b", "a"}));
  // The views point into the parsed array v, so they are only valid while v is alive; here they
  // are compared within the same statement.
  EXPECT_EQ(string_item_views(v.get_array()), (std::vector<std::string_view>{"a", "b", "a"}));
}

}  // namespace
}  // namespace kest::analysis
