#include "analysis/word_break.h"

#include <cstdint>

#include "analysis/unicode.h"

// The scan walks one segment from a known boundary. Every rule looks at the
// two characters around a candidate boundary after the "ignore Extend, Format
// and ZWJ" rewrite (effective characters), at most one effective character
// before them (WB7, WB7c, WB11) and one after (WB6, WB7b, WB12); the emoji
// rules WB3c and WB3d look at the raw neighbour instead. Because a segment
// start is a boundary, no rule needs context from before it: the lookbehind
// triples and regional-indicator pairs that would cross it are exactly the
// ones whose break put the boundary there. The scan ends at the first
// position no rule joins, or at the end of the text.

namespace kest::analysis {

namespace {

using WB = WordBreak;

constexpr bool ah_letter(WB w) { return w == WB::ALetter || w == WB::HebrewLetter; }
constexpr bool mid_letter_q(WB w) {
  return w == WB::MidLetter || w == WB::MidNumLet || w == WB::SingleQuote;
}
constexpr bool mid_num_q(WB w) {
  return w == WB::MidNum || w == WB::MidNumLet || w == WB::SingleQuote;
}
constexpr bool ignorable(WB w) { return w == WB::Extend || w == WB::Format || w == WB::ZWJ; }
constexpr bool newline(WB w) { return w == WB::CR || w == WB::LF || w == WB::Newline; }

inline bool ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

inline CharProps props_at(std::string_view text, size_t pos, const CharProps* bmp,
                          uint32_t* length) {
  DecodedChar d = decode_utf8(text, pos);
  *length = d.length;
  return d.code_point < 0x10000 ? bmp[d.code_point] : detail::compute_props(d.code_point);
}

// The first effective character at or after `pos`; Other (which no lookahead
// rule accepts) at the end of the text.
WB next_effective(std::string_view text, size_t pos, const CharProps* bmp) {
  while (pos < text.size()) {
    uint32_t length;
    WB w = word_break_of(props_at(text, pos, bmp, &length));
    if (!ignorable(w)) return w;
    pos += length;
  }
  return WB::Other;
}

// Whether the rules WB5 to WB16 join effective characters `prev` and `cur`;
// `before_prev` is the effective character before `prev` and `ri_run` the
// number of regional indicators ending at `prev`.
bool joins(WB before_prev, WB prev, WB cur, uint32_t ri_run, std::string_view text,
           size_t after_cur, const CharProps* bmp) {
  if (ah_letter(prev)) {
    if (ah_letter(cur) || cur == WB::Numeric || cur == WB::ExtendNumLet) return true;  // 5, 9, 13a
    if (mid_letter_q(cur) && ah_letter(next_effective(text, after_cur, bmp))) return true;  // 6
    if (prev == WB::HebrewLetter) {
      if (cur == WB::SingleQuote) return true;  // 7a
      if (cur == WB::DoubleQuote && next_effective(text, after_cur, bmp) == WB::HebrewLetter) {
        return true;  // 7b
      }
    }
    return false;
  }
  if (prev == WB::Numeric) {
    if (cur == WB::Numeric || ah_letter(cur) || cur == WB::ExtendNumLet) return true;  // 8, 10, 13a
    return mid_num_q(cur) && next_effective(text, after_cur, bmp) == WB::Numeric;     // 12
  }
  if (ah_letter(cur) && ah_letter(before_prev) && mid_letter_q(prev)) return true;  // 7
  if (cur == WB::HebrewLetter && before_prev == WB::HebrewLetter && prev == WB::DoubleQuote) {
    return true;  // 7c
  }
  if (cur == WB::Numeric && before_prev == WB::Numeric && mid_num_q(prev)) return true;  // 11
  if (prev == WB::Katakana) return cur == WB::Katakana || cur == WB::ExtendNumLet;  // 13, 13a
  if (prev == WB::ExtendNumLet) {
    return ah_letter(cur) || cur == WB::Numeric || cur == WB::Katakana ||
           cur == WB::ExtendNumLet;  // 13a, 13b
  }
  if (prev == WB::RegionalIndicator && cur == WB::RegionalIndicator) {
    return ri_run % 2 == 1;  // 15, 16
  }
  return false;
}

template <bool kAsciiFastPath>
WordSegment scan_segment(std::string_view text, size_t start) {
  const CharProps* bmp = detail::bmp_props_table();
  const size_t n = text.size();
  if constexpr (kAsciiFastPath) {
    // Spaces and punctuation between words, most segments of prose: an
    // ASCII character that is not a letter or digit starts a segment of
    // its own when an ASCII character follows, since every rule that would
    // join it looks at a letter, digit or ExtendNumLet before it (none: the
    // segment starts here), an ignorable or pictographic character after it
    // (never ASCII) or, for CR LF and runs of spaces, a character of its
    // own class: a run of ASCII spaces is a segment on its own too.
    const auto b = static_cast<unsigned char>(text[start]);
    if (b < 0x80 && !ascii_alnum(b)) {
      const WB w = word_break_of(bmp[b]);
      size_t end = start + 1;
      // A run of spaces is one segment (WB3d).
      if (w == WB::WSegSpace) {
        while (end < n && text[end] == text[start]) ++end;
      }
      if (w != WB::ExtendNumLet && w != WB::CR &&
          (end == n || static_cast<unsigned char>(text[end]) < 0x80)) {
        return {end, (bmp[b] & kAlphanumeric) != 0};
      }
    }
  }
  uint32_t length;
  const CharProps first = props_at(text, start, bmp, &length);
  size_t i = start + length;
  bool alphanumeric = (first & kAlphanumeric) != 0;
  const WB w0 = word_break_of(first);
  if (w0 == WB::CR) {  // WB3, WB3a
    if (i < n && text[i] == '\n') ++i;
    return {i, alphanumeric};
  }
  if (w0 == WB::LF || w0 == WB::Newline) return {i, alphanumeric};  // WB3a

  WB prev = w0;              // effective previous character
  WB before_prev = WB::Other;
  WB raw_prev = w0;          // the character immediately before, for WB3c and WB3d
  uint32_t ri_run = w0 == WB::RegionalIndicator ? 1 : 0;

  while (i < n) {
    if constexpr (kAsciiFastPath) {
      // ASCII letters and digits are ALetter and Numeric, never pictographic
      // or ignorable; after a letter, digit or ExtendNumLet, WB5, WB8, WB9,
      // WB10 and WB13b join all of them, whatever came before.
      const auto b = static_cast<unsigned char>(text[i]);
      if (ascii_alnum(b) && (ah_letter(prev) || prev == WB::Numeric || prev == WB::ExtendNumLet)) {
        size_t j = i + 1;
        while (j < n && ascii_alnum(static_cast<unsigned char>(text[j]))) ++j;
        auto cls = [&](size_t k) {
          return word_break_of(bmp[static_cast<unsigned char>(text[k])]);
        };
        before_prev = j - i >= 2 ? cls(j - 2) : prev;
        prev = cls(j - 1);
        raw_prev = prev;
        ri_run = 0;
        alphanumeric = true;
        i = j;
        continue;
      }
    }
    const CharProps props = props_at(text, i, bmp, &length);
    const WB cur = word_break_of(props);
    if (newline(cur)) break;  // WB3b
    const bool emoji_join = (raw_prev == WB::ZWJ && (props & kExtendedPictographic)) ||  // WB3c
                            (raw_prev == WB::WSegSpace && cur == WB::WSegSpace);        // WB3d
    if (!emoji_join) {
      if (ignorable(cur)) {  // WB4: the character joins and stays invisible to later rules
        raw_prev = cur;
        alphanumeric |= (props & kAlphanumeric) != 0;
        i += length;
        continue;
      }
      if (!joins(before_prev, prev, cur, ri_run, text, i + length, bmp)) break;  // WB999
    }
    alphanumeric |= (props & kAlphanumeric) != 0;
    before_prev = prev;
    prev = cur;
    raw_prev = cur;
    ri_run = cur == WB::RegionalIndicator ? ri_run + 1 : 0;
    i += length;
  }
  return {i, alphanumeric};
}

}  // namespace

WordSegment next_word_segment(std::string_view text, size_t start) {
  return scan_segment<true>(text, start);
}

WordSegment test_next_word_segment_rules_only(std::string_view text, size_t start) {
  return scan_segment<false>(text, start);
}

}  // namespace kest::analysis
