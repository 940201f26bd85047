#pragma once

// UTF-8 walking and the character properties that the tokenizers test, read
// once per character from a table instead of one ICU call per property.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest::analysis {

// A decoded character and the number of bytes it took.
struct DecodedChar {
  char32_t code_point;
  uint32_t length;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at `pos`. REQUIRES: pos < text.size(). Ill-formed
// bytes (which valid callers never pass, but input must not crash us) decode
// as U+FFFD of length 1, so every walk advances and stays inside the text.
inline DecodedChar decode_utf8(std::string_view text, size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  const size_t rest = text.size() - pos;
  auto cont = [&](size_t i) {
    return i < rest && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) { return static_cast<char32_t>(text[pos + i] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) |
                    bits(3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kReplacementChar, 1};
}

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(char32_t code_point, std::string& out);

// The Word_Break property values of the default word boundaries (the
// obsolete emoji values have no characters since Unicode 11 and read as Other).
enum class WordBreak : uint8_t {
  Other,
  CR,
  LF,
  Newline,
  Extend,
  ZWJ,
  RegionalIndicator,
  Format,
  Katakana,
  HebrewLetter,
  ALetter,
  SingleQuote,
  DoubleQuote,
  MidNumLet,
  MidLetter,
  MidNum,
  Numeric,
  ExtendNumLet,
  WSegSpace,
};

// Per-character property bits, packed with the Word_Break value in the low
// five bits.
using CharProps = uint16_t;
inline constexpr CharProps kWordBreakMask = 0x1F;
inline constexpr CharProps kExtendedPictographic = 1u << 5;
inline constexpr CharProps kAlphabetic = 1u << 6;
// Alphabetic, or general category Nd, Nl or No.
inline constexpr CharProps kAlphanumeric = 1u << 7;
inline constexpr CharProps kWhiteSpace = 1u << 8;

namespace detail {
// The properties of every BMP character, built on first use (65,536 ICU
// look-ups, a few milliseconds once per process).
const CharProps* bmp_props_table();
CharProps compute_props(char32_t code_point);
}  // namespace detail

inline CharProps char_props(char32_t code_point) {
  if (code_point < 0x10000) return detail::bmp_props_table()[code_point];
  return detail::compute_props(code_point);
}

inline WordBreak word_break_of(CharProps props) {
  return static_cast<WordBreak>(props & kWordBreakMask);
}

inline bool is_alphabetic(char32_t c) { return (char_props(c) & kAlphabetic) != 0; }
inline bool is_alphanumeric(char32_t c) { return (char_props(c) & kAlphanumeric) != 0; }
inline bool is_white_space(char32_t c) { return (char_props(c) & kWhiteSpace) != 0; }

// The full Unicode lower-case mapping, locale-independent, with the
// final-sigma rule (one character may become several).
std::string to_lower(std::string_view text);
// Same, in place; all-ASCII text is lowered without leaving the string.
void lower_in_place(std::string& text);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Number of characters (scalar values) in `text`.
size_t char_count(std::string_view text);

}  // namespace kest::analysis
