/*
 * Rewrites the documented pattern syntax into RE2 syntax, compiles it, and walks its matches.
 * translate scans the pattern once and tracks whether it is inside a bracket class. It replaces
 * each shorthand escape with a range list that class_body derives from an ICU set, and
 * shorthand_body caches all six lists. Regex::compile bounds the size, translates and compiles.
 * MatchIterator then calls RE2 again and again from a moving search position.
 */
#include "analysis/regex.h"

#include <cstdio>

#include <re2/re2.h>
#include <unicode/uniset.h>

#include "analysis/unicode.h"

namespace kest::analysis {

namespace {

// The ranges of an ICU set as the body of an RE2 bracket class (without the
// brackets). Surrogates cannot occur in UTF-8 text and are left out.
std::string class_body(const char* icu_pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(icu_pattern, -1, US_INV), status);
  KEST_CHECK(U_SUCCESS(status));
  if (complement) set.complement();
  // Complementing a set brings the surrogate block in, so removing it after the complement keeps
  // \W, \D and \S free of it too.
  set.remove(0xD800, 0xDFFF);
  std::string out;
  // The longest piece is two six-digit escapes joined by a hyphen, 21 bytes plus the terminator,
  // so 32 bytes always fits.
  char buf[32];
  for (int32_t r = 0; r < set.getRangeCount(); ++r) {
    const auto lo = static_cast<unsigned>(set.getRangeStart(r));
    const auto hi = static_cast<unsigned>(set.getRangeEnd(r));
    // A one-point range becomes a single escape; a range such as 0x30 to 0x39 becomes
    // \x{30}-\x{39}.
    if (lo == hi) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", lo);
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", lo, hi);
    }
    out += buf;
  }
  return out;
}

// Unicode's word class: Alphabetic, marks, decimal digits, connector
// punctuation and the join controls.
constexpr const char* kWordSet = "[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]";
constexpr const char* kDigitSet = "[:Nd:]";
constexpr const char* kSpaceSet = "[:White_Space:]";

// Class bodies for \w \W \d \D \s \S, built once.
const std::string& shorthand_body(char escape) {
  // Function-local statics are built on the first call, and C++ runs each initialisation once even
  // with concurrent callers, so each ICU set is parsed only once per process.
  static const std::string word = class_body(kWordSet, false);
  static const std::string not_word = class_body(kWordSet, true);
  static const std::string digit = class_body(kDigitSet, false);
  static const std::string not_digit = class_body(kDigitSet, true);
  static const std::string space = class_body(kSpaceSet, false);
  static const std::string not_space = class_body(kSpaceSet, true);
  switch (escape) {
    case 'w': return word;
    case 'W': return not_word;
    case 'd': return digit;
    case 'D': return not_digit;
    case 's': return space;
    // Only 'S' reaches here, because translate calls this only after is_shorthand accepts the
    // letter.
    default: return not_space;
  }
}

bool is_shorthand(char c) {
  return c == 'w' || c == 'W' || c == 'd' || c == 'D' || c == 's' || c == 'S';
}

std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    // A lone backslash at the very end fails this test and is copied below as an ordinary
    // character.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (is_shorthand(e)) {
        // Inside a class the range list joins the surrounding class, so [\d_] keeps one pair of
        // brackets. Outside a class the list gets brackets of its own.
        if (in_class) {
          out += shorthand_body(e);
        } else {
          out += '[';
          out += shorthand_body(e);
          out += ']';
        }
        i += 2;
        continue;
      }
      if (e == 'Q' && !in_class) {  // literal text up to \E is copied untouched
        // Without a closing \E the rest of the pattern is quoted. Copying the quoted text verbatim
        // keeps a \w inside it literal.
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      // Any other escape, including \[ and \], is copied as a pair, so an escaped bracket never
      // changes in_class.
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a leading ] is a literal
      continue;
    }
    // A POSIX class name is copied whole, so its closing :] does not end the bracket class.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
      size_t end = p.find(":]", i + 2);
      size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

SettingsResult<Regex> Regex::compile(std::string_view pattern) {
  // The limit applies to the untranslated pattern. Translation can make it much longer, since each
  // shorthand expands to a long range list.
  if (pattern.size() > kMaxPatternBytes) {
    return SettingsError{"pattern is " + std::to_string(pattern.size()) +
                         " bytes, above the limit of " + std::to_string(kMaxPatternBytes)};
  }
  RE2::Options options;
  options.set_log_errors(false);  // the engine writes nothing to stderr
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const RE2>(translate(pattern), options);
  if (!re->ok()) return SettingsError{re->error()};
  return Regex(std::move(re));
}

bool MatchIterator::next(size_t* start, size_t* end) {
  const RE2& re = regex_.re2();
  const re2::StringPiece text(text_.data(), text_.size());
  // search_from_ may equal the text size, so an empty match at the very end can still be found.
  while (!done_ && search_from_ <= text_.size()) {
    re2::StringPiece m;
    if (!re.Match(text, search_from_, text_.size(), RE2::UNANCHORED, &m, 1)) {
      done_ = true;
      return false;
    }
    // The match offset comes from the pointer RE2 returns into the same buffer.
    const auto s = static_cast<size_t>(m.data() - text_.data());
    const size_t e = s + m.size();
    // For a* on "ab": the first match is [0,1), and the empty match at 1 is skipped here. The
    // search moves to 2 and finds [2,2), which is reported, and then iteration ends.
    if (s == e && any_match_ && s == last_end_) {
      // An empty match where the previous one ended: step one character on.
      if (s >= text_.size()) {
        done_ = true;
        return false;
      }
      search_from_ = s + decode_utf8(text_, s).length;
      continue;
    }
    any_match_ = true;
    last_end_ = e;
    // After an empty match the next search starts one whole UTF-8 character later. It never splits
    // a multi-byte character and cannot find the same empty match twice.
    if (s == e) {
      if (e >= text_.size()) {
        done_ = true;
      } else {
        search_from_ = e + decode_utf8(text_, e).length;
      }
    } else {
      search_from_ = e;
    }
    *start = s;
    *end = e;
    return true;
  }
  return false;
}

std::string test_translate_pattern(std::string_view pattern) { return translate(pattern); }

}  // namespace kest::analysis
