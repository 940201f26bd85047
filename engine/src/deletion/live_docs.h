#pragma once

// The documents of one segment that a search may return, as a bit set in
// 64-bit words: document d is live when bit d % 64 of word d / 64 is set;
// bits at or above the document count are always clear. Built when a reader
// snapshot is made, immutable afterwards, and read by many search threads at
// once without locking.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "deletion/doc_bitmap.h"

namespace kest::deletion {

class LiveDocs {
 public:
  // deleted: the segment's deletion bitmap, if any. root_docs: for a segment
  // with nested documents, the words of its root-document set (documents at
  // level 0); std::nullopt for a segment without nested fields.
  // Returns std::nullopt when every document is live: no nested table and no
  // (or an empty) bitmap. Otherwise the words start as the root set (padded
  // with zero words or cut to ceil(doc_count / 64)) or as all ones, bits at or
  // above doc_count are cleared, and every deleted number below doc_count is
  // cleared; larger numbers (stale entries) are ignored.
  static std::optional<LiveDocs> build(uint32_t doc_count, const DocBitmap* deleted,
                                       std::optional<std::span<const uint64_t>> root_docs);

  std::span<const uint64_t> words() const noexcept { return words_; }
  uint32_t live_count() const noexcept { return live_count_; }
  bool is_live(DocId doc) const noexcept {
    const size_t word = doc / 64;
    return word < words_.size() && ((words_[word] >> (doc % 64)) & 1) != 0;
  }

  // Calls visit(doc) for every live document in ascending order. Empty words
  // are passed in one step, so sparse live sets do not cost a test per
  // document.
  template <typename F>
  void for_each_live(F&& visit) const {
    for (size_t i = 0; i < words_.size(); ++i) {
      uint64_t word = words_[i];
      while (word != 0) {
        visit(static_cast<DocId>(i * 64 + static_cast<size_t>(std::countr_zero(word))));
        word &= word - 1;
      }
    }
  }

 private:
  LiveDocs(std::vector<uint64_t> words, uint32_t live_count)
      : words_(std::move(words)), live_count_(live_count) {}

  std::vector<uint64_t> words_;
  uint32_t live_count_ = 0;
};

}  // namespace kest::deletion
