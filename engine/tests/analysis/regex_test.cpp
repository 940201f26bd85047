/*
 * Checks that compiled patterns read the shorthand classes as Unicode, that MatchIterator yields
 * non-overlapping matches and steps past empty ones, and that a failed compile reports the
 * engine's text. Both helpers compile a pattern, then call next(&start, &end) until it returns
 * false, collecting either the matched text or the raw byte offsets.
 */
#include "analysis/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kest::analysis {
namespace {

using Span = std::pair<size_t, size_t>;

// On a failed compile this records a failure carrying the engine's message and returns no matches,
// so the case's comparison also fails and the loop goes on.
std::vector<std::string> match_texts(const char* pattern, std::string_view text) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern << ": " << (regex ? "" : regex.message());
  if (!regex) return {};
  std::vector<std::string> out;
  MatchIterator it(regex.value(), text);
  size_t start;
  size_t end;
  while (it.next(&start, &end)) out.emplace_back(text.substr(start, end - start));
  return out;
}

// Offsets are byte positions: in the "é" case the second empty match sits at 2, because that
// character is two bytes.
std::vector<Span> match_spans(const char* pattern, std::string_view text) {
  auto regex = Regex::compile(pattern);
  EXPECT_TRUE(regex.has_value());
  std::vector<Span> out;
  MatchIterator it(regex.value(), text);
  size_t start;
  size_t end;
  while (it.next(&start, &end)) out.emplace_back(start, end);
  return out;
}

// The shorthand classes are Unicode classes, as the pattern syntax documents,
// although RE2 reads them as ASCII.
TEST(Regex, ShorthandClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"\\w+", "naïve 日本 x_1 Ⓐb", {"naïve", "日本", "x_1", "Ⓐb"}},
      {"\\W+", "a, b—c", {", ", "—"}},
      {"\\d+", "a٣٤b12", {"٣٤", "12"}},
      {"\\D+", "a1b", {"a", "b"}},
      {"\\s+", "a\u00A0b\u3000c\td", {"\u00A0", "\u3000", "\t"}},
      {"\\S+", "a\u2003b", {"a", "b"}},
      {"[\\w-]+", "état-major!", {"état-major"}},
      {"[^\\W\\d]+", "ab12çd", {"ab", "çd"}},
      {"[\\d\\s]+", "x1 ٢y", {"1 ٢"}},
      // Unchanged RE2 syntax around them.
      {"\\Q\\w\\E", "\\w w", {"\\w"}},
      {"\\\\w", "\\w", {"\\w"}},
      {"[[:alpha:]]+", "aé", {"a"}},
      {"[]a]+", "]a]b", {"]a]"}},
      {"\\p{Greek}+", "abc αβγ", {"αβγ"}},
      {"(?i)straße", "STRASSE Straße", {"Straße"}},
  };
  // SCOPED_TRACE tags each failure with its pattern, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(match_texts(c.pattern, c.text), c.matches);
  }
}

TEST(Regex, IteratesNonOverlappingMatchesSteppingOverEmptyOnes) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<Span> spans;
  };
  // In "x*" over "xa", the empty match at 1 is not reported because it directly follows the match
  // [0, 1); the next empty match is at 2.
  const Case cases[] = {
      {"x*", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"x*", "xa", {{0, 1}, {2, 2}}},
      {"", "é", {{0, 0}, {2, 2}}},  // one character on, not one byte
      {"", "", {{0, 0}}},
      {"^a", "aa", {{0, 1}}},
      {"a|ab", "abab", {{0, 1}, {2, 3}}},  // leftmost-first, not longest
      {"b", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(match_spans(c.pattern, c.text), c.spans);
  }
}

TEST(Regex, ReportsTheEnginesErrorText) {
  struct Case {
    std::string pattern;
    const char* message;
  };
  const Case cases[] = {
      {"(a", "missing ): (a"},
      {"a**", "bad repetition operator: **"},
      {"(?<=a)b", "invalid perl operator: (?<"},
      {std::string(kMaxPatternBytes + 1, 'a'), "pattern is 65537 bytes, above the limit of 65536"},
  };
  // Only the first 20 characters go into the trace, so the 65537-byte case stays readable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 20));
    auto regex = Regex::compile(c.pattern);
    // ASSERT ends the test on an unexpected success, so message() is read only after a failed
    // compile.
    ASSERT_FALSE(regex.has_value());
    EXPECT_EQ(regex.message(), c.message);
  }
}

}  // namespace
}  // namespace kest::analysis
