/*
 * Runs a fixed set of tokenizer configurations through shared checks: tokens are appended after
 * any already in the output vector, with positions that continue from them. On random byte
 * strings, each token must lie within the text, match its byte range and take its index as
 * position. It also pins which characters each TokenChar class admits and how split_by_token_chars
 * cuts text by a set of classes. Class names must parse back, and PathHierarchyTokenizer must cap
 * the prefixes it emits for a very deep path. every_tokenizer builds fresh instances, and the
 * tests rely only on tokenize(text, tokens).
 */
#include "analysis/tokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/ngram_tokenizer.h"
#include "analysis/test_util.h"
#include "analysis/unicode.h"
#include "support/test_support.h"

namespace kest::analysis {
namespace {

// Builds one instance of each tokenizer type, several twice with contrasting settings: an empty
// TokenChar list beside a non-empty one, a zero first numeric argument for EdgeNGramTokenizer, and
// a non-ASCII delimiter with a replacement character for PathHierarchyTokenizer. The last entry
// must stay the one with a replacement, because StaysInsideArbitraryBytes skips its text check
// only for that index.
std::vector<std::unique_ptr<Tokenizer>> every_tokenizer() {
  std::vector<std::unique_ptr<Tokenizer>> all;
  all.push_back(std::make_unique<KeywordTokenizer>());
  all.push_back(std::make_unique<LetterTokenizer>());
  all.push_back(std::make_unique<WhitespaceTokenizer>());
  all.push_back(std::make_unique<StandardTokenizer>());
  all.push_back(std::make_unique<PatternTokenizer>(Regex::compile("\\W+").value()));
  // x* matches the empty string at every position, so this pattern tokenizer meets zero-length
  // matches.
  all.push_back(std::make_unique<PatternTokenizer>(Regex::compile("x*").value()));
  all.push_back(std::make_unique<NGramTokenizer>(std::vector<TokenChar>{}, 1, 3));
  all.push_back(std::make_unique<NGramTokenizer>(
      std::vector<TokenChar>{TokenChar::Letter, TokenChar::Symbol}, 2, 2));
  all.push_back(std::make_unique<EdgeNGramTokenizer>(std::vector<TokenChar>{}, 0, 3));
  all.push_back(std::make_unique<EdgeNGramTokenizer>(
      std::vector<TokenChar>{TokenChar::Digit, TokenChar::Punctuation}, 1, 2));
  all.push_back(std::make_unique<PathHierarchyTokenizer>(U'/', std::nullopt));
  all.push_back(std::make_unique<PathHierarchyTokenizer>(U'é', U'-'));
  return all;
}

// The vector already holds a token at position 7, so new tokens must follow at 8, 9 and on, giving
// tokens[i] position 7 + i; empty input must append nothing.
TEST(Tokenizer, ContinuesPositionsAfterExistingTokens) {
  for (const auto& tokenizer : every_tokenizer()) {
    std::vector<Token> tokens = {{"earlier", 0, 7, 7}};
    tokenizer->tokenize("ab/c d", tokens);
    // Every configuration must find at least one token in "ab/c d", or the position loop below
    // would pass vacuously.
    ASSERT_GT(tokens.size(), 1u);
    for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].position, 7 + i);
    std::vector<Token> none = {{"earlier", 0, 7, 7}};
    tokenizer->tokenize("", none);
    EXPECT_EQ(none.size(), 1u);
  }
}

// Arbitrary bytes, valid UTF-8 or not: every token lies inside the text,
// carries exactly the bytes between its offsets (a path token's text may
// differ only when separators are replaced), and positions count up by one.
TEST(Tokenizer, StaysInsideArbitraryBytes) {
  const auto tokenizers = every_tokenizer();
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 100; ++round) {
      std::string text;
      // Under 64 parts, each a random byte a quarter of the time, the two- or three-byte UTF-8
      // form of a code point from 0x80 to 0x307F a quarter of the time, and otherwise one of the
      // first eight bytes of the short string.
      const size_t length = rng() % 64;
      for (size_t i = 0; i < length; ++i) {
        const uint64_t r = rng() % 4;
        if (r == 0) {
          text += static_cast<char>(rng() % 256);
        } else if (r == 1) {
          append_utf8(static_cast<char32_t>(0x80 + rng() % 0x3000), text);
        } else {
          text += "ab /.'1é"[rng() % 8];
        }
      }
      for (size_t t = 0; t < tokenizers.size(); ++t) {
        SCOPED_TRACE(t);
        // Each call starts from an empty vector, so a token's position must equal its index.
        std::vector<Token> tokens;
        tokenizers[t]->tokenize(text, tokens);
        for (size_t i = 0; i < tokens.size(); ++i) {
          const Token& token = tokens[i];
          ASSERT_LE(token.start_offset, token.end_offset);
          ASSERT_LE(token.end_offset, text.size());
          EXPECT_EQ(token.position, i);
          // False only for the last entry of every_tokenizer, the path tokenizer that writes '-'
          // for its 'é' separator, so its token text can differ from the source bytes.
          if (t + 1 != tokenizers.size()) {
            EXPECT_EQ(token.text, text.substr(token.start_offset,
                                              token.end_offset - token.start_offset));
          }
        }
      }
    }
  }
}

// Each case lists characters that must belong to the class and characters that must not; Digit,
// for example, takes only ASCII 0-9, and Punctuation takes ASCII symbols such as $ + < while
// rejecting ¡ and «.
TEST(Tokenizer, TokenCharClasses) {
  struct Case {
    TokenChar token_char;
    std::u32string members;
    std::u32string others;
  };
  const Case cases[] = {
      {TokenChar::Letter, U"aZéж日ⅫⒶ", U"1٣ !_"},
      {TokenChar::Digit, U"09", U"٠٩a ¹"},
      {TokenChar::Whitespace, U" \t\n\u00A0\u3000\u2028", U"a_\u200B"},
      {TokenChar::Punctuation, U"!/:@[`{~$+<", U"a¡«—€"},
      // Neither alphanumeric, nor White_Space, nor ASCII punctuation.
      {TokenChar::Symbol, U"©€—¡\u0001\u200B😀", U"$+<a1٠¹ \u00A0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(token_char_name(c.token_char)));
    // The code point is printed in hex on failure, since several of these characters are invisible
    // or combining.
    for (char32_t m : c.members) EXPECT_TRUE(token_char_matches(c.token_char, m)) << std::hex << static_cast<uint32_t>(m);
    for (char32_t o : c.others) EXPECT_FALSE(token_char_matches(c.token_char, o)) << std::hex << static_cast<uint32_t>(o);
  }
}

TEST(Tokenizer, SplitsByTokenChars) {
  using Segments = std::vector<TextSegment>;
  // An empty TokenChar list keeps the whole text as one segment at 0; offsets are bytes, so "é" in
  // "ab-1 é" starts at 5, after a, b, '-', '1' and the space.
  EXPECT_EQ(split_by_token_chars("", {}), Segments{});
  EXPECT_EQ(split_by_token_chars("a b", {}), (Segments{{"a b", 0}}));
  EXPECT_EQ(split_by_token_chars("ab-1 é", {TokenChar::Letter}),
            (Segments{{"ab", 0}, {"é", 5}}));
  EXPECT_EQ(split_by_token_chars("ab-1 é", {TokenChar::Letter, TokenChar::Digit}),
            (Segments{{"ab", 0}, {"1", 3}, {"é", 5}}));
  EXPECT_EQ(split_by_token_chars("--", {TokenChar::Letter}), Segments{});
  // Each lower-case class name must parse and give back the same name; the capitalised "Letter"
  // must not parse.
  for (const char* name : {"letter", "digit", "whitespace", "punctuation", "symbol"}) {
    ASSERT_TRUE(token_char_from_str(name).has_value());
    EXPECT_EQ(token_char_name(*token_char_from_str(name)), name);
  }
  EXPECT_FALSE(token_char_from_str("Letter").has_value());
}

// 200 levels of "/d" make a 400-byte path. The tokenizer must emit the prefixes of 1 to
// kMaxPathHierarchyDepth levels, the k-th being the first 2k bytes, then the whole path as one
// more token at position kMaxPathHierarchyDepth, so the count is the cap plus one.
TEST(PathHierarchyTokenizer, BoundsThePrefixesOfDeepPaths) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "/d";
  std::vector<Token> tokens;
  PathHierarchyTokenizer(U'/', std::nullopt).tokenize(text, tokens);
  ASSERT_EQ(tokens.size(), kMaxPathHierarchyDepth + 1);
  EXPECT_EQ(tokens[kMaxPathHierarchyDepth - 1].text, text.substr(0, 2 * kMaxPathHierarchyDepth));
  EXPECT_EQ(tokens.back(), (Token{text, 0, text.size(), kMaxPathHierarchyDepth}));
}

}  // namespace
}  // namespace kest::analysis
