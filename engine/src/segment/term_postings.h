#pragma once

// A term's place in a segment (TermState) and a sequential cursor over its
// postings list (PostingsCursor), as the multi-term queries read them. The
// scorers, which skip by blocks, and the positional queries open
// inverted::postings::PostingCursor on the same list bytes instead.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "inverted/postings_format.h"
#include "inverted/term_dict.h"

namespace kest::segment {

// A list end that stands for "the end of the field's postings".
inline constexpr uint64_t kToPostingsEnd = UINT64_MAX;

struct TermState {
  uint64_t offset = 0;    // the list's offset inside the field's postings
  uint32_t doc_freq = 0;  // 0 when fewer than 5 bytes remain from the offset
  FieldId field;
  // Where the list ends inside the field's postings: a reader verifies and
  // hands out only [offset, end). kToPostingsEnd when unknown.
  uint64_t end = kToPostingsEnd;

  bool operator==(const TermState&) const = default;
};

// A term's list inside its field's postings: [offset, end).
struct ListRange {
  uint64_t offset = 0;
  uint64_t end = 0;
};

// The term's list in a dictionary whose outputs are list offsets, the lists
// laid out in term order: the term's output, and the output of the next term
// as its end (`postings_size` after the last term, and also when the next
// output does not lie in (offset, postings_size], which only a damaged
// dictionary gives). None when the dictionary lacks the term.
// IndexCorrupted "invalid FST data in term dictionary" for a damaged node on
// the way, "invalid UTF-8 in term dictionary" for a miss at a node holding a
// label UTF-8 never holds (as TermDict::get). `before_node(address)` runs
// before each node is read, so that a dictionary whose bytes are verified on
// demand can verify the node's bytes (they end at the address); its errors
// end the lookup.
Result<std::optional<ListRange>> find_list(
    const inverted::term_dict::TermDict& dict, std::span<const uint8_t> term,
    uint64_t postings_size, const std::function<Result<void>(uint64_t address)>& before_node);

// Reads one list entry after the other: a document gap, a term frequency
// and, in lists with positions, that many position gaps (the first
// absolute), inline or from the list's positions stream. Views the bytes
// from the term's offset to the end of its field's postings, which must
// outlive it.
class PostingsCursor {
 public:
  // Positions the cursor at the list's data start, before its first
  // document. A list of fewer than 5 bytes is an empty Plain list.
  // IndexCorrupted when the list's header or block table is damaged.
  static Result<PostingsCursor> open(std::span<const uint8_t> list);

  std::span<const uint8_t> list() const noexcept { return list_; }
  inverted::postings::PostingsFormat format() const noexcept { return format_; }
  uint32_t doc_freq() const noexcept { return doc_freq_; }
  bool has_positions() const noexcept { return inverted::postings::carries_positions(format_); }
  // Documents not read yet.
  uint32_t remaining() const noexcept { return remaining_; }
  // The document and frequency read last (0 before the first read).
  DocId doc() const noexcept { return doc_; }
  uint32_t freq() const noexcept { return freq_; }

  // Reads the next document, skipping its positions; false once every
  // document was read. IndexCorrupted when the entries end early or hold an
  // overlong number (the cursor is then unusable).
  Result<bool> next();
  // The same, replacing `positions` with the document's absolute positions
  // (empty in lists without positions).
  Result<bool> next_with_positions(std::vector<uint32_t>& positions);

 private:
  Result<bool> read_entry(std::vector<uint32_t>* positions);

  // The entries (in lists with positions apart, only up to their end) and,
  // for those lists, the positions stream, read alongside.
  std::span<const uint8_t> list_;
  size_t position_ = 0;
  std::span<const uint8_t> positions_stream_;
  size_t stream_position_ = 0;
  uint32_t remaining_ = 0;
  uint32_t doc_freq_ = 0;
  DocId doc_ = 0;
  uint32_t freq_ = 0;
  inverted::postings::PostingsFormat format_ = inverted::postings::PostingsFormat::Plain;
};

}  // namespace kest::segment
