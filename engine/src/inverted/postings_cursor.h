#pragma once

// PostingCursor: the one reader of a postings list's entries for queries (the
// term scorers, their per-block bounds, the positional queries). One entry
// per read, decoded in place: a document gap and a term frequency, followed,
// in lists with inline positions (tag 3), by that many position varints,
// which are skipped unless the reader of the entry asks for them
// (positions(tf)). In lists with the positions apart (tag 4) the entries are
// gap and frequency alone, and positions(tf) finds the entry's positions in
// the positions stream, only for the entries it is asked about. Skipping
// whole blocks is the caller's: it finds a block in the table (BlockTable)
// and repositions the cursor at the block's start. The inverted merge, which
// reads every posting, decodes a block at a time instead: block-max lists
// with the bulk varint kernel (varint_kernels.h), lists with the positions
// apart through the block decoder (split_block.h).
//
// Why one posting per read and not a block of 128 decoded at once: scorers
// that skip (WAND, conjunctions) land in a block, read a few postings and
// leave, and on lists with positions decoding the whole block costs more than
// decoding up to the target. Against a block-at-a-time cursor (SIMD varint
// decoding and prefix sums) under the same term scorers, this one drained
// lists, advanced over lists with positions, read the positions of the
// documents it stopped on and ran pruned top-10 OR queries faster; the block
// cursor won only on block-max lists at short strides and on rare terms
// whose gaps take two bytes, neither where queries spend their time.
//
// The bytes come from segment data whose checksums may not have been checked,
// so nothing here trusts them: every read is bounded by the span; a list whose
// header or block table is damaged reads as empty, and one that ends early,
// holds an overlong varint, or whose documents do not rise strictly below
// kNoMoreDocs reads as exhausted from that entry on. Either way corrupted()
// tells damage from a clean end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "core/prefetch.h"
#include "core/result.h"
#include "inverted/leb128.h"

namespace kest::inverted::postings {

// The positions of one entry, ascending, decoded one at a time from the
// entry's own position varints and never beyond them. Views the list's bytes.
class PositionReader {
 public:
  // No positions.
  PositionReader() = default;
  PositionReader(const uint8_t* begin, const uint8_t* end) noexcept : p_(begin), end_(end) {}
  // No positions, reported as damaged.
  static PositionReader damaged() noexcept {
    PositionReader r;
    r.damaged_ = true;
    return r;
  }

  // Stores the next position and answers true; false once the entry's
  // positions are used up, or when they are damaged (an overlong varint, or
  // positions passing 2^32 - 1): corrupted() then tells.
  KEST_ALWAYS_INLINE bool next(uint32_t& position) noexcept {
    if (p_ == end_) return false;
    uint32_t delta;
    if (!get_varint32(p_, end_, delta)) [[unlikely]]
      return fail();
    const uint64_t at = uint64_t{last_} + delta;
    if (at > UINT32_MAX) [[unlikely]]
      return fail();
    last_ = static_cast<uint32_t>(at);
    position = last_;
    return true;
  }

  // Replaces `out` with the remaining positions. IndexCorrupted when they are
  // damaged. Allocates at most one number per remaining byte.
  Result<void> read_into(std::vector<uint32_t>& out);

  bool corrupted() const noexcept { return damaged_; }

 private:
  KEST_NOINLINE bool fail() noexcept;

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t last_ = 0;
  bool damaged_ = false;
};

class PostingCursor {
 public:
  PostingCursor() = default;
  // A cursor on the list's first entry. The bytes run from the list's start
  // to the end of its field's postings and must outlive the cursor.
  static PostingCursor open(std::span<const uint8_t> list);

  // Reads the next entry into doc and tf. Answers false, and stays exhausted,
  // when no entry remains or the entry is damaged.
  KEST_ALWAYS_INLINE bool read(DocId& doc, uint32_t& tf) noexcept {
    if (remaining_ == 0) [[unlikely]]
      return false;
    if (!decode(p_, last_, min_doc_, tf)) [[unlikely]]
      return fail();
    --remaining_;
    positions_read_ += tf;
    doc = static_cast<DocId>(last_);
    return true;
  }

  // Reads entries until one at or past target and leaves doc and tf on it;
  // answers false, and stays exhausted, when none remains or one is damaged.
  // The same as read in a loop, with the cursor's state kept in registers
  // instead of stored back after every entry: advancing within a block is
  // most of a dense conjunction's time.
  KEST_ALWAYS_INLINE bool read_until(DocId target, DocId& doc, uint32_t& tf) noexcept {
    return inline_positions_ ? read_until_in<true>(target, doc, tf)
                             : read_until_in<false>(target, doc, tf);
  }

  // Reads up to max entries into docs[0, n) and tfs[0, n), in order, and
  // answers n: the entries read() would give one at a time, with the same
  // checks. 0 when none remains; an entry found damaged ends the run there,
  // and the cursor is exhausted from it on, as read() leaves it. Runs of
  // eight entries whose gaps and frequencies all take one byte (most entries
  // of a frequent term's list) are decoded together: a follower of a
  // conjunction reads the entries between two targets this way, then
  // searches the decoded documents, instead of testing each entry's
  // document against the target as it decodes it.
  uint32_t read_many(DocId* docs, uint32_t* tfs, uint32_t max) noexcept;

  // Hands the entry standing in doc and tf, and every entry after it below
  // end, to visit(doc, tf) in order, then leaves doc and tf on the first
  // entry at or past end. Answers false, with doc kNoMoreDocs and tf 0, when
  // the list ends (or is damaged) first. kPositions must equal
  // inline_positions(): the bulk scorers pick the instance once per call so
  // that the per-entry work carries no test of it. The same decoding as read,
  // with the cursor's state in registers for the whole run.
  template <bool kPositions, typename Visit>
  KEST_ALWAYS_INLINE bool visit_below(DocId end, DocId& doc, uint32_t& tf, Visit&& visit) {
    KEST_CHECK(kPositions == inline_positions_);
    if (doc >= end) return doc != kNoMoreDocs;
    const uint8_t* p = p_;
    uint32_t remaining = remaining_;
    uint64_t last = doc;
    uint32_t freq = tf;
    uint64_t counted = positions_read_;
    bool more = true;
    const uint8_t* const limit = end_;
    while (true) {
      visit(static_cast<DocId>(last), freq);
      if (remaining == 0) [[unlikely]] {
        more = false;
        break;
      }
      // Documents rise strictly: the entry in doc was read, so a gap of 0
      // is damage here.
      uint32_t gap;
      if (!read_rising_pair(p, limit, gap, freq)) [[unlikely]] {
        more = false;
        damaged_ = true;
        break;
      }
      const uint64_t d = last + gap;
      if constexpr (kPositions) {
        if (!skip_varints32(p, limit, freq)) [[unlikely]] {
          more = false;
          damaged_ = true;
          break;
        }
      }
      --remaining;
      counted += freq;
      last = d;
      // A document below end (a DocId) lies below kNoMoreDocs: only the one
      // the run stops on needs that test.
      if (d >= end) {
        if (d >= kNoMoreDocs) [[unlikely]] {
          more = false;
          damaged_ = true;
        }
        break;
      }
    }
    if (!more) {
      p_ = end_;
      remaining_ = 0;
      doc = kNoMoreDocs;
      tf = 0;
      return false;
    }
    p_ = p;
    remaining_ = remaining;
    last_ = last;
    min_doc_ = last + 1;
    positions_read_ = counted;
    doc = static_cast<DocId>(last);
    tf = freq;
    return true;
  }

  // The positions of the entry read last, given the term frequency read()
  // gave for it; none for lists without positions. Valid until the cursor
  // moves. REQUIRES: the last read() answered true, and no reposition()
  // since. Inline positions are found back from the entry's end; positions
  // apart are found from the block's first position in the stream, or from
  // where the previous call for an entry of the same block left off, by
  // passing over as many positions as the count of the entries between.
  PositionReader positions(uint32_t tf) const noexcept {
    if (inline_positions_) return inline_positions(tf);
    if (!split_) return PositionReader();
    return split_positions(tf);
  }

  // Moves to a block start: the next entry is read at offset, remaining
  // entries follow, and the next gap counts from last (the previous block's
  // last document). An offset past the list leaves nothing to read.
  void reposition(size_t offset, uint32_t remaining, DocId last) noexcept;

  uint32_t remaining() const noexcept { return remaining_; }
  // Asks for the lines of the cursor's state that a read moves.
  void prefetch_state() const noexcept {
    core::prefetch(this);
    core::prefetch(&positions_read_);
  }
  // Where the next entry is read.
  const uint8_t* next_entry() const noexcept { return p_; }
  // Whether other walks the same list and stands where this cursor does.
  bool same_place(const PostingCursor& other) const noexcept {
    return begin_ == other.begin_ && p_ == other.p_ && remaining_ == other.remaining_ &&
           last_ == other.last_;
  }
  // True for lists that carry positions, inline or apart.
  bool has_positions() const noexcept { return inline_positions_ || split_; }
  // True when the positions sit inside the entries: reading passes over them.
  bool inline_positions() const noexcept { return inline_positions_; }
  // True once the header or an entry was found damaged.
  bool corrupted() const noexcept { return damaged_; }

 private:
  KEST_NOINLINE bool fail() noexcept;
  PositionReader inline_positions(uint32_t tf) const noexcept;
  PositionReader split_positions(uint32_t tf) const noexcept;

  // An entry's gap and frequency at p, p moved past them; false on an
  // overlong or cut varint. Both of one byte, as in most entries of lists
  // dense enough to be walked rather than skipped, take one load and one
  // test of the two top bits.
  static KEST_ALWAYS_INLINE bool read_pair(const uint8_t*& p, const uint8_t* end, uint32_t& gap,
                                           uint32_t& freq) noexcept {
    if (end - p >= 2 && (load_le16(p) & 0x8080) == 0) [[likely]] {
      gap = p[0];
      freq = p[1];
      p += 2;
      return true;
    }
    return get_varint32(p, end, gap) && get_varint32(p, end, freq);
  }

  // read_pair for an entry whose gap must be 1 or more; false also on a
  // gap of 0. The usual entry's test covers the gap too: with both bytes
  // below 0x80, x - 1 sets bit 7 only where the gap byte is 0.
  static KEST_ALWAYS_INLINE bool read_rising_pair(const uint8_t*& p, const uint8_t* end,
                                                  uint32_t& gap, uint32_t& freq) noexcept {
    if (end - p >= 2) [[likely]] {
      const uint32_t x = load_le16(p);
      if ((((x - 1) | x) & 0x8080) == 0) [[likely]] {
        gap = x & 0xff;
        freq = x >> 8;
        p += 2;
        return true;
      }
    }
    return read_pair(p, end, gap, freq) && gap != 0;
  }

  // read_until for one layout (kPositions == inline_positions_), the end of
  // the bytes held in a register.
  template <bool kPositions>
  KEST_ALWAYS_INLINE bool read_until_in(DocId target, DocId& doc, uint32_t& tf) noexcept {
    const uint8_t* p = p_;
    const uint8_t* const end = end_;
    uint32_t remaining = remaining_;
    uint64_t last = last_;
    uint64_t min_doc = min_doc_;
    uint64_t counted = positions_read_;
    uint32_t freq = 0;
    bool found = false;
    while (remaining != 0) {
      uint32_t gap;
      if (!read_pair(p, end, gap, freq)) [[unlikely]]
        return fail();
      const uint64_t d = last + gap;
      if (d < min_doc || d >= kNoMoreDocs) [[unlikely]]
        return fail();
      if constexpr (kPositions) {
        if (!skip_varints32(p, end, freq)) [[unlikely]]
          return fail();
      }
      last = d;
      min_doc = d + 1;
      --remaining;
      counted += freq;
      if (last >= target) {
        found = true;
        break;
      }
    }
    p_ = p;
    remaining_ = remaining;
    last_ = last;
    min_doc_ = min_doc;
    positions_read_ = counted;
    if (!found) return false;
    doc = static_cast<DocId>(last);
    tf = freq;
    return true;
  }

  // Decodes the entry at p: its document becomes last (the next must lie at
  // or above min_doc, which moves past it) and its frequency freq; false on
  // damage, with last and min_doc unchanged.
  KEST_ALWAYS_INLINE bool decode(const uint8_t*& p, uint64_t& last, uint64_t& min_doc,
                                 uint32_t& freq) const noexcept {
    uint32_t gap;
    if (!read_pair(p, end_, gap, freq)) [[unlikely]]
      return false;
    const uint64_t d = last + gap;
    if (d < min_doc || d >= kNoMoreDocs) [[unlikely]]
      return false;
    if (inline_positions_ && !skip_varints32(p, end_, freq)) [[unlikely]]
      return false;
    last = d;
    min_doc = d + 1;
    return true;
  }

  const uint8_t* begin_ = nullptr;
  const uint8_t* data_ = nullptr;  // the first entry
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;  // the end of the entries
  uint32_t remaining_ = 0;
  uint64_t last_ = 0;     // gaps count from here
  uint64_t min_doc_ = 0;  // the smallest document the next entry may hold
  bool inline_positions_ = false;
  bool split_ = false;
  bool damaged_ = false;

  // The positions of the entries read so far (the sum of their
  // frequencies), counted from the list's start: after a reposition, from
  // the count the table gives for the block's start.
  uint64_t positions_read_ = 0;

  // Positions apart (split_ only): the stream, and the block table's
  // entries (null without a table: one block).
  uint32_t doc_freq_ = 0;
  uint32_t block_count_ = 0;
  const uint8_t* table_ = nullptr;
  const uint8_t* pos_begin_ = nullptr;
  const uint8_t* pos_end_ = nullptr;
  // Where positions() left off: in block mark_block_, the position numbered
  // mark_count_ (counted from the list's start) is at mark_pos_, and the
  // block's positions end at mark_pos_end_, after position mark_count_end_.
  // Kept across calls so that asking for entries of one block in order
  // passes over each position once.
  mutable uint32_t mark_block_ = UINT32_MAX;
  mutable uint64_t mark_count_ = 0;
  mutable uint64_t mark_count_end_ = 0;
  mutable const uint8_t* mark_pos_ = nullptr;
  mutable const uint8_t* mark_pos_end_ = nullptr;
  // The positions of the entry answered last (they end at mark_pos_), for a
  // caller asking twice about one entry.
  mutable const uint8_t* last_start_ = nullptr;
};

}  // namespace kest::inverted::postings
