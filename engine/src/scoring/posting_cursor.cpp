/*
 * Opens a cursor past its list's header and repositions it at block starts, with every damaged
 * input leaving a cursor that reads nothing.
 */
#include "scoring/posting_cursor.h"

#include "inverted/postings_format.h"

namespace kest::search {

PostingCursor PostingCursor::open(std::span<const uint8_t> list) {
  using inverted::postings::ListHeader;
  using inverted::postings::PostingsFormat;
  PostingCursor c;
  c.begin_ = list.data();
  c.end_ = list.data() + list.size();
  // Set before parsing, so a rejected header returns a cursor with no entries left, positioned at
  // the end.
  c.p_ = c.end_;
  // Scorers have no error channel: a damaged header reads as an empty list.
  const Result<ListHeader> header = inverted::postings::parse_list_header(list);
  if (!header || header->data_start > list.size()) return c;
  c.remaining_ = header->doc_freq;
  c.has_positions_ = header->format == PostingsFormat::Positions;
  c.p_ = list.data() + header->data_start;
  return c;
}

void PostingCursor::reposition(size_t offset, uint32_t remaining, DocId last) noexcept {
  const auto size = static_cast<size_t>(end_ - begin_);
  // Clamped so an offset past the list leaves p_ at end_, where any further read fails.
  p_ = begin_ + (offset < size ? offset : size);
  remaining_ = remaining;
  last_ = last;
  // Computed in 64 bits so that a last of the largest DocId does not wrap, and the next entry must
  // still rise strictly above last.
  min_doc_ = uint64_t{last} + 1;
}

bool PostingCursor::fail() noexcept {
  remaining_ = 0;
  p_ = end_;
  return false;
}

}  // namespace kest::search
