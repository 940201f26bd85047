/*
 * Checks analyzers built from index settings or taken from the built-in registry. A table of cases
 * runs each text through one analyzer and compares the full token list. Each token holds its text,
 * its start and end byte offsets into the input and its position. Further tests cover the
 * registry's names and its error for an unknown name, one analyzer shared by several threads,
 * analyze_in_pieces against analyze on random texts, and a sweep over arbitrary bytes checking
 * that every offset stays inside the text. Random texts come from seeds given by test_seeds, and
 * each seed is traced on failure.
 */
#include "analysis/analyzer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/config.h"
#include "analysis/test_util.h"
#include "support/test_support.h"

namespace kest::analysis {
namespace {

// One analysed text: the settings that define the analyzer ("" for the
// built-ins), its name, the text and every token expected.
struct AnalyzeCase {
  // The case's name is printed by PrintTo and used by the instantiation as the test name suffix.
  // It must be unique within the table and made only of letters, digits and underscores.
  const char* name;
  const char* settings;
  const char* analyzer;
  std::string text;
  // Tokens in order as {text, start byte, end byte, position}. A position left by a removed token
  // stays skipped, and tokens added at the same place share that place's position.
  std::vector<Token> expected;
};

// A custom analyzer "a" made of a tokenizer and filters, for the short cases.
#define ANALYZER(tokenizer, filters) \
  R"({"analyzer": {"a": {"tokenizer": ")" tokenizer R"(", "filter": )" filters "}}}"

// Example: with "standard", "The Quick" gives "the" at bytes 0–3, position 0, and "quick" at bytes
// 4–9, position 1. "stop" drops "the" but leaves "quick" at position 1. Offsets count bytes of the
// original input, so "über" ends at 5 and each ideograph spans 3 bytes. A token cut from a char
// filter's replacement covers the whole replaced span, so "1" and "2" from "½" both cover bytes
// 4–6.
const AnalyzeCase kCases[] = {
    // Built-in analyzers.
    {"keyword_empty", "", "keyword", "", {}},
    {"keyword_whole_text", "", "keyword", "Hello World", {{"Hello World", 0, 11, 0}}},
    {"keyword_blanks", "", "keyword", "  ", {{"  ", 0, 2, 0}}},
    {"standard_lowercases", "", "standard", "The Quick", {{"the", 0, 3, 0}, {"quick", 4, 9, 1}}},
    {"stop_leaves_gap", "", "stop", "The Quick", {{"quick", 4, 9, 1}}},
    {"simple_splits_at_non_letters", "", "simple", "abc123Def", {{"abc", 0, 3, 0}, {"def", 6, 9, 1}}},
    {"whitespace_keeps_case", "", "whitespace", " a  B ", {{"a", 1, 2, 0}, {"B", 4, 5, 1}}},

    // Character filters through the analyzer: offsets point into the input.
    {"html_strip_end_takes_closing_tag",
     R"({"analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html_strip"]}}})", "a",
     "<b>hi</b>", {{"hi", 3, 9, 0}}},
    {"mapping_longer_replacement",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["a => xyz"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["m"]}}})",
     "a", "ab", {{"xyzb", 0, 2, 0}}},
    // A token cut from a replacement covers the whole replaced text, never
    // a part of one of its characters.
    {"mapping_replacement_holding_a_boundary",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["½ => 1/2"]}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["m"]}}})",
     "a", "add ½ cup", {{"add", 0, 3, 0}, {"1", 4, 6, 1}, {"2", 4, 6, 2}, {"cup", 7, 10, 3}}},
    {"pattern_replacement_holding_a_boundary",
     R"({"char_filter": {"p": {"type": "pattern_replace", "pattern": "½", "replacement": "1/2"}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["p"]}}})",
     "a", "add ½ cup", {{"add", 0, 3, 0}, {"1", 4, 6, 1}, {"2", 4, 6, 2}, {"cup", 7, 10, 3}}},
    {"ascii_replacement_holding_a_boundary",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["x => a b"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["m"]}}})",
     "a", "x y", {{"a", 0, 1, 0}, {"b", 0, 1, 1}, {"y", 2, 3, 2}}},
    {"shorter_replacement_holding_a_boundary",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["abcd => x y"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["m"]}}})",
     "a", "abcd", {{"x", 0, 4, 0}, {"y", 0, 4, 1}}},
    {"ngram_inside_a_replacement",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["ß => ss"]}},
         "tokenizer": {"n": {"type": "ngram", "min_gram": 1, "max_gram": 1}},
         "analyzer": {"a": {"tokenizer": "n", "char_filter": ["m"]}}})",
     "a", "aß", {{"a", 0, 1, 0}, {"s", 1, 3, 1}, {"s", 1, 3, 2}}},
    {"replacement_of_a_decoded_entity",
     R"({"char_filter": {"m": {"type": "mapping", "mappings": ["½ => 1/2"]}},
         "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html_strip", "m"]}}})",
     "a", "&#189; cup", {{"1", 0, 6, 0}, {"2", 0, 6, 1}, {"cup", 7, 10, 2}}},
    {"byte_replacement_inside_a_character",
     R"({"char_filter": {"p": {"type": "pattern_replace", "pattern": "\\C", "replacement": "x "}},
         "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["p"]}}})",
     "a", "½", {{"x", 0, 2, 0}, {"x", 0, 2, 1}}},
    {"char_filters_changing_nothing",
     R"({"analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html_strip"]}}})", "a",
     "plain text", {{"plain", 0, 5, 0}, {"text", 6, 10, 1}}},

    // Tokenizers.
    {"letter_byte_offsets", ANALYZER("letter", "[]"), "a", "über-cool",
     {{"über", 0, 5, 0}, {"cool", 6, 10, 1}}},
    {"standard_keeps_case_and_punctuation_inside", ANALYZER("standard", "[]"), "a",
     "Don't stop", {{"Don't", 0, 5, 0}, {"stop", 6, 10, 1}}},
    {"standard_numbers_and_hyphens", ANALYZER("standard", "[]"), "a", "3.14 x-ray",
     {{"3.14", 0, 4, 0}, {"x", 5, 6, 1}, {"ray", 7, 10, 2}}},
    {"standard_drops_punctuation", ANALYZER("standard", "[]"), "a", "hello, world!",
     {{"hello", 0, 5, 0}, {"world", 7, 12, 1}}},
    {"standard_nothing_alphanumeric", ANALYZER("standard", "[]"), "a", "!!! 🎉", {}},
    {"standard_cjk_one_token_per_ideograph", ANALYZER("standard", "[]"), "a", "日本語",
     {{"日", 0, 3, 0}, {"本", 3, 6, 1}, {"語", 6, 9, 2}}},
    {"standard_katakana_run", ANALYZER("standard", "[]"), "a", "カタカナ",
     {{"カタカナ", 0, 12, 0}}},
    {"pattern_separator_runs",
     R"({"tokenizer": {"t": {"type": "pattern", "pattern": ","}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", ",a,,b,", {{"a", 1, 2, 0}, {"b", 4, 5, 1}}},
    {"pattern_default_is_unicode_words",
     R"({"tokenizer": {"t": {"type": "pattern"}}, "analyzer": {"a": {"tokenizer": "t"}}})", "a",
     "naïve café-au_lait", {{"naïve", 0, 6, 0}, {"café", 7, 12, 1}, {"au_lait", 13, 20, 2}}},
    {"ngram_whole_text",
     R"({"tokenizer": {"t": {"type": "ngram"}}, "analyzer": {"a": {"tokenizer": "t"}}})", "a",
     "abc",
     {{"a", 0, 1, 0}, {"b", 1, 2, 1}, {"c", 2, 3, 2}, {"ab", 0, 2, 3}, {"bc", 1, 3, 4}}},
    {"ngram_letters_only",
     R"({"tokenizer": {"t": {"type": "ngram", "token_chars": ["letter"]}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "ab cd",
     {{"a", 0, 1, 0}, {"b", 1, 2, 1}, {"ab", 0, 2, 2}, {"c", 3, 4, 3}, {"d", 4, 5, 4},
      {"cd", 3, 5, 5}}},
    {"ngram_blank_inside_grams",
     R"({"tokenizer": {"t": {"type": "ngram"}}, "analyzer": {"a": {"tokenizer": "t"}}})", "a",
     "a b",
     {{"a", 0, 1, 0}, {" ", 1, 2, 1}, {"b", 2, 3, 2}, {"a ", 0, 2, 3}, {" b", 1, 3, 4}}},
    {"ngram_segment_shorter_than_min",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 3, "max_gram": 3}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "ab", {}},
    {"ngram_bad_min_takes_default",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": -1, "max_gram": 1.5}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "ab", {{"a", 0, 1, 0}, {"b", 1, 2, 1}, {"ab", 0, 2, 2}}},
    {"ngram_multibyte_offsets",
     R"({"tokenizer": {"t": {"type": "ngram", "min_gram": 2, "max_gram": 2}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "éa€", {{"éa", 0, 3, 0}, {"a€", 2, 6, 1}}},
    {"edge_ngram_prefixes",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "max_gram": 3}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "hello hi",
     {{"h", 0, 1, 0}, {"he", 0, 2, 1}, {"hel", 0, 3, 2}}},
    {"edge_ngram_per_word",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "max_gram": 3, "token_chars": ["letter"]}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "hello hi",
     {{"h", 0, 1, 0}, {"he", 0, 2, 1}, {"hel", 0, 3, 2}, {"h", 6, 7, 3}, {"hi", 6, 8, 4}}},
    {"edge_ngram_min_zero_empty_first",
     R"({"tokenizer": {"t": {"type": "edge_ngram", "min_gram": 0, "max_gram": 1}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "xy", {{"", 0, 0, 0}, {"x", 0, 1, 1}}},
    {"path_hierarchy_leading_separator",
     R"({"tokenizer": {"t": {"type": "path_hierarchy"}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "/usr/local/bin",
     {{"/usr", 0, 4, 0}, {"/usr/local", 0, 10, 1}, {"/usr/local/bin", 0, 14, 2}}},
    {"path_hierarchy_double_separator",
     R"({"tokenizer": {"t": {"type": "path_hierarchy"}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "a//b", {{"a", 0, 1, 0}, {"a/", 0, 2, 1}, {"a//b", 0, 4, 2}}},
    {"path_hierarchy_trailing_separator",
     R"({"tokenizer": {"t": {"type": "path_hierarchy"}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "a/b/", {{"a", 0, 1, 0}, {"a/b", 0, 3, 1}, {"a/b/", 0, 4, 2}}},
    {"path_hierarchy_only_separator",
     R"({"tokenizer": {"t": {"type": "path_hierarchy"}}, "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "/", {{"/", 0, 1, 0}}},
    {"path_hierarchy_replacement",
     R"({"tokenizer": {"t": {"type": "path_hierarchy", "replacement": "-"}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "a/b/c", {{"a", 0, 1, 0}, {"a-b", 0, 3, 1}, {"a-b-c", 0, 5, 2}}},
    // Stored settings (as these are read) keep the first character of a
    // longer separator or replacement, as the versions that wrote them did;
    // new settings refuse them (config_test).
    {"path_hierarchy_stored_two_character_options",
     R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "::", "replacement": "->"}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "a::b:c", {{"a", 0, 1, 0}, {"a-", 0, 2, 1}, {"a--b", 0, 4, 2}, {"a--b-c", 0, 6, 3}}},
    {"path_hierarchy_multibyte_separator",
     R"({"tokenizer": {"t": {"type": "path_hierarchy", "separator": "→x", "replacement": "/"}},
         "analyzer": {"a": {"tokenizer": "t"}}})",
     "a", "a→b", {{"a", 0, 1, 0}, {"a/b", 0, 5, 1}}},

    // Token filters.
    {"lowercase_non_ascii", ANALYZER("keyword", R"(["lowercase"])"), "a", "ÉCOLE",
     {{"école", 0, 6, 0}}},
    {"lowercase_final_sigma", ANALYZER("keyword", R"(["lowercase"])"), "a", "ΟΔΟΣ",
     {{"οδος", 0, 8, 0}}},
    {"lowercase_expands", ANALYZER("keyword", R"(["lowercase"])"), "a", "İ",
     {{"i\xCC\x87", 0, 2, 0}}},
    {"stemmer_english",
     R"({"filter": {"s": {"type": "stemmer", "language": "English"}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "running cats", {{"run", 0, 7, 0}, {"cat", 8, 12, 1}}},
    {"stemmer_default_language_is_english",
     R"({"filter": {"s": {"type": "stemmer"}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "ponies", {{"poni", 0, 6, 0}}},
    {"stemmer_german",
     R"({"filter": {"s": {"type": "stemmer", "language": "german"}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "häuser", {{"haus", 0, 7, 0}}},
    {"asciifolding_accents", ANALYZER("keyword", R"(["asciifolding"])"), "a", "Crème Brûlée",
     {{"Creme Brulee", 0, 15, 0}}},
    {"asciifolding_sharp_s", ANALYZER("keyword", R"(["asciifolding"])"), "a", "Straße",
     {{"Strasse", 0, 7, 0}}},
    {"asciifolding_comma_below", ANALYZER("keyword", R"(["asciifolding"])"), "a", "Țară",
     {{"Tara", 0, 6, 0}}},
    {"asciifolding_other_scripts_kept", ANALYZER("keyword", R"(["asciifolding"])"), "a",
     "日本 ×÷ſ", {{"日本 ×÷ſ", 0, 13, 0}}},
    {"asciifolding_fullwidth", ANALYZER("keyword", R"(["asciifolding"])"), "a", "ＡＺａｚ",
     {{"AZaz", 0, 12, 0}}},
    {"asciifolding_preserve_original_appends",
     R"({"filter": {"f": {"type": "asciifolding", "preserve_original": true}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["f"]}}})",
     "a", "café bar", {{"café", 0, 5, 0}, {"bar", 6, 9, 1}, {"cafe", 0, 5, 0}}},
    {"shingle_with_unigrams",
     R"({"filter": {"s": {"type": "shingle"}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "a b c",
     {{"a", 0, 1, 0}, {"a b", 0, 3, 0}, {"b", 2, 3, 1}, {"b c", 2, 5, 1}, {"c", 4, 5, 2}}},
    {"shingle_without_unigrams",
     R"({"filter": {"s": {"type": "shingle", "output_unigrams": false}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "a b c", {{"a b", 0, 3, 0}, {"b c", 2, 5, 1}}},
    {"shingle_single_token_without_unigrams",
     R"({"filter": {"s": {"type": "shingle", "output_unigrams": false}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "a", {}},
    {"shingle_sizes_two_to_three_across_stop_gap",
     R"({"filter": {"s": {"type": "shingle", "max_shingle_size": 3, "output_unigrams": false}},
         "analyzer": {"a": {"tokenizer": "standard", "filter": ["stop", "s"]}}})",
     "a", "x of y z",
     {{"x y", 0, 6, 0}, {"x y z", 0, 8, 0}, {"y z", 5, 8, 2}}},
    {"shingle_over_appended_synonym_spans_forwards",
     R"({"filter": {"syn": {"type": "synonym", "synonyms": ["a => z"]},
                    "s": {"type": "shingle", "output_unigrams": false}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["syn", "s"]}}})",
     "a", "a b", {{"a b", 0, 3, 0}, {"b z", 0, 3, 1}}},
    {"shingle_max_below_min_copies",
     R"({"filter": {"s": {"type": "shingle", "min_shingle_size": 3, "max_shingle_size": 2}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "a b", {{"a", 0, 1, 0}, {"b", 2, 3, 1}}},
    {"synonym_expand",
     R"({"filter": {"s": {"type": "synonym", "synonyms": ["quick, fast"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "quick brown", {{"quick", 0, 5, 0}, {"brown", 6, 11, 1}, {"fast", 0, 5, 0}}},
    {"synonym_no_expand_first_term_gets_nothing",
     R"({"filter": {"s": {"type": "synonym", "synonyms": ["quick, fast"], "expand": false}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "quick fast", {{"quick", 0, 5, 0}, {"fast", 6, 10, 1}, {"quick", 6, 10, 1}}},
    {"synonym_explicit_multi_word",
     R"({"filter": {"s": {"type": "synonym", "synonyms": ["ny => new york"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "ny", {{"ny", 0, 2, 0}, {"new york", 0, 2, 0}}},
    {"synonym_comments_blanks_and_case",
     R"({"filter": {"s": {"type": "synonym", "synonyms": ["# x, y", "  ", "A, B"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "A x a", {{"A", 0, 1, 0}, {"x", 2, 3, 1}, {"a", 4, 5, 2}, {"b", 4, 5, 2}}},
    {"synonym_one_level_only",
     R"({"filter": {"s": {"type": "synonym", "synonyms": ["a => b", "b => c"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["s"]}}})",
     "a", "a", {{"a", 0, 1, 0}, {"b", 0, 1, 0}}},
    {"ngram_filter",
     R"({"filter": {"n": {"type": "ngram"}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["n"]}}})",
     "a", "abc",
     {{"a", 0, 3, 0}, {"b", 0, 3, 0}, {"c", 0, 3, 0}, {"ab", 0, 3, 0}, {"bc", 0, 3, 0}}},
    {"ngram_filter_short_token_disappears",
     R"({"filter": {"n": {"type": "ngram", "min_gram": 4, "max_gram": 4}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["n"]}}})",
     "a", "abc abcd", {{"abcd", 4, 8, 1}}},
    {"ngram_filter_max_below_min_empties",
     R"({"filter": {"n": {"type": "ngram", "min_gram": 3, "max_gram": 2}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["n"]}}})",
     "a", "abc", {}},
    {"edge_ngram_filter_whole_token_as_gram",
     R"({"filter": {"e": {"type": "edge_ngram", "preserve_original": true}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["e"]}}})",
     "a", "ab abc",
     {{"a", 0, 2, 0}, {"ab", 0, 2, 0}, {"a", 3, 6, 1}, {"ab", 3, 6, 1}, {"abc", 3, 6, 1}}},
    {"edge_ngram_filter_short_token_disappears",
     R"({"filter": {"e": {"type": "edge_ngram", "min_gram": 2, "max_gram": 3}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["e"]}}})",
     "a", "a bcde", {{"bc", 2, 6, 1}, {"bcd", 2, 6, 1}}},

    // Settings resolution.
    {"filter_member_not_an_array_selects_nothing",
     R"({"analyzer": {"a": {"tokenizer": "whitespace", "filter": "lowercase"}}})", "a", "AB",
     {{"AB", 0, 2, 0}}},
    {"configured_stop_filter_replaces_english_list",
     R"({"filter": {"stop": {"stopwords": ["foo"]}},
         "analyzer": {"a": {"tokenizer": "whitespace", "filter": ["stop"]}}})",
     "a", "foo the", {{"the", 4, 7, 1}}},
    {"configured_tokenizer_shadows_builtin_name",
     R"({"tokenizer": {"standard": {"type": "whitespace"}},
         "analyzer": {"a": {"tokenizer": "standard"}}})",
     "a", "a-b c", {{"a-b", 0, 3, 0}, {"c", 4, 5, 1}}},
    {"configured_analyzer_replaces_builtin",
     R"({"analyzer": {"standard": {"tokenizer": "keyword"}}})", "standard", "Two Words",
     {{"Two Words", 0, 9, 0}}},
    {"non_string_names_skipped",
     R"({"analyzer": {"a": {"tokenizer": "keyword", "filter": [1, "lowercase", null]}}})", "a",
     "AB", {{"ab", 0, 2, 0}}},
};

// gtest calls this to print a parameter, so a failure shows the case's name rather than its raw
// bytes.
void PrintTo(const AnalyzeCase& c, std::ostream* os) { *os << c.name; }

// Fixture that only carries the AnalyzeCase parameter.
class AnalyzeTest : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(AnalyzeTest, GivesTheExpectedTokens) {
  const AnalyzeCase& c = GetParam();
  // A non-empty settings string is read through registry_from. Otherwise a default registry is
  // used, holding only the built-ins.
  const AnalyzerRegistry registry = *c.settings ? registry_from(c.settings) : AnalyzerRegistry();
  auto analyzer = registry.get(c.analyzer);
  // get fails for a name the registry does not hold, and the error's display text is printed.
  ASSERT_TRUE(analyzer.has_value()) << analyzer.error().display();
  // The whole list is compared, so a missing, extra or reordered token fails, as does any wrong
  // offset or position.
  EXPECT_EQ((*analyzer)->analyze(c.text), c.expected);
}

// Each instance is named after its case, so a failure reports, for example, stop_leaves_gap.
INSTANTIATE_TEST_SUITE_P(Examples, AnalyzeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzerRegistry, HoldsTheFiveBuiltins) {
  const AnalyzerRegistry registry;
  // names() lists the built-ins sorted by name.
  EXPECT_EQ(registry.names(),
            (std::vector<std::string>{"keyword", "simple", "standard", "stop", "whitespace"}));
}

TEST(AnalyzerRegistry, UnknownNameListsAllNamesSorted) {
  struct Case {
    const char* settings;
    const char* asked;
    const char* message;
  };
  // Lookup is case-sensitive, so "Standard" and "custom" both fail. The message lists configured
  // and built-in names together, sorted by byte value. That puts "Custom" before "keyword" and
  // "zeta" last.
  const Case cases[] = {
      {"", "english",
       R"(invalid query: unknown analyzer "english" (this index has: keyword, simple, standard, stop, whitespace))"},
      {"", "Standard",
       R"(invalid query: unknown analyzer "Standard" (this index has: keyword, simple, standard, stop, whitespace))"},
      {R"({"analyzer": {"Custom": {"tokenizer": "keyword"}, "zeta": {"tokenizer": "keyword"}}})",
       "custom",
       R"(invalid query: unknown analyzer "custom" (this index has: Custom, keyword, simple, standard, stop, whitespace, zeta))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const AnalyzerRegistry registry = *c.settings ? registry_from(c.settings) : AnalyzerRegistry();
    auto missing = registry.get(c.asked);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(missing.error().display(), c.message);
    // A failed lookup leaves the registry usable.
    EXPECT_TRUE(registry.get("standard").has_value());  // still usable
  }
}

TEST(AnalyzerRegistry, AnalyzersAreSharedAcrossThreads) {
  const AnalyzerRegistry registry = registry_from(
      R"({"filter": {"s": {"type": "stemmer", "language": "english"}},
          "analyzer": {"a": {"tokenizer": "standard", "char_filter": ["html_strip"],
                             "filter": ["lowercase", "s"]}}})");
  // The registry owns the analyzer, so the raw pointer stays valid while registry lives, which
  // covers the joins below.
  const Analyzer* analyzer = registry.get("a").value();
  const std::string text = "<p>Running <b>connections</b> generously</p>";
  // html_strip removes the tags, so the three words give three tokens. This single-thread result
  // is the reference every thread must match.
  const std::vector<Token> expected = analyzer->analyze(text);
  ASSERT_EQ(expected.size(), 3u);
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so no counter is written by two threads.
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop moves on before the thread runs. Everything else is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      // A mismatch adds the bool as 1, and a match adds 0.
      for (int i = 0; i < 200; ++i) mismatches[t] += analyzer->analyze(text) != expected;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Text analysed in pieces gives, piece after piece, exactly the tokens of
// the whole text: offsets and positions continue across the cuts, a cut
// never splits a token, and pipelines that cannot be cut hand over one list.
TEST(Analyzer, PiecesJoinToTheWholeText) {
  // Five configured analyzers sit beside the five built-ins. keep_originals uses asciifolding with
  // preserve_original, which appends folded copies after the other tokens. shingles joins
  // neighbouring tokens, and html strips tags before tokenizing.
  const AnalyzerRegistry registry = registry_from(R"({
      "filter": {"en": {"type": "stemmer"}, "sh": {"type": "shingle"},
                 "keep": {"type": "asciifolding", "preserve_original": true}},
      "analyzer": {
        "per_token": {"tokenizer": "standard", "filter": ["lowercase", "stop", "en", "asciifolding"]},
        "letters": {"tokenizer": "letter", "filter": ["stop"]},
        "keep_originals": {"tokenizer": "standard", "filter": ["keep"]},
        "shingles": {"tokenizer": "whitespace", "filter": ["sh"]},
        "html": {"tokenizer": "standard", "char_filter": ["html_strip"]}}})");
  struct Expectation {
    const char* analyzer;
    // Whether the analyzer is allowed to hand over more than one list. When false, everything must
    // come in at most one call.
    bool cuts;
  };
  // keyword makes one token of the whole text, preserve_original appends its copies after all
  // tokens, shingles span neighbours and html runs a char filter. So these four are held to a
  // single list, while the per-token pipelines may be cut.
  const Expectation kAnalyzers[] = {
      {"standard", true},        {"simple", true},          {"whitespace", true},
      {"stop", true},            {"per_token", true},       {"letters", true},
      {"keyword", false},        {"keep_originals", false}, {"shingles", false},
      {"html", false}};
  // Pieces that word boundaries join across (apostrophes, decimal points,
  // joiners, combining marks, emoji), spaces of every kind, and bytes that
  // are not UTF-8.
  const char* const kPieces[] = {" ", "  ", "\n", "\t", "a", "Zz", "9", "don't", "x-ray",
                                 "3.14", "The", "Running", "café", "日本", "🎉", "\u200d",
                                 "\u0301", "\u00a0", ",", "'", ".", "\xFF", "\xC3", "<b>"};
  // test_seeds supplies the seeds, and SCOPED_TRACE prints the failing one so the run can be
  // repeated.
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 60; ++round) {
      std::string text;
      // Each text has 20 to 79 pieces, drawn with repeats, so tokens often straddle piece edges.
      const size_t pieces = 20 + rng() % 60;
      for (size_t i = 0; i < pieces; ++i) text += kPieces[rng() % std::size(kPieces)];
      for (const Expectation& e : kAnalyzers) {
        SCOPED_TRACE(e.analyzer);
        const Analyzer* analyzer = registry.get(e.analyzer).value();
        const std::vector<Token> whole = analyzer->analyze(text);
        // The third argument of analyze_in_pieces. It ranges from 1 byte, which falls inside
        // multibyte characters such as "日本", up to 32.
        for (const size_t piece_bytes : {size_t{1}, size_t{2}, size_t{7}, size_t{32}}) {
          SCOPED_TRACE(piece_bytes);
          std::vector<Token> joined;
          size_t lists = 0;
          analyzer->analyze_in_pieces(
              text,
              [&](std::vector<Token>& list) {
                ++lists;
                // Lists handed over are never empty, so a text with no tokens produces no call at
                // all.
                EXPECT_FALSE(list.empty());
                joined.insert(joined.end(), list.begin(), list.end());
              },
              piece_bytes);
          // The joined lists must equal the whole-text result exactly, offsets and positions
          // included.
          ASSERT_EQ(joined, whole) << text;
          if (!e.cuts) {
            // That is 0 lists when the text has no tokens, and 1 otherwise.
            EXPECT_LE(lists, 1u);
          }
        }
      }
    }
  }
  // A long text of words is cut; one without a space after which a word
  // starts is not.
  auto lists_for = [&](const std::string& text) {
    // Counts how many lists the standard analyzer hands over with 32-byte pieces.
    size_t handed = 0;
    registry.get("standard").value()->analyze_in_pieces(
        text, [&](std::vector<Token>&) { ++handed; }, 32);
    return handed;
  };
  std::string words;
  // "Word0 " through "Word99 " is 10 × 6 + 90 × 7 = 690 bytes, so at least 690 / 40 = 17 lists are
  // expected.
  for (int i = 0; i < 100; ++i) words += "Word" + std::to_string(i) + " ";
  EXPECT_GE(lists_for(words), words.size() / 40);
  // 200 letters with no space form one token that cannot be cut, giving one list. 200 spaces give
  // no token and so no call.
  EXPECT_EQ(lists_for(std::string(200, 'a')), 1u);
  EXPECT_EQ(lists_for(std::string(200, ' ')), 0u);
}

// Every component on arbitrary bytes, well-formed UTF-8 or not: nothing
// crashes (the sanitizer build watches memory) and every offset lies inside
// the analysed text with start <= end.
TEST(Analyzer, StaysInsideArbitraryBytes) {
  // The settings reach into corners. Mappings grow the text, chain ("a" → "xyz", then "xy" → "q"),
  // delete it and produce an entity. The pattern can match empty, edge_ngram has min_gram 0 and
  // the path separator is multibyte. all_filters chains every token filter.
  const AnalyzerRegistry registry = registry_from(R"({
      "char_filter": {
        "m": {"type": "mapping", "mappings": ["a => xyz", "xy => q", "é => ", "; => &amp;"]},
        "p": {"type": "pattern_replace", "pattern": "\\w?", "replacement": "<>"}},
      "tokenizer": {
        "n": {"type": "ngram", "max_gram": 3, "token_chars": ["letter", "symbol"]},
        "e": {"type": "edge_ngram", "min_gram": 0, "max_gram": 4},
        "p": {"type": "pattern", "pattern": "[\\s,]+"},
        "h": {"type": "path_hierarchy", "separator": "é", "replacement": "/"}},
      "filter": {
        "en": {"type": "stemmer"}, "ru": {"type": "stemmer", "language": "russian"},
        "syn": {"type": "synonym", "synonyms": ["run, jog", "qz => q r", "1 => one"]},
        "sh": {"type": "shingle", "min_shingle_size": 1, "max_shingle_size": 3},
        "ng": {"type": "ngram"}, "eg": {"type": "edge_ngram", "preserve_original": true},
        "af": {"type": "asciifolding", "preserve_original": true}},
      "analyzer": {
        "all_filters": {"tokenizer": "standard", "char_filter": ["html_strip", "m"],
                        "filter": ["lowercase", "stop", "en", "ru", "syn", "sh", "ng", "eg", "af"]},
        "ngram": {"tokenizer": "n", "char_filter": ["p", "html_strip"], "filter": ["lowercase"]},
        "edge": {"tokenizer": "e", "char_filter": ["m"]},
        "pattern": {"tokenizer": "p", "char_filter": ["html_strip", "m"], "filter": ["en"]},
        "path": {"tokenizer": "h", "char_filter": ["m", "html_strip"]}}})");
  std::vector<const Analyzer*> analyzers;
  // Checks every name the registry lists, configured and built-in alike.
  for (const std::string& name : registry.names()) analyzers.push_back(registry.get(name).value());
  // The pieces include partial entities, truncated UTF-8 sequences, a lone invalid byte, and
  // characters whose lowercase form changes length or depends on position.
  const char* const kPieces[] = {"<b>", "&lt;", "&#x", ";", "a", "xy", "é", "Σ", " ", ",",
                                 "İ", "\xFF", "\xC3", "\xE2\x82", "1", "running", "вечерами"};
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 100; ++round) {
      std::string text;
      // Each text has 0 to 23 pieces, so the empty text is among the inputs.
      const size_t pieces = rng() % 24;
      for (size_t i = 0; i < pieces; ++i) text += kPieces[rng() % std::size(kPieces)];
      for (const Analyzer* analyzer : analyzers) {
        SCOPED_TRACE(analyzer->name());
        for (const Token& token : analyzer->analyze(text)) {
          // Offsets must stay ordered and within the input, whatever the char filters did to the
          // text in between.
          ASSERT_LE(token.start_offset, token.end_offset) << text;
          ASSERT_LE(token.end_offset, text.size()) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::analysis
