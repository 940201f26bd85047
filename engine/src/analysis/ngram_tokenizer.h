#pragma once

// The n-gram and edge n-gram tokenizers and the character classes that
// decide which characters they keep.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/tokenizer.h"

namespace kest::analysis {

// Character classes an n-gram tokenizer keeps.
enum class TokenChar : uint8_t {
  Letter,       // Alphabetic
  Digit,        // ASCII 0 to 9 only
  Whitespace,   // White_Space
  Punctuation,  // the 32 ASCII punctuation characters
  Symbol,       // neither alphanumeric, nor White_Space, nor ASCII punctuation
};

// The class whose lower-case name ("letter", "digit", "whitespace",
// "punctuation", "symbol") equals `name` exactly, or nothing.
std::optional<TokenChar> token_char_from_str(std::string_view name);
std::string_view token_char_name(TokenChar token_char);

// Whether `code_point` belongs to `token_char`.
bool token_char_matches(TokenChar token_char, char32_t code_point);

struct TextSegment {
  std::string_view text;
  size_t offset;  // byte offset of the segment in the text it was cut from

  bool operator==(const TextSegment&) const = default;
};

// The pieces an n-gram tokenizer works on: the whole text when `classes` is
// empty (nothing for the empty text), else the maximal runs of characters
// that belong to at least one listed class.
std::vector<TextSegment> split_by_token_chars(std::string_view text,
                                              const std::vector<TokenChar>& classes);

// Every gram of min_gram to max_gram characters of each segment, by segment,
// then gram length, then start. REQUIRES: min_gram >= 1 (settings refuse 0).
class NGramTokenizer final : public Tokenizer {
 public:
  NGramTokenizer(std::vector<TokenChar> token_chars, uint64_t min_gram, uint64_t max_gram);
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;

 private:
  const std::vector<TokenChar> token_chars_;
  const uint64_t min_gram_;
  const uint64_t max_gram_;
};

// The prefixes of min_gram up to max_gram characters of each segment,
// shortest first; min_gram 0 gives an empty first token.
class EdgeNGramTokenizer final : public Tokenizer {
 public:
  EdgeNGramTokenizer(std::vector<TokenChar> token_chars, uint64_t min_gram, uint64_t max_gram)
      : token_chars_(std::move(token_chars)), min_gram_(min_gram), max_gram_(max_gram) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;

 private:
  const std::vector<TokenChar> token_chars_;
  const uint64_t min_gram_;
  const uint64_t max_gram_;
};

}  // namespace kest::analysis
