#pragma once

// Regular expressions for the pattern tokenizer and the pattern_replace
// character filter, compiled by RE2.
//
// The engine documents Unicode-aware patterns: \w, \d and \s (and their
// negations) are the Unicode word, decimal-digit and White_Space classes.
// RE2 reads them as ASCII classes, so they are rewritten into explicit
// Unicode ranges before compiling, inside and outside bracket classes. Other
// differences from the documented syntax are RE2's own and are kept: \b and
// \B are ASCII word boundaries, \Q...\E quotes literally, \u escapes,
// look-around, back-references and class set operations (&&, --, ~~) are
// refused with RE2's error text, and \p{...} knows general categories and
// scripts but not binary properties such as Alphabetic.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/settings_result.h"

namespace re2 {
class RE2;
}

namespace kest::analysis {

// Patterns longer than this are refused before RE2 sees them; RE2 bounds the
// compiled program's memory on its own.
inline constexpr size_t kMaxPatternBytes = 64 * 1024;

// An immutable compiled expression; copies share it, and it may be used from
// several threads at once (RE2 matching is thread-safe).
class Regex {
 public:
  // Compiles `pattern` with default settings (Unicode, no flags). On failure
  // the error's message is the engine's description, for the caller to
  // place in its own message.
  static SettingsResult<Regex> compile(std::string_view pattern);

  const re2::RE2& re2() const { return *re_; }

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// Leftmost-first, non-overlapping matches in text order. After an empty
// match the search moves on by one character, and an empty match right where
// the previous match ended is not reported.
class MatchIterator {
 public:
  MatchIterator(const Regex& regex, std::string_view text) : regex_(regex), text_(text) {}
  // Sets [*start, *end) to the next match and returns true, or returns false
  // when there is none.
  bool next(size_t* start, size_t* end);

 private:
  const Regex& regex_;
  std::string_view text_;
  size_t search_from_ = 0;
  size_t last_end_ = 0;
  bool any_match_ = false;
  bool done_ = false;
};

// The RE2 form of a pattern in the documented syntax (exposed for tests).
std::string test_translate_pattern(std::string_view pattern);

}  // namespace kest::analysis
