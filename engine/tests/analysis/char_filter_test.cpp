#include "analysis/char_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/test_util.h"
#include "support/test_support.h"

namespace kest::analysis {
namespace {

struct FilterCase {
  std::string input;
  std::string output;
  std::vector<OffsetCorrection> corrections;
};

void expect_filter(const CharFilter& filter, const FilterCase& c) {
  SCOPED_TRACE(c.input);
  const CharFilterOutput out = filter.filter(c.input);
  EXPECT_EQ(out.text, c.output);
  EXPECT_EQ(out.corrections, c.corrections);
}

TEST(HtmlStripCharFilter, DropsTagsAndDecodesEntities) {
  const FilterCase cases[] = {
      {"x &lt; y", "x < y", {{3, 3}}},
      {"AT&T", "AT&T", {}},
      {"a &bogus; b", "a &bogus; b", {}},
      {"caf&eacute;", "caf&eacute;", {}},
      {"&#65;&#x42;&#X43;", "AB&#X43;", {{1, 4}, {2, 9}}},
      {"&#xD800;", "&#xD800;", {}},
      {"&#x110000;", "&#x110000;", {}},
      {"&#+65;&#x+4a;&#-65;&#;&#x;", "AJ&#-65;&#;&#x;", {{1, 5}, {2, 11}}},
      {"&#0;", std::string(1, '\0'), {{1, 3}}},
      {"&#1114111;", "\xF4\x8F\xBF\xBF", {{4, 6}}},
      {"&#12345678;", "&#12345678;", {}},    // 8 digits, beyond U+10FFFF
      {"&#123456789;", "&#123456789;", {}},                        // ";" 11 bytes away
      {"&nbsp;", "\xC2\xA0", {{2, 4}}},
      {"a&amp;lt;b", "a&lt;b", {{2, 4}}},  // decoded once, not again
      {"1 < 2 and 3 > 2", "1  2", {{2, 11}}},
      {"a < b", "a ", {{2, 3}}},
      {"<a><b>c", "c", {{0, 3}, {0, 6}}},
      {"a<br>b", "ab", {{1, 4}}},
  };
  const HtmlStripCharFilter filter;
  for (const FilterCase& c : cases) expect_filter(filter, c);
}

TEST(MappingCharFilter, ParsesRulesLongestSourceFirst) {
  const std::vector<MappingRule> rules =
      parse_mapping_rules({"a => 1", " x=>y ", "x y", "ab => 2", "=> z", " \t=> z",
                           "a => b => c", "cd => 3"});
  EXPECT_EQ(rules, (std::vector<MappingRule>{
                       {"ab", "2"}, {"cd", "3"}, {"a", "1"}, {"x", "y"}, {"a", "b => c"}}));
}

TEST(MappingCharFilter, ReplacesEveryOccurrenceRuleByRule) {
  struct Case {
    std::vector<std::string> rules;
    FilterCase filter;
  };
  const Case cases[] = {
      {{"a => 1", "ab => 2"}, {"ab", "2", {{1, 1}}}},
      {{":) => smile", ":( => sad"}, {"ok :)", "ok smile", {{8, -3}}}},
      {{":) => smile", ":( => sad"}, {":(:)", "sadsmile", {{3, -1}, {8, -4}}}},
      {{" x=>y "}, {"axbx", "ayby", {{2, 0}, {4, 0}}}},
      {{"x y"}, {"x y", "x y", {}}},
      {{"=> x"}, {"ab", "ab", {}}},
      {{"a => "}, {"banana", "bnn", {{1, 1}, {2, 2}, {3, 3}}}},
      // A later rule rewrites what an earlier one wrote: one change covering
      // the whole input span behind it.
      {{"ab => x", "x => y"}, {"ab", "y", {{1, 1}}}},
      {{"bb => B", "a => AA"}, {"a bb c", "AA B c", {{2, -1}, {4, 0}}}},
      {{}, {"abc", "abc", {}}},
  };
  for (const Case& c : cases) {
    expect_filter(MappingCharFilter(parse_mapping_rules(c.rules)), c.filter);
  }
}

TEST(PatternReplaceCharFilter, ReplacesMatchesLiterally) {
  struct Case {
    const char* pattern;
    const char* replacement;
    FilterCase filter;
  };
  const Case cases[] = {
      {"\\d+", "#", {"a12b3", "a#b#", {{2, 1}, {4, 1}}}},
      {"\\d+", "$0", {"a12b3", "a$0b$0", {{3, 0}, {6, -1}}}},
      {"x*", "-", {"ab", "-a-b-", {{1, -1}, {3, -2}, {5, -3}}}},
      // No empty match right where the previous match ended.
      {"x*", "-", {"xa", "-a-", {{1, 0}, {3, -1}}}},
      {"\\s+", "_", {"a\u00A0\u3000b", "a_b", {{2, 4}}}},
      {"q", "z", {"abc", "abc", {}}},
  };
  for (const Case& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.message();
    expect_filter(PatternReplaceCharFilter(std::move(regex).value(), c.replacement), c.filter);
  }
}

TEST(CorrectOffset, HoldsOffsetsInsideLongerReplacementsAtTheSourceEnd) {
  // "ab" with a => xyz gives "xyzb": output offsets 1 to 3 lie inside the
  // replacement of the one input byte "a".
  const std::vector<OffsetCorrection> corrections = {{3, -2}};
  const uint64_t expected[] = {0, 1, 1, 1, 2};
  for (uint64_t offset = 0; offset < std::size(expected); ++offset) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(correct_offset(corrections, offset), expected[offset]);
  }
  EXPECT_EQ(correct_offset({}, 17), 17u);
}

// Offsets through a chain of character filters lead back to the analysed
// text through each filter in turn; reading all corrections as one list
// would map "zz" to offset 2.
TEST(CharFilterChain, MapsOffsetsBackThroughEachFilter) {
  const AnalyzerRegistry registry = registry_from(
      R"({"char_filter": {"m": {"type": "mapping", "mappings": ["x => yy"]}},
          "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["html_strip", "m"]}}})");
  EXPECT_EQ(registry.get("a").value()->analyze("<b>x</b> zz"),
            (std::vector<Token>{{"yy", 3, 8, 0}, {"zz", 9, 11, 1}}));
}

// Words built from pieces the chain below rewrites, and plain words it
// copies. Each word is rewritten on its own (no piece holds a blank), so
// the model knows every word's input span and output text.
const char* const kPieces[] = {"<b>", "</i>", "&lt;", "&amp;", "a", "bb", "xy", "42", "é", "&#233;"};

struct ModelWord {
  size_t start;
  size_t end;
  bool plain;
};

TEST(CharFilterChain, OffsetsAreExactOnCopiedTextAndBoundedElsewhere) {
  const AnalyzerRegistry registry = registry_from(
      R"({"char_filter": {
            "m": {"type": "mapping", "mappings": ["a => xyz", "xy => q", "bb => ", "é => e"]},
            "p": {"type": "pattern_replace", "pattern": "\\d+", "replacement": "#"}},
          "analyzer": {"a": {"tokenizer": "whitespace", "char_filter": ["html_strip", "m", "p"]},
                       "one": {"tokenizer": "keyword", "char_filter": ["html_strip", "m", "p"]}}})");
  const Analyzer* chain = registry.get("a").value();
  const Analyzer* whole = registry.get("one").value();
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
      std::string text;
      std::vector<ModelWord> words;
      const size_t word_count = 1 + rng() % 6;
      for (size_t w = 0; w < word_count; ++w) {
        if (w > 0) text += ' ';
        const size_t start = text.size();
        const bool plain = rng() % 3 == 0;
        const size_t pieces = 1 + rng() % 4;
        for (size_t p = 0; p < pieces; ++p) {
          if (plain) {
            text += static_cast<char>('k' + rng() % 12);
          } else if (rng() % 3 == 0) {
            text += static_cast<char>('k' + rng() % 12);
          } else {
            text += kPieces[rng() % std::size(kPieces)];
          }
        }
        words.push_back({start, text.size(), plain});
      }
      SCOPED_TRACE(text);
      std::vector<Token> expected;
      for (const ModelWord& w : words) {
        const auto out = whole->analyze(std::string_view(text).substr(w.start, w.end - w.start));
        if (out.empty()) continue;
        expected.push_back({out[0].text, w.start, w.end, static_cast<uint32_t>(expected.size())});
      }
      const std::vector<Token> got = chain->analyze(text);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, expected[i].text);
        EXPECT_EQ(got[i].position, expected[i].position);
        const ModelWord& w = *std::find_if(words.begin(), words.end(), [&](const ModelWord& m) {
          return m.start == expected[i].start_offset;
        });
        if (w.plain) {
          EXPECT_EQ(got[i].start_offset, w.start);
          EXPECT_EQ(got[i].end_offset, w.end);
        } else {
          EXPECT_LE(w.start, got[i].start_offset);
          EXPECT_LE(got[i].start_offset, got[i].end_offset);
          EXPECT_LE(got[i].end_offset, w.end);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::analysis
