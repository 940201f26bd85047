#include "inverted/postings_cursor.h"

// Block-at-a-time reading of the layouts described in postings_format.cpp.

#include <algorithm>
#include <string>

#include "inverted/leb128.h"
#include "inverted/varint_kernels.h"

namespace kest::inverted::postings {
namespace {

constexpr size_t kFailed = 0;  // no block ends at offset 0: data starts at 5 or later

}  // namespace

Result<ListCursor> ListCursor::open(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(ListHeader header, parse_list_header(list));
  ListCursor cursor;
  cursor.list_ = list;
  cursor.header_ = header;
  cursor.unloaded_ = header.doc_freq;
  if (header.doc_freq == 0) return cursor;
  if (!cursor.load_block(0, header.data_start, 0)) return cursor.status().error();
  return cursor;
}

Result<void> ListCursor::status() const {
  if (damage_ == nullptr) return ok();
  return KestError::corrupted(std::string("postings list: ") + damage_);
}

DocId ListCursor::exhaust() {
  doc_ = kNoMoreDocs;
  index_ = 0;
  block_docs_ = 0;
  unloaded_ = 0;
  return doc_;
}

DocId ListCursor::fail(const char* why) {
  damage_ = why;
  return exhaust();
}

DocId ListCursor::next_block() {
  if (unloaded_ == 0) return exhaust();
  const DocId base = docs_[block_docs_ - 1];
  if (!load_block(block_ + 1, next_offset_, base)) return doc_;
  return doc_;
}

DocId ListCursor::advance_blocks(DocId target) {
  if (!header_.has_table()) {
    // No table: chunks are found only by decoding the ones before them.
    while (docs_[block_docs_ - 1] < target) {
      if (unloaded_ == 0) return exhaust();
      if (!load_block(block_ + 1, next_offset_, docs_[block_docs_ - 1])) return doc_;
    }
  } else {
    const uint8_t* entries = list_.data() + header_.entries_offset;
    const bool short_lengths = header_.format == PostingsFormat::BlockMax;
    uint32_t k = block_ + 1;
    uint64_t offset = next_offset_;
    DocId base = docs_[block_docs_ - 1];
    while (k < header_.block_count) {
      const uint8_t* entry = entries + size_t{k} * kBlockEntrySize;
      const DocId last = load_le32(entry);
      if (last >= target) break;
      offset += short_lengths ? load_le16(entry + 6) : load_le32(entry + 4);
      base = last;
      ++k;
    }
    if (k == header_.block_count) return exhaust();
    if (offset > list_.size()) return fail("blocks reach beyond the list");
    unloaded_ = header_.doc_freq - kBlockSize * k;
    if (!load_block(k, static_cast<size_t>(offset), base)) return doc_;
  }
  uint32_t i = 0;
  while (docs_[i] < target) ++i;
  index_ = i;
  doc_ = docs_[i];
  return doc_;
}

bool ListCursor::load_block(uint32_t block, size_t offset, DocId base) {
  const uint32_t count = std::min(kBlockSize, unloaded_);
  size_t limit = list_.size();
  const bool exact = header_.has_table();
  if (exact) {
    const uint8_t* entry = list_.data() + header_.entries_offset + size_t{block} * kBlockEntrySize;
    const uint64_t length =
        header_.format == PostingsFormat::BlockMax ? load_le16(entry + 6) : load_le32(entry + 4);
    if (offset + length > list_.size()) {
      fail("block reaches beyond the list");
      return false;
    }
    limit = offset + static_cast<size_t>(length);
  }
  if (offset > limit) {
    fail("block starts beyond the list");
    return false;
  }
  const size_t end = decode_block(offset, limit, exact, count, base);
  if (end == kFailed) return false;
  if (exact && docs_[count - 1] != load_le32(list_.data() + header_.entries_offset +
                                             size_t{block} * kBlockEntrySize)) {
    fail("block's last document disagrees with its table entry");
    return false;
  }
  block_ = block;
  block_docs_ = count;
  index_ = 0;
  unloaded_ -= count;
  next_offset_ = end;
  block_end_ = limit;
  doc_ = docs_[0];
  return true;
}

size_t ListCursor::decode_block(size_t offset, size_t limit, bool exact, uint32_t count,
                                DocId base) {
  if (header_.format == PostingsFormat::Positions) {
    return decode_with_positions(offset, limit, exact, count, base);
  }
  return decode_pairs(offset, limit, exact, count, base);
}

size_t ListCursor::decode_pairs(size_t offset, size_t limit, bool exact, uint32_t count,
                                DocId base) {
  const size_t avail = limit - offset;
  const size_t used = decode_varints(list_.data() + offset, avail, raw_, size_t{2} * count);
  if (used == kVarintDecodeFailed) {
    fail("postings end early or hold an overlong number");
    return kFailed;
  }
  if (exact && used != avail) {
    fail("block length disagrees with its postings");
    return kFailed;
  }
  // Only the list's very first delta may be 0 (document 0). The sum runs in
  // 64 bits beside the 32-bit prefix sum so that wrapping is seen.
  const uint32_t first_min = (offset == header_.data_start) ? 0 : 1;
  uint32_t smallest = raw_[0] >= first_min ? UINT32_MAX : 0;
  uint64_t total = 0;
  DocId running = base;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t delta = raw_[2 * i];
    running += delta;
    total += delta;
    docs_[i] = running;
    freqs_[i] = raw_[2 * i + 1];
  }
  for (uint32_t i = 1; i < count; ++i) smallest = std::min(smallest, raw_[2 * i]);
  if (smallest == 0 || uint64_t{base} + total >= kNoMoreDocs) {
    fail("documents do not rise");
    return kFailed;
  }
  return offset + used;
}

size_t ListCursor::decode_with_positions(size_t offset, size_t limit, bool exact, uint32_t count,
                                         DocId base) {
  const uint8_t* const start = list_.data();
  const uint8_t* p = start + offset;
  const uint8_t* end = start + limit;
  uint64_t running = base;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t delta = 0;
    uint32_t tf = 0;
    if (!get_varint32(p, end, delta) || !get_varint32(p, end, tf)) {
      fail("postings end early or hold an overlong number");
      return kFailed;
    }
    if (delta == 0 && !(i == 0 && offset == header_.data_start)) {
      fail("documents do not rise");
      return kFailed;
    }
    running += delta;
    position_offsets_[i] = static_cast<uint32_t>(p - start);
    if (!skip_varints32(p, end, tf)) {
      fail("positions end before the term frequency is reached");
      return kFailed;
    }
    docs_[i] = static_cast<DocId>(running);
    freqs_[i] = tf;
  }
  if (running >= kNoMoreDocs) {
    fail("documents do not rise");
    return kFailed;
  }
  if (exact && p != end) {
    fail("block length disagrees with its postings");
    return kFailed;
  }
  return static_cast<size_t>(p - start);
}

Result<std::span<const uint32_t>> ListCursor::positions() {
  if (!has_positions() || doc_ == kNoMoreDocs) return std::span<const uint32_t>();
  const uint64_t key = (uint64_t{block_} << 8) | index_;
  if (positions_for_ == key) return std::span<const uint32_t>(positions_);
  const uint8_t* p = list_.data() + position_offsets_[index_];
  const uint8_t* end = list_.data() + block_end_;
  const uint32_t tf = freqs_[index_];
  positions_.clear();
  positions_.reserve(tf);  // bounded: the block decode skipped tf numbers inside the bytes
  uint32_t position = 0;
  for (uint32_t i = 0; i < tf; ++i) {
    uint32_t delta = 0;
    if (!get_varint32(p, end, delta)) {
      return KestError::corrupted("postings list: positions hold an overlong number");
    }
    position += delta;
    positions_.push_back(position);
  }
  positions_for_ = key;
  return std::span<const uint32_t>(positions_);
}

}  // namespace kest::inverted::postings
