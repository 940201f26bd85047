#include "inverted/postings_cursor.h"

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
  c.has_positions_ = header->format == PostingsFormat::Positions;
  c.p_ = list.data() + header->data_start;
  c.data_ = c.p_;
  return c;
}

PositionReader PostingCursor::positions(uint32_t tf) const noexcept {
  if (!has_positions_) return PositionReader();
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
}

bool PostingCursor::fail() noexcept {
  damaged_ = true;
  remaining_ = 0;
  p_ = end_;
  return false;
}

}  // namespace kest::inverted::postings
