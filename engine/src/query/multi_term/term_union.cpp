/*
 * BitsetScorer walks the documents set in a vector of 64-bit words, lowest first, with word i bit
 * b being document 64 i + b. ConstantScoreMultiTermSupplier turns its selected terms into one
 * constant-score scorer. It either ORs every term's postings into such a bitset or puts each
 * non-empty term's filter scorer under a buffered union. use_bitset picks between the two from the
 * term count and the segment size.
 */
#include "query/multi_term/term_union.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "inverted/postings_cursor.h"
#include "scoring/buffered_union_scorer.h"
#include "scoring/term_scorers.h"

namespace kest::query::multi_term {

using inverted::postings::PostingCursor;

BitsetScorer::BitsetScorer(std::vector<uint64_t> words) : words_(std::move(words)) {
  seek(0);
}

void BitsetScorer::seek(uint64_t from) {
  word_ = static_cast<size_t>(from / 64);
  if (word_ >= words_.size()) {
    doc_ = kNoMoreDocs;
    return;
  }
  // Masks off the bits below from within its word, so from = 70 keeps bits 6 and up of word 1;
  // next() then finds the first set bit.
  bits_ = words_[word_] & (~uint64_t{0} << (from % 64));
  next();
}

DocId BitsetScorer::next() {
  while (bits_ == 0) {
    if (++word_ >= words_.size()) {
      word_ = words_.size();
      return doc_ = kNoMoreDocs;
    }
    bits_ = words_[word_];
  }
  doc_ = static_cast<DocId>(word_ * 64 + static_cast<size_t>(std::countr_zero(bits_)));
  // Clears the lowest set bit just reported, so the following next() moves on to the one after it.
  bits_ &= bits_ - 1;
  return doc_;
}

DocId BitsetScorer::advance(DocId target) {
  // Never moves backwards, and a target at or below the current document leaves it unchanged.
  if (doc_ != kNoMoreDocs && doc_ < target) seek(target);
  return doc_;
}

bool ConstantScoreMultiTermSupplier::use_bitset() const noexcept {
  if (terms_.size() > kBitsetExpansionTerms) return true;
  if (terms_.size() < 2) return false;
  // The union sweeps every term once per window it visits (at most one per
  // posting); the bitset costs a pass over one word per 64 documents.
  const uint64_t windows = uint64_t{doc_count_} / kWindowSize + 1;
  const uint64_t words = uint64_t{doc_count_} / 64 + 1;
  // total_ caps the window count, since a window is only visited for a posting. With total_ 10
  // below the window count, 3 terms cost 30 sweeps against 101 words for 6400 documents, so the
  // union is chosen.
  return std::min(windows, total_) * terms_.size() > words;
}

Result<std::unique_ptr<Scorer>> ConstantScoreMultiTermSupplier::scorer() && {
  if (use_bitset()) {
    // One word per 64 documents, rounded up: 100 documents take 2 words.
    std::vector<uint64_t> words((size_t{doc_count_} + 63) / 64, 0);
    for (const SelectedTerm& t : terms_) {
      PostingCursor cursor = PostingCursor::open(postings_.subspan(t.offset));
      DocId doc = 0;
      uint32_t tf = 0;
      // Documents past the segment's count can only come from damage.
      while (cursor.read(doc, tf) && doc < doc_count_) {
        words[doc / 64] |= uint64_t{1} << (doc % 64);
      }
    }
    return std::unique_ptr<Scorer>(std::make_unique<BitsetScorer>(std::move(words)));
  }
  std::vector<std::unique_ptr<Scorer>> scorers;
  scorers.reserve(terms_.size());
  for (const SelectedTerm& t : terms_) {
    auto s = std::make_unique<search::FilterScorer>(PostingCursor::open(postings_.subspan(t.offset)));
    // Terms whose cursor is already exhausted are dropped, so the union holds only scorers with a
    // current document.
    if (s->doc_id() != kNoMoreDocs) scorers.push_back(std::move(s));
  }
  if (scorers.empty()) {
    // An empty bitset stands for no match at all: its constructor's seek(0) sets kNoMoreDocs
    // straight away.
    return std::unique_ptr<Scorer>(std::make_unique<BitsetScorer>(std::vector<uint64_t>()));
  }
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::unique_ptr<Scorer>(std::make_unique<search::BufferedUnionScorer>(std::move(scorers)));
}

}  // namespace kest::query::multi_term
