/*
 * Checks the word-segment functions against the Unicode word-break test data and against each
 * other. read_cases parses the data file into texts with their expected boundaries. boundaries_of
 * walks a segment function from byte 0 to the end of a text, collecting each segment's end. The
 * tests compare next_word_segment and test_next_word_segment_rules_only with the file, with each
 * other on random text, and on ill-formed UTF-8.
 */
#include "analysis/word_break.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/tokenizer.h"
#include "analysis/unicode.h"
#include "support/test_support.h"

namespace kest::analysis {
namespace {

// The data-file test skips when this file is absent.
constexpr const char* kWordBreakTestPath = "/usr/share/unicode/auxiliary/WordBreakTest.txt";

// One data line: its number as counted by read_cases, its text as UTF-8 and its expected
// boundaries.
struct BreakCase {
  size_t line;
  std::string text;
  std::vector<size_t> boundaries;  // every boundary after the start, in bytes
};

// Reads the official test file: "÷ 0041 × 0308 ÷ 0020 ÷ # comment".
std::vector<BreakCase> read_cases(std::ifstream& in) {
  std::vector<BreakCase> cases;
  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Everything from '#' on is comment; lines left blank are skipped but still counted in
    // line_no.
    const std::string body = line.substr(0, line.find('#'));
    if (body.find_first_not_of(" \t") == std::string::npos) continue;
    BreakCase c{line_no, {}, {}};
    std::istringstream words(body);
    std::string word;
    // "÷ 0041 × 0308 ÷ 0020 ÷" gives "A", U+0308 and a space, 4 bytes, with boundaries {3, 4}: the
    // leading ÷ adds nothing because no text precedes it, × adds no boundary, and each hex word is
    // appended as UTF-8.
    while (words >> word) {
      if (word == "\xC3\xB7") {  // ÷
        if (!c.text.empty()) c.boundaries.push_back(c.text.size());
      } else if (word != "\xC3\x97") {  // ×
        append_utf8(static_cast<char32_t>(std::stoul(word, nullptr, 16)), c.text);
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Returns every boundary after byte 0, ending with text.size(), the same form as
// BreakCase::boundaries; empty text gives an empty vector. A segment that doesn't advance fails
// the test and ends the walk, which would otherwise never finish.
std::vector<size_t> boundaries_of(std::string_view text,
                                  WordSegment (*next)(std::string_view, size_t)) {
  std::vector<size_t> out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = next(text, pos).end;
    EXPECT_GT(end, pos);
    if (end <= pos) break;
    out.push_back(end);
    pos = end;
  }
  return out;
}

TEST(WordBreak, MatchesEveryOfficialTestCase) {
  std::ifstream in(kWordBreakTestPath);
  if (!in) GTEST_SKIP() << kWordBreakTestPath << " is absent (Debian package unicode-data)";
  std::string header;
  std::getline(in, header);
  // Data for another Unicode version may expect other boundaries than ICU's rules give, so a
  // mismatch skips rather than fails.
  const std::string expected_version = std::string("WordBreakTest-") + U_UNICODE_VERSION;
  if (header.find(expected_version) == std::string::npos) {
    GTEST_SKIP() << "test data (" << header << ") is not for ICU's Unicode " << U_UNICODE_VERSION;
  }
  const std::vector<BreakCase> cases = read_cases(in);
  // Guards against a parse that quietly yields few cases.
  ASSERT_GT(cases.size(), 1800u);
  size_t failures = 0;
  for (const BreakCase& c : cases) {
    // Plus one, because the header line was read before read_cases began counting.
    SCOPED_TRACE("WordBreakTest.txt line " + std::to_string(c.line + 1));
    const auto rules = boundaries_of(c.text, test_next_word_segment_rules_only);
    const auto fast = boundaries_of(c.text, next_word_segment);
    EXPECT_EQ(rules, c.boundaries);
    EXPECT_EQ(fast, c.boundaries);
    // After 20 failing cases the test stops so the log stays readable.
    if (rules != c.boundaries || fast != c.boundaries) {
      if (++failures > 20) FAIL() << "too many failures";
    }
  }
}

// Letters, digits and the characters around which the rules turn, mostly
// ASCII so that the fast path runs often and is cut by every kind of
// neighbour.
const char32_t kAlphabet[] = {
    'a', 'b', 'Z', '0', '7', '_', '.', ',', ':', ';', '\'', '"', ' ', ' ', '\t', '\r', '\n',
    '-', '!', 0x00E9, 0x0308, 0x200D, 0x00AD, 0x05D0, 0x30A2, 0x1F1E6, 0x1F600, 0x0660,
    0x3000, 0x4E00, 0x2019, 0xFF0E, 0x202F, 0x0E01, 0x1F3FB};

TEST(WordBreak, FastPathAgreesWithTheRulesOnRandomText) {
  for (uint64_t seed : testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const size_t length = rng() % 40;
      for (size_t i = 0; i < length; ++i) {
        append_utf8(kAlphabet[rng() % std::size(kAlphabet)], text);
      }
      // Up to 39 code points drawn from kAlphabet, where the space appears twice; a disagreement
      // prints the text.
      ASSERT_EQ(boundaries_of(text, next_word_segment),
                boundaries_of(text, test_next_word_segment_rules_only))
          << text;
    }
  }
}

TEST(WordBreak, IllFormedBytesAdvanceOneByteAtATime) {
  // Holds bytes that are not well-formed UTF-8, including an incomplete sequence at the very end;
  // since boundaries_of fails on any step that doesn't advance, reaching text.size() shows the
  // walk got through them.
  const std::string text = "ab\xFF\xC3\x28" "cd\xE2\x82";
  const auto b = boundaries_of(text, next_word_segment);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back(), text.size());
}

}  // namespace
}  // namespace kest::analysis
