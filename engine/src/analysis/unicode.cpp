/*
 * Gives the character-property lookups, UTF-8 encoding, lower-casing, trimming and counting
 * helpers. compute_props combines ICU's Word_Break value with flags for Extended_Pictographic,
 * Alphabetic, alphanumeric and White_Space. bmp_props_table precomputes those flags for all 65,536
 * BMP code points, so callers index an array and call compute_props only above 0xFFFF. to_lower
 * and lower_in_place handle ASCII directly and otherwise use ICU's root-locale case mapping.
 */
#include "analysis/unicode.h"

#include <array>
#include <climits>
#include <memory>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace kest::analysis {

namespace {

// Any Word_Break value not listed here, ICU's Other included, becomes WordBreak::Other.
WordBreak word_break_from_icu(int32_t value) {
  switch (value) {
    case U_WB_CR: return WordBreak::CR;
    case U_WB_LF: return WordBreak::LF;
    case U_WB_NEWLINE: return WordBreak::Newline;
    case U_WB_EXTEND: return WordBreak::Extend;
    case U_WB_ZWJ: return WordBreak::ZWJ;
    case U_WB_REGIONAL_INDICATOR: return WordBreak::RegionalIndicator;
    case U_WB_FORMAT: return WordBreak::Format;
    case U_WB_KATAKANA: return WordBreak::Katakana;
    case U_WB_HEBREW_LETTER: return WordBreak::HebrewLetter;
    case U_WB_ALETTER: return WordBreak::ALetter;
    case U_WB_SINGLE_QUOTE: return WordBreak::SingleQuote;
    case U_WB_DOUBLE_QUOTE: return WordBreak::DoubleQuote;
    case U_WB_MIDNUMLET: return WordBreak::MidNumLet;
    case U_WB_MIDLETTER: return WordBreak::MidLetter;
    case U_WB_MIDNUM: return WordBreak::MidNum;
    case U_WB_NUMERIC: return WordBreak::Numeric;
    case U_WB_EXTENDNUMLET: return WordBreak::ExtendNumLet;
    case U_WB_WSEGSPACE: return WordBreak::WSegSpace;
    default: return WordBreak::Other;
  }
}

bool is_ascii_only(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// The branch is chosen by the code point's magnitude. U+00E9 takes the two-byte branch: 0xC0 |
// (0xE9 >> 6) is 0xC3 and 0x80 | (0xE9 & 0x3F) is 0xA9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace detail {

CharProps compute_props(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  // The engine's Word_Break enum value is the base of the result, and the flags below are ORed
  // onto it.
  CharProps props =
      static_cast<CharProps>(word_break_from_icu(u_getIntPropertyValue(c, UCHAR_WORD_BREAK)));
  if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) props |= kExtendedPictographic;
  const bool alphabetic = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
  if (alphabetic) props |= kAlphabetic;
  const int8_t type = u_charType(c);
  // Alphanumeric means Alphabetic or a number of category Nd, Nl or No, so letter numbers and
  // other numbers count as well as decimal digits.
  if (alphabetic || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
      type == U_OTHER_NUMBER) {
    props |= kAlphanumeric;
  }
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) props |= kWhiteSpace;
  return props;
}

const CharProps* bmp_props_table() {
  // The table lives on the heap, so the lambda hands back a pointer rather than a 65,536-entry
  // array. It is built once, on the first call.
  static const std::unique_ptr<std::array<CharProps, 0x10000>> table = [] {
    auto t = std::make_unique<std::array<CharProps, 0x10000>>();
    for (char32_t c = 0; c < 0x10000; ++c) (*t)[c] = compute_props(c);
    return t;
  }();
  return table->data();
}

}  // namespace detail

std::string to_lower(std::string_view text) {
  std::string out;
  // ASCII text needs only A to Z mapped, so ICU is not called at all.
  if (is_ascii_only(text)) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // ICU takes 32-bit lengths; a single token beyond 2 GiB cannot come from
  // a field value the engine accepts, so it is left as it is.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::string(text);
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" selects the root locale: the language-neutral mapping, whatever the
  // process's default locale is.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  // When ICU fails, the input comes back unchanged rather than partly lower-cased.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Lower-cases ASCII bytes while scanning. At the first non-ASCII byte it passes the whole string
// to to_lower, where the prefix is already lower case, so the result equals to_lower of the
// original.
void lower_in_place(std::string& text) {
  bool ascii = true;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (!ascii) text = to_lower(text);
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar d = decode_utf8(text, begin);
    if (!is_white_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Walks back over at most three continuation bytes, the most one UTF-8 character has, and
    // never past begin.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    DecodedChar d = decode_utf8(text, start);
    // If the character decoded here does not end exactly at end, these bytes are not one whole
    // character, and trimming stops.
    if (start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  // Each decoded character counts once, so a two-byte character such as é adds 1.
  for (size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) ++count;
  return count;
}

}  // namespace kest::analysis
