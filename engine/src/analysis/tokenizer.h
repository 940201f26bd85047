#pragma once

// The tokenizer interface and the tokenizers without character classes of
// their own: keyword, letter, whitespace, standard (default word
// boundaries), pattern and path_hierarchy. The n-gram tokenizers live in
// ngram_tokenizer.h.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/regex.h"
#include "analysis/token.h"

namespace kest::analysis {

// Cuts text into tokens. Implementations are immutable once built and may be
// used from several threads at once.
class Tokenizer {
 public:
  Tokenizer() = default;
  virtual ~Tokenizer() = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Appends the tokens of `text` to `tokens`, with byte offsets into `text`.
  // The first appended token takes first_position(tokens), the following
  // ones count on by one. Never fails; appends nothing for the empty text.
  virtual void tokenize(std::string_view text, std::vector<Token>& tokens) const = 0;

  // Whether a text cut just after an ASCII space that an ASCII letter or
  // digit follows gives, piece after piece, the tokens of the whole text
  // (offsets and positions continued): no token spans such a cut and none
  // depends on text beyond it. Lets a long text be analysed in pieces.
  bool cuts_after_spaces() const { return cuts_after_spaces_; }

 protected:
  explicit Tokenizer(bool cuts_after_spaces) : cuts_after_spaces_(cuts_after_spaces) {}

 private:
  bool cuts_after_spaces_ = false;
};

// The whole text as one token.
class KeywordTokenizer final : public Tokenizer {
 public:
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;
};

// Maximal runs of Alphabetic characters.
class LetterTokenizer final : public Tokenizer {
 public:
  LetterTokenizer() : Tokenizer(true) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;
};

// Maximal runs of characters that are not White_Space.
class WhitespaceTokenizer final : public Tokenizer {
 public:
  WhitespaceTokenizer() : Tokenizer(true) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;
};

// The pieces between default word boundaries that hold at least one
// alphanumeric character, case kept.
class StandardTokenizer final : public Tokenizer {
 public:
  StandardTokenizer() : Tokenizer(true) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;
};

// The text between the matches of an expression (matches are separators);
// empty pieces give no token.
class PatternTokenizer final : public Tokenizer {
 public:
  explicit PatternTokenizer(Regex regex) : regex_(std::move(regex)) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;

 private:
  const Regex regex_;
};

// A path value beyond this many separators still yields its whole text, but
// prefixes only up to this depth: every prefix repeats the text before it,
// so the output would otherwise grow with the square of the input.
inline constexpr size_t kMaxPathHierarchyDepth = 64;

// The prefixes of a path up to each separator, then the whole text; every
// separator in a token's text is replaced by `replacement` when one is set.
class PathHierarchyTokenizer final : public Tokenizer {
 public:
  PathHierarchyTokenizer(char32_t separator, std::optional<char32_t> replacement)
      : separator_(separator), replacement_(replacement) {}
  void tokenize(std::string_view text, std::vector<Token>& tokens) const override;

 private:
  const char32_t separator_;
  const std::optional<char32_t> replacement_;
};

}  // namespace kest::analysis
