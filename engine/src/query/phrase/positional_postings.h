#pragma once

// The walk of one term's postings with positions, as the phrase and span
// queries read them: documents in order, each document's term frequency, and
// its positions only when asked. advance skips whole blocks of 128 documents
// through the list's block table, so a frequent term that follows a rare one
// is decoded only inside the blocks that may hold the rare term's documents.
//
// Lists without positions are refused at open: a field indexed without them
// gives these queries nothing to match, which is no error. Damage found while
// walking ends the walk (the scorer interface has no error channel), as it
// does for the term scorers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"

namespace kest::query::positional {

class PositionalPostings {
 public:
  // Stands on the list's first document. None when the bytes are missing,
  // hold no positions, or their header or block table does not fit them.
  static std::optional<PositionalPostings> open(std::optional<std::span<const uint8_t>> list);

  DocId doc() const noexcept { return doc_; }
  uint32_t tf() const noexcept { return tf_; }
  // The document frequency the list's header announces.
  uint32_t doc_freq() const noexcept { return doc_freq_; }

  DocId next() noexcept {
    if (!cursor_.read(doc_, tf_)) [[unlikely]]
      exhaust();
    return doc_;
  }
  // The first document at or after target; a walk already there stays.
  DocId advance(DocId target) noexcept;

  // The current document's positions, ascending. REQUIRES: not exhausted.
  inverted::postings::PositionReader positions() const noexcept { return cursor_.positions(tf_); }
  // Replaces out with the current document's positions; false (out empty)
  // when they are damaged.
  bool read_positions(std::vector<uint32_t>& out) const;

 private:
  PositionalPostings() = default;
  void exhaust() noexcept;

  inverted::postings::PostingCursor cursor_;
  // Per block of the table (empty without one): its last document and the
  // byte offset of its first entry. Copied out of the list so that a walk
  // owns what it reads and can be moved freely.
  std::vector<DocId> block_last_;
  std::vector<uint64_t> block_start_;
  uint32_t block_ = 0;  // no document below this block is ahead of the cursor
  uint32_t doc_freq_ = 0;
  DocId doc_ = kNoMoreDocs;
  uint32_t tf_ = 0;
};

}  // namespace kest::query::positional
