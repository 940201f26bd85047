#pragma once

// Folding of accented Latin letters to their ASCII base letters.

#include <string>
#include <string_view>
#include <vector>

#include "analysis/filter.h"

namespace kest::analysis {

// `text` with the Latin-1 Supplement and Latin Extended-A letters (and a few
// of Latin Extended-B) replaced by ASCII letters and the fullwidth Latin
// letters by their ASCII forms; every other character is kept.
std::string ascii_fold(std::string_view text);

// Replaces each token's text by its folded text, or with preserve_original
// keeps every token and appends a folded copy of each one that changes.
class AsciiFoldingFilter final : public TokenFilter {
 public:
  // Folding in place treats each token on its own; keeping the originals
  // appends the folded copies after the whole list.
  explicit AsciiFoldingFilter(bool preserve_original)
      : TokenFilter(!preserve_original), preserve_original_(preserve_original) {}
  void apply(std::vector<Token>& tokens) const override;

 private:
  const bool preserve_original_;
};

}  // namespace kest::analysis
