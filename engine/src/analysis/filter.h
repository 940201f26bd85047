#pragma once

// The token filter interface and the filters that only rearrange or rewrite
// token texts: lowercase, stop, shingle, synonym, ngram and edge_ngram.
// ASCII folding and stemming have their own files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/string_map.h"
#include "analysis/token.h"

namespace kest::analysis {

// Rewrites a token list in place. Implementations are immutable once built
// and may be used from several threads at once. New tokens copy the offsets
// and position of the token they come from (shingles span theirs).
class TokenFilter {
 public:
  TokenFilter() = default;
  virtual ~TokenFilter() = default;
  TokenFilter(const TokenFilter&) = delete;
  TokenFilter& operator=(const TokenFilter&) = delete;

  // Never fails.
  virtual void apply(std::vector<Token>& tokens) const = 0;

  // Whether the filter replaces each token, on its own, by zero or more
  // tokens in its place: applied to consecutive pieces of a list, it gives
  // the pieces of what it gives for the whole list.
  bool per_token() const { return per_token_; }

 protected:
  explicit TokenFilter(bool per_token) : per_token_(per_token) {}

 private:
  bool per_token_ = false;
};

// The full Unicode lower-case mapping of every token's text.
class LowercaseFilter final : public TokenFilter {
 public:
  LowercaseFilter() : TokenFilter(true) {}
  void apply(std::vector<Token>& tokens) const override;
};

// The English stop words (33 lower-case entries), the default word set of
// the built-in "stop" analyzer and filter.
const std::vector<std::string>& english_stop_words();

// Removes tokens whose text is in the set (byte comparison); the others
// keep their positions, so gaps remain.
class StopFilter final : public TokenFilter {
 public:
  explicit StopFilter(const std::vector<std::string>& words);
  void apply(std::vector<Token>& tokens) const override;

 private:
  StringSet words_;
};

// Shingle sizes above this are refused by the settings: each token yields
// one shingle per size, each as long as the size, so the output grows with
// the square of the size.
inline constexpr uint64_t kMaxShingleSize = 8;

// Word n-grams of neighbouring tokens in list order, joined by one blank,
// spanning from the smallest start to the largest end offset of the tokens
// joined. REQUIRES: min_size >= 1 (the settings refuse 0).
class ShingleFilter final : public TokenFilter {
 public:
  ShingleFilter(uint64_t min_size, uint64_t max_size, bool output_unigrams);
  void apply(std::vector<Token>& tokens) const override;

 private:
  const std::string separator_ = " ";
  const uint64_t min_size_;
  const uint64_t max_size_;
  const bool output_unigrams_;
};

// An equivalence rule of n terms gives every term n - 1 synonyms, so a few
// long rules can ask for a huge map, and each synonym becomes one more token
// wherever its term occurs. Rules beyond these limits are refused by the
// settings.
inline constexpr size_t kMaxSynonymEntries = 1'000'000;
inline constexpr size_t kMaxSynonymsPerTerm = 1024;

// Appends, after the last token, one token per synonym of every token whose
// text is a key of the map (one level: new tokens are not looked up again).
class SynonymFilter final : public TokenFilter {
 public:
  // Parses rules "a, b, c" (equivalents) and "a, b => c, d" (explicit);
  // terms are trimmed and lower-cased, "#" starts a comment rule. Parsing
  // stops at the first rule that would pass a limit above; over_limit()
  // then names what was passed.
  SynonymFilter(const std::vector<std::string>& rules, bool expand);
  void apply(std::vector<Token>& tokens) const override;

  // Empty when the rules stayed within the limits, else the reason (the
  // filter must not be used then).
  const std::string& over_limit() const { return over_limit_; }

  // The synonyms of `term`, or nullptr (for tests).
  const std::vector<std::string>* synonyms_of(std::string_view term) const;

 private:
  // Appends `added` to the list of `term`, or records the limit it passes.
  bool append(const std::string& term, const std::vector<std::string>& added);

  StringMap<std::vector<std::string>> synonyms_;
  size_t entries_ = 0;
  std::string over_limit_;
};

// Every gram of min_gram to max_gram characters of each token, replacing
// the token. REQUIRES: min_gram >= 1 (the settings refuse 0).
class NGramTokenFilter final : public TokenFilter {
 public:
  NGramTokenFilter(uint64_t min_gram, uint64_t max_gram);
  void apply(std::vector<Token>& tokens) const override;

 private:
  const uint64_t min_gram_;
  const uint64_t max_gram_;
};

// The prefixes of min_gram up to max_gram characters of each token,
// replacing it; with preserve_original the token itself follows unless a
// prefix already equalled it.
class EdgeNGramTokenFilter final : public TokenFilter {
 public:
  EdgeNGramTokenFilter(uint64_t min_gram, uint64_t max_gram, bool preserve_original)
      : min_gram_(min_gram), max_gram_(max_gram), preserve_original_(preserve_original) {}
  void apply(std::vector<Token>& tokens) const override;

 private:
  const uint64_t min_gram_;
  const uint64_t max_gram_;
  const bool preserve_original_;
};

}  // namespace kest::analysis
