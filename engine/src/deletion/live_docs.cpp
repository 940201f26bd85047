/*
 * Builds one segment's live-document words from an optional root-document set and an optional
 * deletion bitmap, then counts the set bits once so live_count needs no further pass; with neither
 * input it returns nullopt, which callers take as every document live.
 */
#include "deletion/live_docs.h"

#include <algorithm>

namespace kest::deletion {

std::optional<LiveDocs> LiveDocs::build(uint32_t doc_count, const DocBitmap* deleted,
                                        std::optional<std::span<const uint64_t>> root_docs) {
  const bool has_deletions = deleted != nullptr && !deleted->empty();
  if (!root_docs && !has_deletions) return std::nullopt;

  const size_t word_count = (size_t{doc_count} + 63) / 64;
  std::vector<uint64_t> words(word_count, ~uint64_t{0});
  if (root_docs) {
    std::fill(words.begin(), words.end(), 0);
    std::copy_n(root_docs->begin(), std::min(word_count, root_docs->size()), words.begin());
  }
  // Clears the padding bits of the last word. Example: doc_count 70 gives two words; 70 % 64 = 6
  // keeps bits 0 to 5 of word 1, removing the ones that the all-ones start or longer root words
  // left there.
  if (doc_count % 64 != 0) words.back() &= (uint64_t{1} << (doc_count % 64)) - 1;
  if (has_deletions) {
    deleted->for_each_until([&](uint32_t doc) {
      if (doc >= doc_count) return false;  // ascending: nothing further is below doc_count
      words[doc / 64] &= ~(uint64_t{1} << (doc % 64));
      return true;
    });
  }
  uint32_t live = 0;
  for (uint64_t w : words) live += static_cast<uint32_t>(std::popcount(w));
  return LiveDocs(std::move(words), live);
}

}  // namespace kest::deletion
