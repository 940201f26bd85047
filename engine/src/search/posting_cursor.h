#pragma once

// Reading state over one term's posting list, as the term scorers use it.
//
// A list starts with a u32 document count and a tag byte (2 block-max, 3 with
// positions, anything else plain); its entries are a LEB128 document gap and a
// LEB128 term frequency, followed in lists with positions by that many
// position varints, which are skipped here. Fewer than 5 bytes form an empty
// list.
//
// The bytes come from segment data whose checksums were checked on open, but
// nothing here trusts them: every read is bounded by the span, and a list that
// ends early, holds an over-long varint, or whose documents do not rise
// strictly below kNoMoreDocs reads as exhausted from that entry on.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/check.h"
#include "core/ids.h"

namespace kest::search {

inline constexpr uint8_t kTagBlockMax = 2;
inline constexpr uint8_t kTagPositions = 3;
// Postings per block in lists with a block table.
inline constexpr uint32_t kPostingBlockSize = 128;

// The offset of a list's first entry: plain 5; block-max 7 + 8 x the u16 block
// count at 5; with positions 5 up to 128 documents, else 17 + 8 x the u32
// block count at 5 + the u32 impacts length at 13. A header too short for the
// fields it reads gives the list's length (no entries can be read).
size_t posting_data_start(std::span<const uint8_t> list) noexcept;

class PostingCursor {
 public:
  PostingCursor() = default;
  // A cursor on the list's first entry.
  static PostingCursor open(std::span<const uint8_t> list) noexcept;

  // Reads the next entry into doc and tf. Answers false, and stays exhausted,
  // when no entry remains or the entry is damaged.
  KEST_ALWAYS_INLINE bool read(DocId& doc, uint32_t& tf) noexcept {
    if (remaining_ == 0) [[unlikely]]
      return false;
    uint32_t gap;
    uint32_t freq;
    if (!read_varint(gap) || !read_varint(freq)) [[unlikely]]
      return fail();
    const uint64_t d = last_ + gap;
    if (d < min_doc_ || d >= kNoMoreDocs) [[unlikely]]
      return fail();
    if (has_positions_ && !skip_positions(freq)) [[unlikely]]
      return fail();
    --remaining_;
    last_ = d;
    min_doc_ = d + 1;
    doc = static_cast<DocId>(d);
    tf = freq;
    return true;
  }

  // Moves to a block start: the next entry is read at offset, remaining
  // entries follow, and the next gap counts from last (the previous block's
  // last document). An offset past the list leaves nothing to read.
  void reposition(size_t offset, uint32_t remaining, DocId last) noexcept;

  uint32_t remaining() const noexcept { return remaining_; }
  bool has_positions() const noexcept { return has_positions_; }
  size_t position() const noexcept { return pos_; }

 private:
  KEST_ALWAYS_INLINE bool read_varint(uint32_t& out) noexcept {
    if (size_ - pos_ >= 5) [[likely]] {
      const uint8_t* p = data_ + pos_;
      uint32_t v = p[0];
      if (v < 0x80) {
        pos_ += 1;
        out = v;
        return true;
      }
      return read_varint_long(p, out);
    }
    return read_varint_near_end(out);
  }
  // Most position gaps fit one byte: when the next count (at most 8) bytes
  // all have a clear high bit, they are exactly the count varints.
  KEST_ALWAYS_INLINE bool skip_positions(uint32_t count) noexcept {
    if (count - 1 < 8 && size_ - pos_ >= 8) {
      const uint64_t first = ~uint64_t{0} >> (64 - 8 * count);
      if ((load_le64(data_ + pos_) & first & 0x8080808080808080ull) == 0) {
        pos_ += count;
        return true;
      }
    }
    return skip_varints(count);
  }
  bool read_varint_long(const uint8_t* p, uint32_t& out) noexcept;
  KEST_NOINLINE bool read_varint_near_end(uint32_t& out) noexcept;
  // Skips count varints without decoding them.
  bool skip_varints(uint32_t count) noexcept;
  KEST_NOINLINE bool fail() noexcept;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint32_t remaining_ = 0;
  uint64_t last_ = 0;     // gaps count from here
  uint64_t min_doc_ = 0;  // the smallest document the next entry may hold
  bool has_positions_ = false;
};

}  // namespace kest::search
