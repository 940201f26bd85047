/*
 * Walks the union of its sub-scorers through a bitset window. fill_from clears the window and has
 * each sub-scorer below the window's end mark its documents. advance_to_next_set_bit hands out the
 * set bits in order. A used-up window is rebased at the smallest document any sub-scorer stands
 * on.
 */
#include "scoring/buffered_union_scorer.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace kest::scoring {

BufferedUnionScorer::BufferedUnionScorer(std::vector<std::unique_ptr<Scorer>> scorers) {
  for (auto& s : scorers) {
    if (s->doc_id() != kNoMoreDocs) scorers_.push_back(std::move(s));
  }
  if (!scorers_.empty()) advance_to_next_set_bit();
}

void BufferedUnionScorer::fill_from(DocId base) {
  window_.fill(0);
  base_ = base;
  cursor_ = 0;
  const DocId end = window_end(base);
  for (auto& s : scorers_) {
    if (s->doc_id() < end) s->score_window(base, end, window_, nullptr);
  }
}

void BufferedUnionScorer::fill_window(DocId base, std::span<uint64_t, kWindowWords> words) {
  const DocId end = window_end(base);
  // Moves this union up to base first, so only documents in [base, end) are marked.
  if (doc_ < base) advance(base);
  while (doc_ < end) {
    const uint32_t bit = doc_ - base;
    words[bit / 64] |= uint64_t{1} << (bit % 64);
    advance_to_next_set_bit();
  }
}

void BufferedUnionScorer::advance_to_next_set_bit() {
  while (true) {
    if (cursor_ < kWindowSize) {
      size_t word = cursor_ / 64;
      // Masks off the bits below cursor_: with cursor_ 70, word 1 keeps bits 6 to 63, that is
      // documents base_+70 onward.
      uint64_t bits = window_[word] & (~uint64_t{0} << (cursor_ % 64));
      while (bits == 0 && ++word < kWindowWords) bits = window_[word];
      if (bits != 0) {
        const uint32_t p =
            static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
        cursor_ = p + 1;
        doc_ = base_ + p;
        return;
      }
      cursor_ = kWindowSize;
    }
    // The window is used up, so the next one is rebased at the smallest current sub-scorer
    // document, jumping over stretches with no matches.
    DocId smallest = kNoMoreDocs;
    for (auto& s : scorers_) smallest = std::min(smallest, s->doc_id());
    if (smallest == kNoMoreDocs) {
      doc_ = kNoMoreDocs;
      return;
    }
    fill_from(smallest);
  }
}

DocId BufferedUnionScorer::next() {
  if (doc_ == kNoMoreDocs) return kNoMoreDocs;
  advance_to_next_set_bit();
  return doc_;
}

DocId BufferedUnionScorer::advance(DocId target) {
  if (doc_ == kNoMoreDocs || doc_ >= target) return doc_;
  if (target >= base_ && target < window_end(base_)) {
    // Inside the current window, the earlier bits are skipped by moving the cursor, and target's
    // own bit is examined next.
    cursor_ = target - base_;
  } else {
    // The new window starts at the target itself, not at a multiple of 2048.
    fill_from(target);
  }
  advance_to_next_set_bit();
  return doc_;
}

}  // namespace kest::scoring
