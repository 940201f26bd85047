#pragma once

// The walk of one term's postings with positions, as the phrase and span
// queries read them: documents in order, each document's term frequency, and
// its positions only when asked.
//
// Lists with the positions apart are read a block of 128 documents at a
// time through the inverted module's block decoder (split_block.h), and
// advancing within the block is a search of its documents. A phrase's rare
// term leads and its common terms are moved only to the rare term's
// documents, so their blocks are found through the block table and decoded
// only where a candidate lies.
//
// Lists with positions inline (as older versions wrote them) are read entry
// by entry through the postings cursor, skipping whole blocks through the
// table.
//
// Lists without positions are refused at open: a field indexed without them
// gives these queries nothing to match, which is no error. Damage found while
// walking ends the walk (the scorer interface has no error channel), as it
// does for the term scorers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "inverted/split_block.h"

namespace kest::query::positional {

class PositionalPostings {
 public:
  // Stands on the list's first document. None when the bytes are missing,
  // hold no positions, or their header or block table does not fit them.
  static std::optional<PositionalPostings> open(std::optional<std::span<const uint8_t>> list);
  // As open(), the walk built in place at the end of walks (which is left
  // as it was when open() would give none): a walk carries its decoded
  // block, some kilobytes that each move copies. False when none.
  static bool open_back(std::vector<PositionalPostings>& walks,
                        std::optional<std::span<const uint8_t>> list);

  // A walk that stands past its end, as open() leaves none; to be opened in
  // place by open_back(). Not defaulted: value-initialising a defaulted one
  // (as emplace_back() does) would zero the block arrays first, kilobytes
  // of stores to memory that a search has usually left cold.
  PositionalPostings() noexcept {}  // NOLINT(modernize-use-equals-default)

  DocId doc() const noexcept { return doc_; }
  uint32_t tf() const noexcept { return tf_; }
  // The document frequency the list's header announces.
  uint32_t doc_freq() const noexcept { return doc_freq_; }

  KEST_ALWAYS_INLINE DocId next() noexcept {
    if (blocked_) {
      if (at_ + 1 < block_.count()) [[likely]] {
        stand(at_ + 1);
        return doc_;
      }
      return next_block();
    }
    return next_entry();
  }
  // The first document at or after target; a walk already there stays.
  KEST_ALWAYS_INLINE DocId advance(DocId target) noexcept {
    if (doc_ >= target) return doc_;
    if (blocked_ && target <= block_.last()) [[likely]] {
      // The block holds the answer: its last document is at or past target.
      const DocId* docs = block_.docs();
      uint32_t i = at_ + 1;
      while (docs[i] < target) ++i;
      stand(i);
      return doc_;
    }
    return advance_beyond(target);
  }

  // Moves a and b to their first common document at or after target and
  // answers it (kNoMoreDocs when none). The same as advancing them in turn
  // until they agree; when both read blocks, their decoded documents are
  // compared instead: merged four of each at a time when neither holds
  // several times as many documents, else each of the sparser walk's looked
  // up in the denser one's block.
  static DocId meet(PositionalPostings& a, PositionalPostings& b, DocId target) noexcept;

  // A document both of two walks' decoded blocks hold, and its entry in
  // each.
  struct Common {
    DocId doc;
    uint32_t a;
    uint32_t b;
  };
  // Every document that a's and b's decoded blocks both hold, from where
  // each stands up to the end of either block, in order, into out (room for
  // kBlockSize); answers how many, and in resume a document no common one
  // lies below once these are passed (where a search for the next should
  // start). The walks do not move. REQUIRES: both read blocks and stand in
  // one.
  static uint32_t common_entries(const PositionalPostings& a, const PositionalPostings& b,
                                 Common* out, DocId& resume) noexcept;
  // As common_entries(), with both blocks merged eight documents of each at
  // a time instead of each document of one looked up in the other's block:
  // faster while the two hold a like number of documents and share few of
  // them (a rare phrase's words), slower where they share many (each shared
  // document is taken out of a mask on its own). The same as
  // common_entries() without AVX-512.
  static uint32_t common_merged(const PositionalPostings& a, const PositionalPostings& b,
                                Common* out, DocId& resume) noexcept;
  // Whether the walk reads blocks (lists with positions apart).
  bool blocked() const noexcept { return blocked_; }
  // Stands on entry i of the decoded block. REQUIRES: blocked(), i below
  // the block's count, as common_entries() gave it.
  void stand_on(uint32_t i) noexcept { stand(i); }
  // The frequency of entry i of the decoded block (as stand_on).
  uint32_t tf_at(uint32_t i) const noexcept { return block_.tf(i); }

  // The current document's positions, ascending. REQUIRES: not exhausted.
  inverted::postings::PositionReader positions() const noexcept {
    if (blocked_) return block_.positions(at_);
    return cursor_.positions(tf_);
  }
  // Replaces out with the current document's positions; false (out empty)
  // when they are damaged.
  bool read_positions(std::vector<uint32_t>& out) const;
  // The current document's position when its frequency is 1, as
  // positions().next() reads it, without a search for the end of the
  // document's positions: a rare phrase's words occur once in most of the
  // documents they share. False when the positions are damaged. REQUIRES:
  // tf() == 1.
  bool only_position(uint32_t& position) const noexcept;

 private:
  // open() on this walk, fresh from the default constructor.
  bool open_here(std::optional<std::span<const uint8_t>> list);
  // meet() when dense holds several times as many documents as sparse:
  // each of sparse's documents is looked up in dense's block, through the
  // block look-up Groups. One loop, compiled for SSE2 and for AVX-512.
  template <class Groups>
  static DocId meet_ranked(PositionalPostings& sparse, PositionalPostings& dense,
                           DocId target) noexcept;
  static DocId meet_ranked_baseline(PositionalPostings& sparse, PositionalPostings& dense,
                                DocId target) noexcept;
  static DocId meet_ranked_avx512(PositionalPostings& sparse, PositionalPostings& dense,
                                  DocId target) noexcept;
  // common_entries() with sparse's documents looked up in dense's block,
  // sparse's entry in Common::a; as meet_ranked().
  template <class Groups>
  static uint32_t common_ranked(const PositionalPostings& sparse, const PositionalPostings& dense,
                                Common* out, DocId& resume) noexcept;
  static uint32_t common_ranked_baseline(const PositionalPostings& sparse,
                                     const PositionalPostings& dense, Common* out,
                                     DocId& resume) noexcept;
  static uint32_t common_ranked_avx512(const PositionalPostings& sparse,
                                       const PositionalPostings& dense, Common* out,
                                       DocId& resume) noexcept;
  static uint32_t common_merged_avx512(const PositionalPostings& a, const PositionalPostings& b,
                                       Common* out, DocId& resume) noexcept;
  void exhaust() noexcept;

  // Lists with positions apart.
  bool open_blocks(std::span<const uint8_t> list, const inverted::postings::ListHeader& header);
  // Decodes block k and stands on its first document at or after target;
  // exhausts the walk when k is past the last block or the block is damaged.
  DocId enter_block(uint32_t k, DocId target) noexcept;
  DocId next_block() noexcept;
  DocId advance_beyond(DocId target) noexcept;
  KEST_ALWAYS_INLINE void stand(uint32_t i) noexcept {
    at_ = i;
    doc_ = block_.docs()[i];
    tf_ = block_.tf(i);
  }

  // Lists with positions inline.
  DocId next_entry() noexcept {
    if (!cursor_.read(doc_, tf_)) [[unlikely]]
      exhaust();
    return doc_;
  }
  DocId advance_entries(DocId target) noexcept;

  uint32_t doc_freq_ = 0;
  // meet() looks up the documents of a walk holding at most this many in
  // this walk's blocks (0 when it reads no blocks: an empty walk ends at once).
  uint32_t sparse_below_ = 0;
  DocId doc_ = kNoMoreDocs;
  uint32_t tf_ = 0;
  bool blocked_ = false;

  // Blocked walk: the decoded block, whose entry at_ the walk stands on.
  uint32_t at_ = 0;
  inverted::postings::SplitBlockReader block_;

  // Entry walk: per block of the table (empty without one): its last
  // document and the byte offset of its first entry.
  inverted::postings::PostingCursor cursor_;
  std::vector<DocId> block_last_;
  std::vector<uint64_t> block_start_;
  uint32_t cursor_block_ = 0;  // no document below this block is ahead of the cursor
};

// Test-only: whether walks decode blocks and meet (those opened from now on)
// through the AVX-512 forms (on) or the SSE2 ones. False when asked for a
// form this CPU lacks.
bool test_use_avx512(bool on) noexcept;

}  // namespace kest::query::positional
