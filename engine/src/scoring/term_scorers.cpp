#include "scoring/term_scorers.h"

#include <cstdint>
#include <utility>

namespace kest::search {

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

}  // namespace kest::search
