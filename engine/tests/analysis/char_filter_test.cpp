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
      {"x &lt; y", "x < y", {{3, 3, 1}}},
      {"AT&T", "AT&T", {}},
      {"a &bogus; b", "a &bogus; b", {}},
      {"caf&eacute;", "caf&eacute;", {}},
      {"&#65;&#x42;&#X43;", "AB&#X43;", {{1, 4, 1}, {2, 9, 1}}},
      {"&#xD800;", "&#xD800;", {}},
      {"&#x110000;", "&#x110000;", {}},
      {"&#+65;&#x+4a;&#-65;&#;&#x;", "AJ&#-65;&#;&#x;", {{1, 5, 1}, {2, 11, 1}}},
      {"&#0;", std::string(1, '\0'), {{1, 3, 1}}},
      {"&#1114111;", "\xF4\x8F\xBF\xBF", {{4, 6, 4}}},
      {"&#12345678;", "&#12345678;", {}},    // 8 digits, beyond U+10FFFF
      {"&#123456789;", "&#123456789;", {}},                        // ";" 11 bytes away
      {"&nbsp;", "\xC2\xA0", {{2, 4, 2}}},
      {"a&amp;lt;b", "a&lt;b", {{2, 4, 1}}},  // decoded once, not again
      {"1 < 2 and 3 > 2", "1  2", {{2, 11, 0}}},
      {"a < b", "a ", {{2, 3, 0}}},
      {"<a><b>c", "c", {{0, 3, 0}, {0, 6, 0}}},
      {"a<br>b", "ab", {{1, 4, 0}}},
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
      {{"a => 1", "ab => 2"}, {"ab", "2", {{1, 1, 1}}}},
      {{":) => smile", ":( => sad"}, {"ok :)", "ok smile", {{8, -3, 5}}}},
      {{":) => smile", ":( => sad"}, {":(:)", "sadsmile", {{3, -1, 3}, {8, -4, 5}}}},
      {{" x=>y "}, {"axbx", "ayby", {{2, 0, 1}, {4, 0, 1}}}},
      {{"x y"}, {"x y", "x y", {}}},
      {{"=> x"}, {"ab", "ab", {}}},
      {{"a => "}, {"banana", "bnn", {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}}}},
      // A later rule rewrites what an earlier one wrote: one change covering
      // the whole input span behind it.
      {{"ab => x", "x => y"}, {"ab", "y", {{1, 1, 1}}}},
      {{"bb => B", "a => AA"}, {"a bb c", "AA B c", {{2, -1, 2}, {4, 0, 1}}}},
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
      {"\\d+", "#", {"a12b3", "a#b#", {{2, 1, 1}, {4, 1, 1}}}},
      {"\\d+", "$0", {"a12b3", "a$0b$0", {{3, 0, 2}, {6, -1, 2}}}},
      {"x*", "-", {"ab", "-a-b-", {{1, -1, 1}, {3, -2, 1}, {5, -3, 1}}}},
      // No empty match right where the previous match ended.
      {"x*", "-", {"xa", "-a-", {{1, 0, 1}, {3, -1, 1}}}},
      {"\\s+", "_", {"a\u00A0\u3000b", "a_b", {{2, 4, 1}}}},
      {"q", "z", {"abc", "abc", {}}},
  };
  for (const Case& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << regex.message();
    expect_filter(PatternReplaceCharFilter(std::move(regex).value(), c.replacement), c.filter);
  }
}

// Each output offset of one filter's corrections, as a token's start and as
// its end. Copied text maps exactly; inside written text a start goes to the
// replaced input's start and an end to its end.
TEST(CorrectOffset, MapsOffsetsInsideWrittenTextToTheWholeReplacedInput) {
  struct Case {
    const char* change;
    std::vector<OffsetCorrection> corrections;
    std::vector<uint64_t> starts;  // by output offset from 0
    std::vector<uint64_t> ends;
  };
  const Case cases[] = {
      {"ab with a => xyz gives xyzb", {{3, -2, 3}}, {0, 0, 0, 1, 2}, {0, 1, 1, 1, 2}},
      {"abcde with bcd => xy gives axye", {{3, 1, 2}}, {0, 1, 1, 4, 5}, {0, 1, 4, 4, 5}},
      {"a<b>c drops the tag", {{1, 3, 0}}, {0, 4, 5}, {0, 4, 5}},
      {"x½y with ½ => 1/2 gives x1/2y", {{4, -1, 3}}, {0, 1, 1, 1, 3, 4}, {0, 1, 3, 3, 3, 4}},
      {"nothing changed", {}, {0, 1, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    for (uint64_t offset = 0; offset < c.starts.size(); ++offset) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(correct_offset(c.corrections, offset, TokenEdge::kStart), c.starts[offset]);
      EXPECT_EQ(correct_offset(c.corrections, offset, TokenEdge::kEnd), c.ends[offset]);
    }
  }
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

// A piece of input, what the chain below writes for it and the last filter
// of the chain that rewrites it (-1: none, the piece is copied). No filter's change
// reaches across two pieces, so the model knows which piece each output byte
// comes from, while the standard tokenizer cuts tokens inside written text
// and across pieces.
struct ChainPiece {
  const char* input;
  const char* output;
  int filter;
};

const ChainPiece kChainPieces[] = {
    {"k", "k", -1},         {"7", "7", -1},      {" ", " ", -1},    {".", ".", -1},
    {"ж", "ж", -1},         {"中", "中", -1},    {"<b>", "", 0},    {"&lt;", "<", 0},
    {"&#189;", "1/2", 1},   {"&amp;", "&", 0},   {"x", "a b", 1},   {"½", "1/2", 1},
    {"é", "e", 1},          {"ß", "ss", 1},      {"ü", "u e", 2},   {"Ω", "", 3},
};
constexpr int kChainFilters = 4;

struct PlacedPiece {
  const ChainPiece* piece;
  size_t in_start;
  size_t in_end;
  size_t out_start;
  size_t out_end;
};

// Where the model puts an output offset of a token's edge: exact inside
// copied text, and the replaced input's edge inside written text. A change
// applies from its offset on, so an end also moves past the deletions right
// after it that filters earlier than the one it went through made; from
// copied text or the end of a piece's output it has gone through them all.
uint64_t model_offset(const std::vector<PlacedPiece>& pieces, size_t offset, TokenEdge edge) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    const PlacedPiece& p = pieces[i];
    const bool copied = p.piece->filter < 0;
    if (edge == TokenEdge::kStart) {
      if (p.out_start <= offset && offset < p.out_end) {
        return copied ? offset - p.out_start + p.in_start : p.in_start;
      }
      continue;
    }
    if (offset <= p.out_start || p.out_end < offset) continue;
    if (copied && offset < p.out_end) return offset - p.out_start + p.in_start;
    const int through = copied || offset == p.out_end ? kChainFilters : p.piece->filter;
    uint64_t end = p.in_end;
    for (size_t j = i + 1; j < pieces.size(); ++j) {
      const PlacedPiece& next = pieces[j];
      if (next.out_start != next.out_end || next.piece->filter >= through) break;
      end = next.in_end;
    }
    return end;
  }
  ADD_FAILURE() << "offset " << offset << " outside the output";
  return 0;
}

TEST(CharFilterChain, TokensCutFromWrittenTextCoverTheWholeReplacedInput) {
  const AnalyzerRegistry registry = registry_from(
      R"({"char_filter": {
            "m": {"type": "mapping", "mappings": ["½ => 1/2", "x => a b", "é => e", "ß => ss"]},
            "p": {"type": "pattern_replace", "pattern": "ü", "replacement": "u e"},
            "q": {"type": "pattern_replace", "pattern": "Ω", "replacement": ""}},
          "analyzer": {
            "chain": {"tokenizer": "standard", "char_filter": ["html_strip", "m", "p", "q"]},
            "whole": {"tokenizer": "keyword", "char_filter": ["html_strip", "m", "p", "q"]},
            "plain": {"tokenizer": "standard"}}})");
  const Analyzer* chain = registry.get("chain").value();
  const Analyzer* whole = registry.get("whole").value();
  const Analyzer* plain = registry.get("plain").value();
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      std::string written;
      std::vector<PlacedPiece> pieces;
      const size_t count = 1 + rng() % 12;
      for (size_t i = 0; i < count; ++i) {
        const ChainPiece& piece = kChainPieces[rng() % std::size(kChainPieces)];
        PlacedPiece placed{&piece, text.size(), 0, written.size(), 0};
        text += piece.input;
        written += piece.output;
        placed.in_end = text.size();
        placed.out_end = written.size();
        pieces.push_back(placed);
      }
      SCOPED_TRACE(text);
      const std::vector<Token> filtered = whole->analyze(text);
      ASSERT_EQ(filtered.empty() ? "" : filtered[0].text, written);
      std::vector<Token> expected = plain->analyze(written);
      for (Token& token : expected) {
        token.start_offset = model_offset(pieces, token.start_offset, TokenEdge::kStart);
        token.end_offset = model_offset(pieces, token.end_offset, TokenEdge::kEnd);
      }
      ASSERT_EQ(chain->analyze(text), expected);
    }
  }
}

}  // namespace
}  // namespace kest::analysis
