// The term automata on their own: the regular-expression syntax and its
// limits, the wildcard translation, and the Levenshtein automaton against a
// brute-force restricted Damerau-Levenshtein distance.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "query/multi_term/levenshtein_automaton.h"
#include "query/multi_term/regex_automaton.h"
#include "query/multi_term/regex_syntax.h"
#include "query/multi_term/wildcard.h"

namespace kest::query::multi_term {
namespace {

// The message is built only when the expectation fails, so error() is read only for a refused
// pattern.
RegexAutomaton build(std::string_view pattern) {
  auto a = RegexAutomaton::build(pattern);
  EXPECT_TRUE(a.has_value()) << pattern << ": " << a.error().display();
  return std::move(a).value();
}

// Gives "built" for an accepted pattern, which no refusal message starts with, so prefix checks
// fail when a pattern is wrongly accepted.
std::string error_of(std::string_view pattern) {
  auto a = RegexAutomaton::build(pattern);
  return a.has_value() ? std::string("built") : a.error().message();
}

// Matching covers the whole term: "ab" rejects "abc" and "xab". "^" and "$" at the ends change
// nothing, "a^b" matches nothing, "." takes a newline unless (?-s) is set, and a lone "}" is a
// literal.
TEST(RegexAutomaton, MatchesWholeTermsOnly) {
  struct Case {
    const char* pattern;
    std::vector<const char*> match;
    std::vector<const char*> no_match;
  };
  // In brackets, a leading "]" and a trailing "-" are literals, "&&" intersects classes and "--"
  // subtracts one from another.
  const Case cases[] = {
      {"ab", {"ab"}, {"abc", "xab", "a", ""}},
      {"ab.*", {"ab", "abc", "ab\nx"}, {"a", "xab"}},
      {"a|bc", {"a", "bc"}, {"abc", "b", ""}},
      {"(ab)+", {"ab", "abab"}, {"", "aba"}},
      {"a{2,3}", {"aa", "aaa"}, {"a", "aaaa"}},
      {"a{2,}", {"aa", "aaaaa"}, {"a"}},
      {"a{0}b", {"b"}, {"ab"}},
      {"x*?y??z+?", {"z", "xxyzz"}, {"y", "yy"}},
      {"[a-c]+", {"abc", "cab"}, {"abd", ""}},
      {"[^a-c]", {"d", "é", "\n"}, {"a", "dd"}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"[a-]", {"a", "-"}, {"b"}},
      {"[a-z&&[^aeiou]]+", {"xyz"}, {"xaz"}},
      {"[a-z--b]", {"a", "c"}, {"b"}},
      {"[[:digit:]x]+", {"1x2"}, {"a"}},
      {".", {"a", "é", "日", "😀", "\n"}, {"", "ab"}},
      {"(?-s).", {"a"}, {"\n"}},
      // Simple case folding, as Unicode classes fold: ß pairs with ẞ, not "ss".
      {"(?i)straße", {"STRAẞE", "Straße", "sTRAßE"}, {"STRASSE", "strase"}},
      {"(?i:a)b", {"Ab", "ab"}, {"aB"}},
      {"\\d+", {"0123", "٣"}, {"1a"}},
      {"\\w+", {"héllo_1", "日本"}, {"a-b"}},
      {"\\W", {"-", " "}, {"a"}},
      {"\\s", {" ", "\t", "\u00a0"}, {"a"}},
      {"\\p{Greek}+", {"αβγ"}, {"abc"}},
      {"\\pL\\p{Lu}", {"aB", "éÉ"}, {"ab"}},
      {"\\P{L}", {"1"}, {"a"}},
      {"\\x41\\u00e9\\x{1F600}", {"Aé😀"}, {"Ae"}},
      {"a\\.b\\\\", {"a.b\\"}, {"axb\\"}},
      {"\\n\\t", {"\n\t"}, {"nt"}},
      {"(?P<name>a)(?<other>b)(?:c)", {"abc"}, {"ab"}},
      {"^ab$", {"ab"}, {"xab"}},
      {"\\Aab\\z", {"ab"}, {"abx"}},
      {"a^b", {}, {"ab", "a^b"}},
      {"a$|b", {"a", "b"}, {"a$"}},
      {"[α-γ]x", {"βx"}, {"δx"}},
      {"", {""}, {"a"}},
      {"()", {""}, {"a"}},
      {"}", {"}"}, {""}},
  };
  for (const Case& c : cases) {
    const RegexAutomaton a = build(c.pattern);
    for (const char* t : c.match) EXPECT_TRUE(a.matches(t)) << c.pattern << " ~ " << t;
    for (const char* t : c.no_match) EXPECT_FALSE(a.matches(t)) << c.pattern << " !~ " << t;
  }
}

// Each refusal must carry the "invalid regexp: " prefix whatever the cause: broken groups, counts
// or ranges, a count of 1001, backreferences, \b, lookaround, the m and x flags, unknown classes
// or escapes, or a surrogate.
TEST(RegexAutomaton, RefusesWhatTheSyntaxDoesNotHave) {
  const char* patterns[] = {
      "(",     "a)",     "[a",      "*a",     "a{2",    "a{3,2}",  "a{1001}", "[z-a]",
      "\\",    "\\1",    "\\b",     "(?=a)",  "(?<!a)", "(?m)a",   "(?x)a",   "\\p{NoSuchClass}",
      "\\q",   "\\x{110000}", "\\uD800", "(?P<>a)", "\\p{",  "(?z)",
  };
  for (const char* p : patterns) {
    const std::string m = error_of(p);
    EXPECT_TRUE(m.starts_with("invalid regexp: ")) << p << " -> " << m;
  }
}

// kMaxNesting levels still build; one more is refused, whether the levels are parentheses or
// brackets, and so is a run of kMaxNesting + 1 repeat operators.
TEST(RegexAutomaton, NestingLimit) {
  const auto nested = [](size_t levels) {
    return std::string(levels, '(') + "a" + std::string(levels, ')');
  };
  EXPECT_TRUE(build(nested(kMaxNesting)).matches("a"));
  EXPECT_TRUE(error_of(nested(kMaxNesting + 1)).starts_with("invalid regexp: nesting deeper"));
  EXPECT_TRUE(error_of(std::string(kMaxNesting + 1, '[') + "a" + std::string(kMaxNesting + 1, ']'))
                  .starts_with("invalid regexp: nesting deeper"));
  EXPECT_TRUE(error_of("a" + std::string(kMaxNesting + 1, '*')).starts_with("invalid regexp: nesting"));
}

// After ".*a" and n arbitrary characters the automaton must remember which recent positions held
// an "a", so its states double with each added dot. Each pattern must either build or be refused
// as too complex, and return within the time bound.
TEST(RegexAutomaton, HostilePatternsEndQuickly) {
  const char* patterns[] = {
      ".*a.........................",  // 2^25 subsets
      "(a|aa)*b(.*c){20}.{20}",
      "((a{1,1000}){1,1000}){1,1000}",
      "\\w{500}",
      "(\\p{L}|\\p{N}){300}[^x]{300}",
  };
  for (const char* p : patterns) {
    const auto started = std::chrono::steady_clock::now();
    auto a = RegexAutomaton::build(p);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!a.has_value()) {
      EXPECT_EQ(a.error().message(), "regexp too complex") << p;
    }
    // Far above what the bounds allow, so only a runaway fails it.
    EXPECT_LT(took, std::chrono::seconds(20)) << p;
  }
  // The wildcard "*a" plus 25 "?" translates to ".*a" plus 25 ".", the same shape, and is refused
  // alike.
  EXPECT_EQ(error_of(".*a" + std::string(25, '.')), "regexp too complex");
  EXPECT_EQ(error_of(wildcard::wildcard_to_regex_unanchored("*a" + std::string(25, '?'))),
            "regexp too complex");
}

TEST(RegexAutomaton, RandomPatternsBuildOrFailCleanly) {
  // Pattern soup from the syntax's own characters: every pattern either
  // builds an automaton that reads any bytes, or fails with InvalidQuery.
  const std::vector<std::string> pieces = {
      "a", "b", "é", ".", "*", "+", "?", "{", "}", "{2}", "{1,3}", "{2,}", "(", ")", "(?:",
      "(?i)", "(?-s)", "(?P<n>", "|", "[", "]", "^", "-", "&&", "--", "~~", "[:alpha:]", "\\",
      "\\d", "\\w", "\\p{L}", "\\P{Greek}", "\\x{41}", "\\u00e9", "\\", "$", "\\z"};
  // A fixed seed replays the same 3000 patterns on every run.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) pattern += pieces[rng() % pieces.size()];
    auto a = RegexAutomaton::build(pattern);
    if (!a.has_value()) {
      EXPECT_EQ(a.error().kind(), ErrorKind::InvalidQuery) << pattern;
      continue;
    }
    // Results are discarded: each built automaton only has to run on empty, ASCII, multi-byte and
    // invalid UTF-8 input.
    for (const char* text : {"", "a", "ab", "é", "\xff\x80", "aé1_"}) (void)a->matches(text);
  }
}

// After "a" a match of "ab[0-9]" is still reachable, so the state is viable; after "ax" none is.
// "a^b" matches nothing, so its entry state is already not viable.
TEST(RegexAutomaton, DeadStateEndsBranches) {
  const RegexAutomaton a = build("ab[0-9]");
  RegexAutomaton::State s = a.step(a.entry_state(), 'a');
  EXPECT_TRUE(a.viable(s));
  EXPECT_FALSE(a.viable(a.step(s, 'x')));
  EXPECT_FALSE(a.viable(build("a^b").entry_state()));
}

// Translation turns "*" into ".*" and "?" into ".", escapes each regex metacharacter, keeps other
// characters as they are and adds no anchors.
TEST(Wildcard, Translation) {
  struct Case {
    const char* wildcard;
    const char* regex;
  };
  const Case cases[] = {
      {"a*b?", "a.*b."},
      {"a.b", "a\\.b"},
      {"\\", "\\\\"},
      {"$()+.[\\]^{|}", "\\$\\(\\)\\+\\.\\[\\\\\\]\\^\\{\\|\\}"},
      {"é?日*", "é.日.*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard::wildcard_to_regex_unanchored(c.wildcard), c.regex) << c.wildcard;
  }
  // "?" is one character of any byte length: "é" and "😀" fill it, while "ac" has none there and
  // "abbc" has two.
  const RegexAutomaton q = build(wildcard::wildcard_to_regex_unanchored("a?c"));
  EXPECT_TRUE(q.matches("aéc"));
  EXPECT_TRUE(q.matches("a😀c"));
  EXPECT_FALSE(q.matches("ac"));
  EXPECT_FALSE(q.matches("abbc"));
}

// ---- Levenshtein.

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six more: "é"
    // is C3 A9, so 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (size_t j = 1; j < n; ++j) c = (c << 6) | (static_cast<uint8_t>(s[i + j]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Optimal string alignment: edits, and swaps of adjacent characters, with no
// substring edited twice.
size_t osa_distance(const std::u32string& a, const std::u32string& b) {
  // d[i][j] is the distance from the first i characters of a to the first j of b. It is the
  // cheapest of a deletion, an insertion, a substitution (free on equal characters) or a swap.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped pair comes from two rows and columns back, plus one: "ab" to "ba" is d[0][0] + 1
      // = 1. Nothing may be edited between the pair, so "ca" to "abc" costs 3, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Feeds the term byte by byte, so the automaton must gather multi-byte characters itself, then
// asks whether the last state accepts.
bool lev_matches(const LevenshteinAutomaton& a, std::string_view text) {
  LevenshteinAutomaton::State s = a.entry_state();
  for (const char c : text) s = a.step(s, static_cast<uint8_t>(c));
  return a.accepts(s);
}

// At distance 1, "acb" and "bac" are each one swap from "abc". "ba", "cab" and "abcde" are two
// edits away, and "" is three.
TEST(LevenshteinAutomaton, Examples) {
  const LevenshteinAutomaton one("abc", 1);
  for (const char* t : {"abc", "acb", "ab", "abcd", "xbc", "bac"}) EXPECT_TRUE(lev_matches(one, t)) << t;
  for (const char* t : {"ba", "cab", "", "abcde"}) EXPECT_FALSE(lev_matches(one, t)) << t;
  const LevenshteinAutomaton zero("abc", 0);
  EXPECT_TRUE(lev_matches(zero, "abc"));
  EXPECT_FALSE(lev_matches(zero, "abd"));
  EXPECT_FALSE(lev_matches(zero, "ab"));
  // Characters, not bytes: é for e is one edit, though two bytes against one.
  const LevenshteinAutomaton accents("cafe", 1);
  EXPECT_TRUE(lev_matches(accents, "café"));
  EXPECT_FALSE(lev_matches(accents, "cafés"));
  // Distance 2 from "" takes any term of two characters or fewer: "日本" is two characters in six
  // bytes.
  const LevenshteinAutomaton empty("", 2);
  EXPECT_TRUE(lev_matches(empty, "日本"));
  EXPECT_FALSE(lev_matches(empty, "abc"));
  // A byte that cannot start or continue UTF-8 kills the state.
  EXPECT_FALSE(lev_matches(LevenshteinAutomaton("a", 2), "\xff"));
}

// Random queries at distances 0 to 2 must agree with osa_distance on every random term, both where
// it accepts and where it rejects.
TEST(LevenshteinAutomaton, EqualsBruteForceDistance) {
  // Small alphabets with a multi-byte character make edits collide often.
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "日"};
  std::mt19937 rng(7);
  const auto random_word = [&](size_t max_len) {
    std::string w;
    const size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string query = random_word(7);
    const std::u32string q = decode(query);
    for (uint32_t d = 0; d <= 2; ++d) {
      const LevenshteinAutomaton a(query, d);
      for (int k = 0; k < 60; ++k) {
        const std::string term = random_word(9);
        EXPECT_EQ(lev_matches(a, term), osa_distance(q, decode(term)) <= d)
            << "query " << query << " term " << term << " d " << d;
      }
    }
  }
}

TEST(LevenshteinAutomaton, TabledAndLaneStepsAgree) {
  // Short queries step through the table of reachable states, long ones
  // through the lanes; both must answer the brute-force distance, on terms
  // a few edits from the query (where the states differ most).
  const std::vector<std::string> alphabet = {"a", "b", "é", "日"};
  std::mt19937 rng(11);
  const auto random_word = [&](size_t len) {
    std::string w;
    for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  // Makes zero to three random edits that may undo or compound each other, so the expected answer
  // comes from osa_distance, not from the count of edits.
  const auto mutate = [&](std::u32string w) {
    const size_t edits = rng() % 4;
    for (size_t e = 0; e < edits; ++e) {
      const size_t at = w.empty() ? 0 : rng() % w.size();
      const char32_t c = decode(alphabet[rng() % alphabet.size()])[0];
      switch (rng() % 4) {
        case 0: w.insert(w.begin() + static_cast<long>(at), c); break;
        case 1: if (!w.empty()) w.erase(at, 1); break;
        case 2: if (!w.empty()) w[at] = c; break;
        default: if (at + 1 < w.size()) std::swap(w[at], w[at + 1]); break;
      }
    }
    return w;
  };
  // Writes one to three UTF-8 bytes per code point, which is enough for every character of the
  // alphabet.
  const auto encode = [](const std::u32string& w) {
    std::string out;
    for (const char32_t c : w) {
      if (c < 0x80) out += static_cast<char>(c);
      else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      else out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
  };
  for (const size_t length : {size_t{5}, kMaxFuzzyTableChars, kMaxFuzzyTableChars + 1, size_t{90}}) {
    for (int round = 0; round < 20; ++round) {
      const std::string query = random_word(length);
      const std::u32string q = decode(query);
      for (uint32_t d = 1; d <= 2; ++d) {
        const LevenshteinAutomaton a(query, d);
        // tabled() must switch exactly at kMaxFuzzyTableChars: true up to that length, false one
        // character past it.
        EXPECT_EQ(a.tabled(), length <= kMaxFuzzyTableChars) << length;
        for (int k = 0; k < 40; ++k) {
          const std::u32string term = mutate(q);
          EXPECT_EQ(lev_matches(a, encode(term)), osa_distance(q, term) <= d)
              << "query " << query << " term " << encode(term) << " d " << d;
        }
      }
    }
  }
}

TEST(LevenshteinAutomaton, LongQueriesStayCheap) {
  // The state does not grow with the text: a step is the same work for a
  // query of ten thousand characters.
  std::string query(10'000, 'x');
  // A single "y" makes swapping positions 4999 and 5000 a real edit; swapping two "x" would change
  // nothing.
  query[5'000] = 'y';
  const LevenshteinAutomaton a(query, 2);
  std::string term = query;
  std::swap(term[4'999], term[5'000]);
  term.erase(100, 1);
  // The swap and the deletion at 100 make two edits, within the limit; the next deletion makes
  // three.
  EXPECT_TRUE(lev_matches(a, term));
  term.erase(200, 1);
  EXPECT_FALSE(lev_matches(a, term));
}

}  // namespace
}  // namespace kest::query::multi_term
