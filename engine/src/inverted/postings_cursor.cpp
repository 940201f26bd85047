#include "inverted/postings_cursor.h"

#include "core/bytes.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

Result<void> PositionReader::read_into(std::vector<uint32_t>& out) {
  out.clear();
  // Each position takes at least one byte, so the bytes bound the count.
  out.reserve(static_cast<size_t>(end_ - p_));
  uint32_t position = 0;
  while (next(position)) out.push_back(position);
  if (damaged_) return KestError::corrupted("postings list: damaged positions");
  return ok();
}

bool PositionReader::fail() noexcept {
  damaged_ = true;
  p_ = end_;
  return false;
}

PostingCursor PostingCursor::open(std::span<const uint8_t> list) {
  PostingCursor c;
  c.begin_ = list.data();
  c.end_ = list.data() + list.size();
  c.p_ = c.end_;
  c.data_ = c.end_;
  // Scorers have no error channel: a damaged header reads as an empty list.
  const Result<ListHeader> header = parse_list_header(list);
  if (!header) {
    c.damaged_ = true;
    return c;
  }
  // Fewer bytes than a header: an empty list, not a damaged one.
  if (header->data_start > list.size()) return c;
  c.remaining_ = header->doc_freq;
  c.inline_positions_ = header->format == PostingsFormat::Positions;
  c.p_ = list.data() + header->data_start;
  c.data_ = c.p_;
  if (header->format == PostingsFormat::SplitPositions) {
    // The header checked both streams against the bytes.
    c.split_ = true;
    c.end_ = c.data_ + header->data_length;
    c.doc_freq_ = header->doc_freq;
    c.block_count_ = header->block_count;
    if (header->has_table()) c.table_ = list.data() + header->entries_offset;
    c.pos_begin_ = list.data() + header->positions_offset;
    c.pos_end_ = c.pos_begin_ + header->positions_length;
  }
  return c;
}

PositionReader PostingCursor::split_positions(uint32_t tf) const noexcept {
  if (remaining_ >= doc_freq_ || tf == 0) return PositionReader::damaged();
  // The entry read last: remaining_ counts the entries after it.
  const uint32_t block = (doc_freq_ - remaining_ - 1) / kBlockSize;
  if (mark_block_ == block && mark_count_ == positions_read_ && last_start_ != nullptr) {
    return PositionReader(last_start_, mark_pos_);
  }
  // Damage forgets the mark, so that no later call trusts it.
  const auto damaged = [this] {
    mark_block_ = UINT32_MAX;
    last_start_ = nullptr;
    return PositionReader::damaged();
  };
  const uint64_t first = positions_read_ - tf;  // the entry's first position
  if (mark_block_ != block || mark_count_ > first) {
    // Start over at the block's first position, found in the table. A
    // block's positions are read within its own stretch of the stream, so
    // that a damaged block cannot pass for a sound one by reading its
    // neighbour's.
    uint64_t byte_at = 0;
    uint64_t count_at = 0;
    const auto stream = static_cast<uint64_t>(pos_end_ - pos_begin_);
    uint64_t byte_stop = stream;
    uint64_t count_stop = UINT64_MAX;
    if (table_ != nullptr) {
      if (block >= block_count_) return damaged();
      const uint8_t* entry = table_ + size_t{block} * kSplitBlockEntrySize;
      byte_stop = load_le32(entry + 8);
      count_stop = load_le32(entry + 12);
      if (block > 0) {
        byte_at = load_le32(entry - kSplitBlockEntrySize + 8);
        count_at = load_le32(entry - kSplitBlockEntrySize + 12);
      }
    } else if (block > 0) {
      return damaged();
    }
    if (byte_at > byte_stop || byte_stop > stream || count_at > first) return damaged();
    mark_block_ = block;
    mark_count_ = count_at;
    mark_count_end_ = count_stop;
    mark_pos_ = pos_begin_ + byte_at;
    mark_pos_end_ = pos_begin_ + byte_stop;
  }
  // The entry's positions must lie inside its block, by count as by byte.
  if (positions_read_ > mark_count_end_) return damaged();
  const uint8_t* q = mark_pos_;
  if (!skip_varints32(q, mark_pos_end_, first - mark_count_)) return damaged();
  const uint8_t* start = q;
  if (!skip_varints32(q, mark_pos_end_, tf)) return damaged();
  mark_count_ = positions_read_;
  mark_pos_ = q;
  last_start_ = start;
  return PositionReader(start, q);
}

PositionReader PostingCursor::inline_positions(uint32_t tf) const noexcept {
  // The entry ends with its tf position varints, each closed by a byte below
  // 0x80, and the byte before them closes its tf varint: the (tf + 1)-th such
  // byte back from the end is where the positions start.
  const uint8_t* start = p_;
  uint64_t ends = 0;
  while (true) {
    if (start == data_) return PositionReader::damaged();
    if ((start[-1] & 0x80) == 0) {
      if (ends == tf) break;
      ++ends;
    }
    --start;
  }
  return PositionReader(start, p_);
}

void PostingCursor::reposition(size_t offset, uint32_t remaining, DocId last) noexcept {
  const auto size = static_cast<size_t>(end_ - begin_);
  p_ = begin_ + (offset < size ? offset : size);
  remaining_ = remaining;
  last_ = last;
  min_doc_ = uint64_t{last} + 1;
  // The positions before the block, for positions apart; a block the table
  // does not hold counts none, and positions() then finds the damage.
  positions_read_ = 0;
  if (table_ != nullptr && remaining < doc_freq_) {
    const uint32_t block = (doc_freq_ - remaining) / kBlockSize;
    if (block > 0 && block <= block_count_) {
      positions_read_ = load_le32(table_ + size_t{block - 1} * kSplitBlockEntrySize + 12);
    }
  }
}

bool PostingCursor::fail() noexcept {
  damaged_ = true;
  remaining_ = 0;
  p_ = end_;
  return false;
}

}  // namespace kest::inverted::postings
