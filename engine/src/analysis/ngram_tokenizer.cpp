/*
 * Cuts text into character n-grams or leading edge n-grams. split_by_token_chars first divides the
 * text into runs of characters matching any configured class, or keeps the whole text when no
 * class is given. char_boundaries then gives the character starts within each run, and grams are
 * cut at those starts. Each gram carries byte offsets into the full text and takes the next
 * position, starting from first_position(tokens). token_char_from_str and token_char_name convert
 * between the class names used in settings and TokenChar values.
 */
#include "analysis/ngram_tokenizer.h"

#include <algorithm>
#include <string>

#include "analysis/unicode.h"
#include "core/check.h"

namespace kest::analysis {

namespace {

bool is_ascii_punctuation(char32_t c) {
  // The four ASCII ranges of printable characters that are neither letters nor digits, so only
  // ASCII characters count as punctuation here.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// Byte offsets of the segment's character starts, plus its byte length at
// the end (m + 1 entries for m characters).
void char_boundaries(std::string_view text, std::vector<size_t>& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) out.push_back(i);
  out.push_back(text.size());
}

}  // namespace

std::optional<TokenChar> token_char_from_str(std::string_view name) {
  if (name == "letter") return TokenChar::Letter;
  if (name == "digit") return TokenChar::Digit;
  if (name == "whitespace") return TokenChar::Whitespace;
  if (name == "punctuation") return TokenChar::Punctuation;
  if (name == "symbol") return TokenChar::Symbol;
  return std::nullopt;
}

std::string_view token_char_name(TokenChar token_char) {
  switch (token_char) {
    case TokenChar::Letter: return "letter";
    case TokenChar::Digit: return "digit";
    case TokenChar::Whitespace: return "whitespace";
    case TokenChar::Punctuation: return "punctuation";
    case TokenChar::Symbol: return "symbol";
  }
  // Reached only for a value outside the enum's named members.
  return "symbol";
}

bool token_char_matches(TokenChar token_char, char32_t c) {
  switch (token_char) {
    case TokenChar::Letter: return is_alphabetic(c);
    case TokenChar::Digit: return c >= '0' && c <= '9';
    case TokenChar::Whitespace: return is_white_space(c);
    case TokenChar::Punctuation: return is_ascii_punctuation(c);
    case TokenChar::Symbol: {
      const CharProps props = char_props(c);
      // Symbol is the remainder: not alphanumeric, not white space and not ASCII punctuation, so
      // non-ASCII punctuation counts as a symbol.
      return (props & (kAlphanumeric | kWhiteSpace)) == 0 && !is_ascii_punctuation(c);
    }
  }
  return false;
}

std::vector<TextSegment> split_by_token_chars(std::string_view text,
                                              const std::vector<TokenChar>& classes) {
  std::vector<TextSegment> segments;
  if (classes.empty()) {
    // With no classes the whole text is one segment at offset 0; empty text gives no segment.
    if (!text.empty()) segments.push_back({text, 0});
    return segments;
  }
  size_t run_start = 0;
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8(text, i);
    const bool keep = std::any_of(classes.begin(), classes.end(), [&](TokenChar t) {
      return token_char_matches(t, d.code_point);
    });
    // A run starts at the first kept character and ends at the next unkept one; with {letter},
    // "ab-cd" gives "ab" at 0 and "cd" at 3.
    if (keep && !in_run) {
      run_start = i;
      in_run = true;
    } else if (!keep && in_run) {
      segments.push_back({text.substr(run_start, i - run_start), run_start});
      in_run = false;
    }
    i += d.length;
  }
  // Closes a run that reaches the end of the text.
  if (in_run) segments.push_back({text.substr(run_start), run_start});
  return segments;
}

NGramTokenizer::NGramTokenizer(std::vector<TokenChar> token_chars, uint64_t min_gram,
                               uint64_t max_gram)
    : token_chars_(std::move(token_chars)), min_gram_(min_gram), max_gram_(max_gram) {
  KEST_CHECK(min_gram_ >= 1);
}

void NGramTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  uint32_t position = first_position(tokens);
  std::vector<size_t> bounds;
  for (const TextSegment& segment : split_by_token_chars(text, token_chars_)) {
    char_boundaries(segment.text, bounds);
    const uint64_t m = bounds.size() - 1;
    // Segment "abc" at offset 4 with sizes 1 to 2 gives a, b, c, ab, bc, with offsets shifted by 4
    // and consecutive positions.
    for (uint64_t n = min_gram_; n <= max_gram_ && n <= m; ++n) {
      for (uint64_t i = 0; i + n <= m; ++i) {
        const size_t start = bounds[i];
        const size_t end = bounds[i + n];
        tokens.push_back(Token{std::string(segment.text.substr(start, end - start)),
                               segment.offset + start, segment.offset + end, position++});
      }
    }
  }
}

void EdgeNGramTokenizer::tokenize(std::string_view text, std::vector<Token>& tokens) const {
  uint32_t position = first_position(tokens);
  std::vector<size_t> bounds;
  for (const TextSegment& segment : split_by_token_chars(text, token_chars_)) {
    char_boundaries(segment.text, bounds);
    const uint64_t m = bounds.size() - 1;
    // Every prefix starts at the segment's offset; "abc" with 1 to 5 gives a, ab, abc, and a
    // segment shorter than min_gram gives nothing.
    const uint64_t longest = std::min(max_gram_, m);
    for (uint64_t n = min_gram_; n <= longest; ++n) {
      const size_t end = bounds[n];
      tokens.push_back(Token{std::string(segment.text.substr(0, end)), segment.offset,
                             segment.offset + end, position++});
    }
  }
}

}  // namespace kest::analysis
