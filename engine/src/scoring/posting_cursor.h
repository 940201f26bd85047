#pragma once

// Reading state over one term's posting list, as the term scorers use it: one
// posting per read, decoded in place. The list's header is parsed by the
// inverted module (postings_format.h) and its numbers are read with the
// module's LEB128 primitives (leb128.h); this cursor only walks the entries,
// a document gap and a term frequency each, followed in lists with positions
// by that many position varints, which are skipped.
//
// Why not the inverted module's ListCursor, which decodes 128 postings at a
// time: scorers that skip (WAND, conjunctions) land in a block, read a few
// postings and leave, and on lists with positions decoding the whole block
// costs more than decoding up to the target. With ListCursor under the term
// scorers, the scoring bench's pruned top-10 OR queries ran about 10% slower,
// and advancing 700 documents at a time over a list with positions 1.7 times
// slower; draining lists with positions was about 8% slower too.
//
// The bytes come from segment data whose checksums were checked on open, but
// nothing here trusts them: every read is bounded by the span; a list whose
// header or block table is damaged reads as empty, and one that ends early,
// holds an overlong varint, or whose documents do not rise strictly below
// kNoMoreDocs reads as exhausted from that entry on.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/check.h"
#include "core/ids.h"
#include "inverted/leb128.h"

namespace kest::search {

class PostingCursor {
 public:
  PostingCursor() = default;
  // A cursor on the list's first entry.
  static PostingCursor open(std::span<const uint8_t> list);

  // Reads the next entry into doc and tf. Answers false, and stays exhausted,
  // when no entry remains or the entry is damaged.
  KEST_ALWAYS_INLINE bool read(DocId& doc, uint32_t& tf) noexcept {
    if (remaining_ == 0) [[unlikely]]
      return false;
    if (!decode(p_, last_, min_doc_, tf)) [[unlikely]]
      return fail();
    --remaining_;
    doc = static_cast<DocId>(last_);
    return true;
  }

  // Reads entries until one at or past target and leaves doc and tf on it;
  // answers false, and stays exhausted, when none remains or one is damaged.
  // The same as read in a loop, with the cursor's state kept in registers
  // instead of stored back after every entry: advancing within a block is
  // most of a dense conjunction's time (0.44 -> 0.40 ms for two terms of one
  // document on a 1.4M-document corpus).
  KEST_ALWAYS_INLINE bool read_until(DocId target, DocId& doc, uint32_t& tf) noexcept {
    const uint8_t* p = p_;
    uint32_t remaining = remaining_;
    uint64_t last = last_;
    uint64_t min_doc = min_doc_;
    uint32_t freq = 0;
    bool found = false;
    while (remaining != 0) {
      if (!decode(p, last, min_doc, freq)) [[unlikely]]
        return fail();
      --remaining;
      if (last >= target) {
        found = true;
        break;
      }
    }
    p_ = p;
    remaining_ = remaining;
    last_ = last;
    min_doc_ = min_doc;
    if (!found) return false;
    doc = static_cast<DocId>(last);
    tf = freq;
    return true;
  }

  // Moves to a block start: the next entry is read at offset, remaining
  // entries follow, and the next gap counts from last (the previous block's
  // last document). An offset past the list leaves nothing to read.
  void reposition(size_t offset, uint32_t remaining, DocId last) noexcept;

  uint32_t remaining() const noexcept { return remaining_; }
  bool has_positions() const noexcept { return has_positions_; }

 private:
  KEST_NOINLINE bool fail() noexcept;

  // Decodes the entry at p: its document becomes last (the next must lie at
  // or above min_doc, which moves past it) and its frequency freq; false on
  // damage, with last and min_doc unchanged.
  KEST_ALWAYS_INLINE bool decode(const uint8_t*& p, uint64_t& last, uint64_t& min_doc,
                                 uint32_t& freq) const noexcept {
    uint32_t gap;
    if (!inverted::get_varint32(p, end_, gap) || !inverted::get_varint32(p, end_, freq))
        [[unlikely]]
      return false;
    const uint64_t d = last + gap;
    if (d < min_doc || d >= kNoMoreDocs) [[unlikely]]
      return false;
    if (has_positions_ && !inverted::skip_varints32(p, end_, freq)) [[unlikely]]
      return false;
    last = d;
    min_doc = d + 1;
    return true;
  }

  const uint8_t* begin_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t remaining_ = 0;
  uint64_t last_ = 0;     // gaps count from here
  uint64_t min_doc_ = 0;  // the smallest document the next entry may hold
  bool has_positions_ = false;
};

}  // namespace kest::search
