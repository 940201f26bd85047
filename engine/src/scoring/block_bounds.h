#pragma once

// Per-block BM25 score bounds of one posting list, and the block lookups that
// let a term scorer skip whole blocks. The list's block table and impacts are
// read with the inverted module's BlockTable and ImpactsReader.
//
// Three kinds of list:
//   1. block-max (tag 2): 128 postings per block, each table entry giving the
//      block's largest tf capped at 65535; the bound of a block is that of
//      (largest tf, norm byte 1), and a capped tf takes the limit of BM25 as
//      tf grows, 2.2 x w, since the real tf may be larger;
//   2. with positions and more than 128 postings (tag 3): 128 postings per
//      block, each with its impacts, (tf, norm byte) pairs; the bound of a
//      block is the largest bound of its impacts;
//   3. a list with positions and at most 128 postings: one block whose bound is
//      the largest score of its postings, found by scanning them.
// Plain lists get no bounds.
//
// With a negative weight (more documents hold the term than the field's
// statistics count) BM25 falls as tf rises, so the largest tf gives the lowest
// score, not the highest. Kinds 1 and 2 then bound every block by the score of
// tf 1 at the largest length term, which no posting with tf >= 1 exceeds; kind 3
// scans real scores and needs no such care.
//
// A table that does not fit its bytes, whose block count disagrees with the
// document count, whose last documents do not rise, or whose impacts run past
// their region gives no bounds at all: the scorer then reads the list linearly
// and reports the bound that tells nothing.
//
// The bounds of a table of more than a few blocks are computed on first use,
// not when the list is opened: a conjunction whose collector never fills, or
// that finds another term missing from the segment, never asks for them, and
// reading a frequent term's impacts would be much of such a query's time.
// Impacts found damaged only then give every block the bound that tells
// nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"
#include "scoring/bm25_weight.h"

namespace kest::scoring {

class BlockBounds {
 public:
  // Built by Bm25Weight::block_bounds (weight, list, norms): the bounds of
  // the list under the weight, or none for a plain list, an empty one, or a
  // damaged table. norms: the field's norm bytes (one per document;
  // documents beyond them read byte 0), absent when the field has none (every
  // document then reads byte 1).

  float overall() const noexcept {
    settle();
    return overall_;
  }
  DocId last_doc() const noexcept { return last_doc_; }
  bool one_block() const noexcept { return one_block_; }
  uint32_t block_count() const noexcept { return static_cast<uint32_t>(last_docs_.size()); }
  float block_bound(uint32_t block) const noexcept {
    settle();
    return bounds_[block];
  }
  DocId block_last_doc(uint32_t block) const noexcept { return last_docs_[block]; }

  // The first block whose last document is at or above target (block_count()
  // when none), found by scanning forward from the block cursor when target
  // lies past the cursor's predecessor, else by binary search. Stores the
  // result as the new cursor. Table lists only.
  uint32_t block_from(DocId target) noexcept;

  // An upper bound of the scores of documents in [from, to); 0 when no block
  // overlaps the range. Moves the block cursor.
  float max_within(DocId from, DocId to) noexcept;

  // The last document of the block holding target; kNoMoreDocs past the list.
  DocId block_end_at(DocId target) noexcept;

  struct SeekResult {
    bool found;
    DocId block_last;
  };
  // Finds the first block whose last document is at or above target. When the
  // cursor's current document lies in an earlier block, repositions the cursor
  // at that block's first entry. REQUIRES: current < target.
  SeekResult seek(inverted::postings::PostingCursor& cursor, DocId current, DocId target);

 private:
  friend struct Bm25Weight;
  static std::optional<BlockBounds> compute(const Bm25Weight& weight,
                                            std::span<const uint8_t> list,
                                            std::optional<std::span<const uint8_t>> norms);
  static std::optional<BlockBounds> compute_one_block(
      const Bm25Weight& weight, std::span<const uint8_t> list,
      std::optional<std::span<const uint8_t>> norms);
  BlockBounds() = default;

  // What the bounds of a table list are computed from when first asked for:
  // the weight and the list's bytes (which the cursor views as well).
  struct Deferred {
    Bm25Weight weight;
    std::span<const uint8_t> list;
  };
  // Fills bounds_ and overall_ from the list's impacts or block entries;
  // false when the impacts are damaged.
  static bool compute_bounds(const Bm25Weight& weight, const inverted::postings::BlockTable& table,
                             std::vector<float>& bounds, float& overall);
  void settle() const noexcept {
    if (deferred_) [[unlikely]]
      settle_deferred();
  }
  KEST_NOINLINE void settle_deferred() const noexcept;

  // Copies share the deferred inputs, never computed state: each copy
  // computes its own bounds.
  mutable std::shared_ptr<const Deferred> deferred_;
  mutable std::vector<float> bounds_;
  // Kept apart from the table's 8-byte entries so that block lookups scan
  // and bisect a dense array.
  std::vector<DocId> last_docs_;
  // Byte offsets of the block starts in the list, then its data end.
  std::vector<uint64_t> starts_;
  uint32_t doc_freq_ = 0;
  DocId last_doc_ = 0;
  mutable float overall_ = 0.0f;
  uint32_t cursor_ = 0;
  bool one_block_ = false;
};

}  // namespace kest::scoring
