#pragma once

// Snowball stemming through libstemmer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/filter.h"

namespace kest::analysis {

// The Snowball languages the stemmer filter offers, in alphabetical order.
enum class StemmerLanguage : uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Turkish,
};

inline constexpr size_t kStemmerLanguageCount = 17;

// The language named exactly `name` (lower case, as "english"), or nothing.
std::optional<StemmerLanguage> stemmer_language_from_name(std::string_view name);
std::string_view stemmer_language_name(StemmerLanguage language);

// The Snowball stem of `word` (UTF-8, taken as it is: no case change).
// Thread-safe: libstemmer's objects keep per-call state, so each thread
// stems with its own, made on first use and freed when the thread ends.
std::string stem(StemmerLanguage language, std::string_view word);

// Replaces every token's text by its stem.
class StemmerFilter final : public TokenFilter {
 public:
  explicit StemmerFilter(StemmerLanguage language) : TokenFilter(true), language_(language) {}
  void apply(std::vector<Token>& tokens) const override;

 private:
  const StemmerLanguage language_;
};

}  // namespace kest::analysis
