#pragma once

// ListCursor: the block-at-a-time cursor over one postings list of any
// format, used by scorers. A refill decodes a whole block of up to 128
// postings (document deltas and term frequencies) into arrays with one bulk
// varint call and a branch-free prefix sum; next() is then an increment and
// advance() a short scan. Lists with a block table skip whole blocks by their
// last documents without decoding them. Positions are decoded only when asked.
//
// Damage: a block whose bytes end early, hold an overlong number, disagree
// with the block table, or whose documents do not rise, ends the cursor as if
// exhausted and sets corrupted(); status() gives the error. The cursor never
// reads outside the list's bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "core/result.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

class ListCursor {
 public:
  // An exhausted cursor over no list.
  ListCursor() = default;

  // Opens a cursor on the bytes from a term's list start to the end of its
  // field's postings (which must outlive the cursor) and stands it on the
  // first posting (doc() == kNoMoreDocs for an empty list). IndexCorrupted
  // when the header or block table is damaged (parse_list_header); damage
  // found inside the first block leaves the cursor exhausted and corrupted().
  static Result<ListCursor> open(std::span<const uint8_t> list);

  // The current document, kNoMoreDocs once exhausted.
  DocId doc() const noexcept { return doc_; }
  // The current document's term frequency. REQUIRES: doc() != kNoMoreDocs.
  uint32_t freq() const noexcept { return freqs_[index_]; }

  // Moves to the next posting; answers its document or kNoMoreDocs.
  KEST_ALWAYS_INLINE DocId next() {
    if (++index_ < block_docs_) [[likely]] {
      doc_ = docs_[index_];
      return doc_;
    }
    return next_block();
  }

  // Moves to the first posting at or beyond target; never moves backwards,
  // so a target at or below doc() answers doc().
  KEST_ALWAYS_INLINE DocId advance(DocId target) {
    if (doc_ >= target) return doc_;
    if (target <= docs_[block_docs_ - 1]) [[likely]] {
      // The block's last document stops the scan: no bound check needed.
      uint32_t i = index_ + 1;
      while (docs_[i] < target) ++i;
      index_ = i;
      doc_ = docs_[i];
      return doc_;
    }
    return advance_blocks(target);
  }

  // The current document's positions, ascending. Empty for lists without
  // positions. IndexCorrupted when they are damaged (the cursor itself stays
  // where it is). REQUIRES: doc() != kNoMoreDocs. The span is valid until the
  // cursor moves.
  Result<std::span<const uint32_t>> positions();

  PostingsFormat format() const noexcept { return header_.format; }
  bool has_positions() const noexcept { return header_.format == PostingsFormat::Positions; }
  uint32_t doc_freq() const noexcept { return header_.doc_freq; }
  const ListHeader& header() const noexcept { return header_; }
  std::span<const uint8_t> list() const noexcept { return list_; }

  // The block in hand: its index (in the block table when the list has one,
  // else in the sequence of 128-posting chunks) and its last document.
  uint32_t block_index() const noexcept { return block_; }
  DocId block_last_doc() const noexcept {
    return block_docs_ == 0 ? kNoMoreDocs : docs_[block_docs_ - 1];
  }

  bool corrupted() const noexcept { return damage_ != nullptr; }
  // IndexCorrupted naming the damage when corrupted(), else success.
  Result<void> status() const;

 private:
  // Array slack: the SIMD kernel may write a few values past the block, and
  // the exhausted cursor's index_ may equal the block size.
  static constexpr size_t kSlack = 8;

  KEST_NOINLINE DocId next_block();
  KEST_NOINLINE DocId advance_blocks(DocId target);
  // Decodes `count` postings at `offset`, the first delta relative to `base`.
  // `limit` is the block's end when the table gives it (the block must end
  // exactly there), or the list's end.
  size_t decode_block(size_t offset, size_t limit, bool exact, uint32_t count, DocId base);
  size_t decode_pairs(size_t offset, size_t limit, bool exact, uint32_t count, DocId base);
  size_t decode_with_positions(size_t offset, size_t limit, bool exact, uint32_t count,
                             DocId base);
  // Fills docs_ and freqs_ from the decoded pairs in raw_; false when the
  // documents do not rise.
  bool prefix_sum(uint32_t count, DocId base, bool first_block);
  bool load_block(uint32_t block, size_t offset, DocId base);
  DocId exhaust();
  DocId fail(const char* why);

  std::span<const uint8_t> list_;
  ListHeader header_;
  DocId doc_ = kNoMoreDocs;
  uint32_t index_ = 0;
  uint32_t block_docs_ = 0;
  uint32_t block_ = 0;
  // Where the block after the current one starts, and postings not yet loaded.
  size_t next_offset_ = 0;
  uint32_t unloaded_ = 0;
  // Byte end of the current block, bounding its positions.
  size_t block_end_ = 0;
  const char* damage_ = nullptr;

  DocId docs_[kBlockSize + kSlack] = {};
  uint32_t freqs_[kBlockSize + kSlack] = {};
  uint32_t raw_[2 * kBlockSize + kSlack] = {};
  // Positions lists: where each document's positions start.
  uint32_t position_offsets_[kBlockSize + kSlack] = {};
  std::vector<uint32_t> positions_;
  uint64_t positions_for_ = UINT64_MAX;
};

}  // namespace kest::inverted::postings
