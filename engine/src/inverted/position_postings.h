#pragma once

// Lists with positions, the lists of text fields: the writer (SplitPositions,
// tag 4, or the older inline Positions, tag 3, still written for tests of
// segments made before), with the per-block impacts that bound scores, and
// a sequential reader of both, which the inverted merge uses for lists with
// inline positions. Queries read the same lists, positions included, with
// PostingCursor (postings_cursor.h); lists with the positions apart are read
// a block at a time by the phrase and span queries and the merge
// (split_block.h).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

// Builds one term's list document by document. One writer serves all terms of
// a field: everything is cleared after each list, keeping its capacity.
class PositionPostingListWriter {
 public:
  // REQUIRES: format carries positions.
  explicit PositionPostingListWriter(PostingsFormat format = PostingsFormat::SplitPositions)
      : format_(format) {
    KEST_CHECK(carries_positions(format));
    max_tf_by_norm_.fill(0);
  }

  // Adds a document with its positions (non-decreasing, at least one: the
  // term frequency is their number) and its norm byte (the encoded field
  // length, or 1 for a field without norms).
  // REQUIRES: doc above the previous document of the list; positions not empty.
  void add(DocId doc, std::span<const uint32_t> positions, uint8_t norm);

  uint32_t size() const noexcept { return doc_count_; }

  // Appends the list of the documents added so far to `out` and resets the
  // writer. Above 128 documents the list carries a block table, the list's
  // largest tf and the impacts; up to 128 documents only the data (and, for
  // SplitPositions, the two stream lengths).
  void write_into(std::vector<uint8_t>& out);

 private:
  void close_block();
  void reset();
  bool split() const noexcept { return format_ == PostingsFormat::SplitPositions; }

  PostingsFormat format_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> positions_;  // SplitPositions only
  uint64_t position_count_ = 0;     // SplitPositions: the positions written
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> impacts_;
  // Per norm byte, the largest tf seen in the current block (0 = not seen),
  // reset only at the bytes listed in seen_norms_.
  std::array<uint32_t, 256> max_tf_by_norm_;
  std::vector<uint8_t> seen_norms_;
  uint32_t doc_count_ = 0;
  DocId last_doc_ = 0;
  uint32_t largest_tf_ = 0;
  uint32_t block_docs_ = 0;
  size_t block_start_ = 0;
  uint32_t block_count_ = 0;
};

// Reads a list with positions (or the data of any list, skipping nothing) one
// document after the other. The scan is linear: the block table is not used
// to skip. Views the list's bytes, which must outlive it.
class PositionPostingListReader {
 public:
  // Positions the reader at the list's data start. Lists shorter than 5 bytes
  // have no documents. A list whose tag is neither 3 nor 4 is read without
  // positions (each document then has none: see has_positions).
  // IndexCorrupted as parse_list_header.
  static Result<PositionPostingListReader> open(std::span<const uint8_t> list);

  struct Advance {
    bool found = false;
    DocId doc = 0;
  };
  // Moves to the first document at or beyond target and decodes its
  // positions; stays put when the reader stands on such a document already.
  // Not found (with the last document read) when the list ends first.
  // IndexCorrupted when the bytes end before the list does, a document does
  // not rise above the one before, or a positions list has a document with
  // no position; the reader is then exhausted.
  Result<Advance> advance(DocId target);

  // Reads the next document, replacing `out` with its positions (the reader's
  // own positions() are left alone); none when the list is exhausted.
  // IndexCorrupted as advance.
  Result<std::optional<DocId>> next_into(std::vector<uint32_t>& out);

  DocId doc() const noexcept { return doc_; }
  uint32_t term_frequency() const noexcept { return tf_; }
  uint32_t first_position() const noexcept { return first_position_; }
  std::span<const uint32_t> positions() const noexcept { return positions_; }
  uint32_t remaining() const noexcept { return remaining_; }
  bool on_document() const noexcept { return on_doc_; }
  // False for a list whose tag is neither 3 nor 4: its documents carry no
  // positions.
  bool has_positions() const noexcept { return has_positions_; }

 private:
  explicit PositionPostingListReader(const ListHeader& header, std::span<const uint8_t> list);
  Result<void> read_entry();
  Result<void> decode_positions(std::vector<uint32_t>& out);

  // The document data; for SplitPositions it ends where the positions
  // stream starts, which is read alongside from pos_cursor_.
  std::span<const uint8_t> list_;
  size_t cursor_ = 0;
  std::span<const uint8_t> positions_stream_;
  size_t pos_cursor_ = 0;
  bool split_ = false;
  uint32_t remaining_ = 0;
  uint32_t doc_freq_ = 0;
  DocId doc_ = 0;
  uint32_t tf_ = 0;
  uint32_t first_position_ = 0;
  std::vector<uint32_t> positions_;
  bool on_doc_ = false;
  bool has_positions_ = true;
};

}  // namespace kest::inverted::postings
