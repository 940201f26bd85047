#include "scoring/term_scorers.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace kest::scoring {

TermPostings::TermPostings(PostingCursor cursor, std::optional<BlockBounds> bounds) noexcept
    : cursor_(cursor), bounds_(std::move(bounds)) {
  if (bounds_) block_end_ = bounds_->block_end_at(0);
  next();
}

void TermPostings::exhaust() noexcept {
  doc_ = kNoMoreDocs;
  tf_ = 0;
  // A cursor left with entries would let a later next() move past
  // kNoMoreDocs; an exhausted walk stays exhausted.
  cursor_.reposition(SIZE_MAX, 0, 0);
}

DocId TermPostings::advance(DocId target) {
  // The cursor only moves forward: a peeked state ahead of it is one it
  // would reach by reading on.
  if (ahead_doc_ > doc_ && ahead_doc_ < target && doc_ != kNoMoreDocs) {
    cursor_ = ahead_;
    doc_ = ahead_doc_;
    tf_ = ahead_tf_;
  }
  if (doc_ < target && bounds_ && block_end_ < target) {
    const BlockBounds::SeekResult found = bounds_->seek(cursor_, doc_, target);
    if (!found.found) {
      exhaust();
      return doc_;
    }
    block_end_ = found.block_last;
  }
  if (doc_ < target && !cursor_.read_until(target, doc_, tf_)) [[unlikely]]
    exhaust();
  return doc_;
}

FollowerPostings::FollowerPostings(PostingCursor cursor, std::optional<BlockBounds> bounds) noexcept
    : cursor_(cursor), bounds_(std::move(bounds)) {
  if (bounds_) block_end_ = bounds_->block_end_at(0);
  std::fill(std::begin(docs_), std::end(docs_), kNoMoreDocs);
  std::fill(std::begin(tfs_), std::end(tfs_), 0u);
  refill(0);
}

void FollowerPostings::exhaust() noexcept {
  // One entry, kNoMoreDocs, that every later target finds without a refill.
  cursor_.reposition(SIZE_MAX, 0, 0);
  std::fill(std::begin(docs_), std::end(docs_), kNoMoreDocs);
  at_ = 0;
  count_ = 1;
  tfs_[0] = 0;
}

DocId FollowerPostings::refill(DocId target) noexcept {
  // Every decoded entry lies below target. Past the table's block that held
  // the last one, the cursor jumps to the block holding target.
  if (bounds_ && block_end_ < target && count_ != 0) {
    const BlockBounds::SeekResult found = bounds_->seek(cursor_, docs_[count_ - 1], target);
    if (!found.found) {
      exhaust();
      return kNoMoreDocs;
    }
    block_end_ = found.block_last;
  }
  uint32_t n = 0;
  do {
    n = cursor_.read_many(docs_, tfs_, kRun);
    if (n == 0) {
      exhaust();
      return kNoMoreDocs;
    }
  } while (docs_[n - 1] < target);
  for (uint32_t k = n; k < kRun; ++k) docs_[k] = kNoMoreDocs;
  count_ = n;
  at_ = count_below(target);
  return docs_[at_];
}

}  // namespace kest::scoring
