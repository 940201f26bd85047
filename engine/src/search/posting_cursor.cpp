#include "search/posting_cursor.h"

#include <bit>

#include "core/bytes.h"

namespace kest::search {
namespace {

constexpr size_t kHeaderSize = 5;  // u32 document count, u8 tag

}  // namespace

size_t posting_data_start(std::span<const uint8_t> list) noexcept {
  if (list.size() < kHeaderSize) return list.size();
  const uint8_t tag = list[4];
  if (tag == kTagBlockMax) {
    if (list.size() < 7) return list.size();
    return 7 + 8 * size_t{load_le16(list.data() + 5)};
  }
  if (tag == kTagPositions) {
    if (load_le32(list.data()) <= kPostingBlockSize) return kHeaderSize;
    if (list.size() < 17) return list.size();
    // 64-bit sums: 8 x a u32 count plus a u32 length cannot wrap.
    const uint64_t start = 17 + 8 * uint64_t{load_le32(list.data() + 5)} +
                           uint64_t{load_le32(list.data() + 13)};
    return start > list.size() ? list.size() : static_cast<size_t>(start);
  }
  return kHeaderSize;
}

PostingCursor PostingCursor::open(std::span<const uint8_t> list) noexcept {
  PostingCursor c;
  c.data_ = list.data();
  c.size_ = list.size();
  if (list.size() < kHeaderSize) {
    c.pos_ = list.size();
    return c;
  }
  c.remaining_ = load_le32(list.data());
  c.has_positions_ = list[4] == kTagPositions;
  c.pos_ = posting_data_start(list);
  if (c.pos_ > c.size_) c.pos_ = c.size_;
  return c;
}

void PostingCursor::reposition(size_t offset, uint32_t remaining, DocId last) noexcept {
  pos_ = offset < size_ ? offset : size_;
  remaining_ = remaining;
  last_ = last;
  min_doc_ = uint64_t{last} + 1;
}

bool PostingCursor::read_varint_long(const uint8_t* p, uint32_t& out) noexcept {
  // At least 5 bytes are readable from p. The fifth byte supplies bits 28 and
  // up and must end the varint.
  uint32_t v = p[0] & 0x7Fu;
  for (uint32_t i = 1; i < 5; ++i) {
    const uint32_t byte = p[i];
    v |= (byte & 0x7Fu) << (7 * i);
    if (byte < 0x80) {
      pos_ += i + 1;
      out = v;
      return true;
    }
  }
  return false;
}

bool PostingCursor::read_varint_near_end(uint32_t& out) noexcept {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 5 && pos_ + i < size_; ++i) {
    const uint32_t byte = data_[pos_ + i];
    v |= (byte & 0x7Fu) << (7 * i);
    if (byte < 0x80) {
      pos_ += i + 1;
      out = v;
      return true;
    }
  }
  return false;
}

bool PostingCursor::skip_varints(uint32_t count) noexcept {
  // Each varint ends at a byte below 0x80. Eight bytes at a time while eight
  // remain (the bytes with a clear high bit are the ends; stop right after the
  // count-th), then byte by byte, so nothing past the list is read whatever
  // count a damaged list claims.
  size_t pos = pos_;
  while (count > 0) {
    if (size_ - pos >= 8) {
      uint64_t ends = ~load_le64(data_ + pos) & 0x8080808080808080ull;
      while (ends != 0) {
        if (--count == 0) {
          pos_ = pos + static_cast<size_t>(std::countr_zero(ends) / 8) + 1;
          return true;
        }
        ends &= ends - 1;
      }
      pos += 8;
      continue;
    }
    if (pos >= size_) return false;
    if (data_[pos++] < 0x80) --count;
  }
  pos_ = pos;
  return true;
}

bool PostingCursor::fail() noexcept {
  remaining_ = 0;
  pos_ = size_;
  return false;
}

}  // namespace kest::search
