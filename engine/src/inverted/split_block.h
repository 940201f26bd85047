#pragma once

// The block decoder of lists with the positions apart (SplitPositions, tag
// 4), for readers that move through a list a block of 128 documents at a
// time (the positional walk of the phrase and span queries): a block's
// document gaps and frequencies are decoded together (one bulk decode) into
// arrays, the documents summed from the gaps, and an entry's positions
// located on demand from the frequencies already decoded, passing over each
// position byte at most once per block when entries are asked for in order.
//
// The bytes come from segment data whose checksums may not have been
// checked: every block is checked against the table (its data and positions
// lie inside their streams, its documents rise and end where the table
// says) before it is used, and positions are read only inside the block's
// own position bytes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/ids.h"
#include "inverted/postings_cursor.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

class SplitBlockReader {
 public:
  // Past every document: entries past a decoded block's count hold
  // kNoMoreDocs for this many more than a block holds, so that readers may
  // load eight documents from any entry of the block.
  static constexpr uint32_t kDocsTail = 8;

  // Not defaulted: value-initialising a defaulted one would zero the block
  // arrays first, kilobytes of stores to memory a search has usually left
  // cold.
  SplitBlockReader() noexcept {}  // NOLINT(modernize-use-equals-default)

  // Views the list (whose bytes must outlive the reader); no block is
  // decoded. REQUIRES: header parsed from list by parse_list_header, of
  // format SplitPositions (which checked that both streams and the table lie
  // inside the bytes).
  void open(std::span<const uint8_t> list, const ListHeader& header) noexcept;

  uint32_t block_count() const noexcept { return block_count_; }
  // The last document of block k by the table. REQUIRES: has_table(), k
  // below block_count().
  DocId table_last(uint32_t k) const noexcept;
  bool has_table() const noexcept { return table_ != nullptr; }

  // Decodes block k of the list. Its documents must rise above after (none
  // when after is kNoMoreDocs) and above the table's last document of the
  // block before, and end where the table says. False when the block is
  // damaged; nothing of the block before is then to be read.
  bool decode(uint32_t k, DocId after) noexcept;
  // Leaves the reader with no block, past the last one: decode(block() + 1)
  // is then past the list.
  void finish() noexcept {
    block_ = block_count_;
    count_ = 0;
  }

  // The block decoded last (UINT32_MAX before the first).
  uint32_t block() const noexcept { return block_; }
  // Its number of documents, and its documents: docs()[i] for i below
  // count(), kNoMoreDocs from count() up to kBlockSize + kDocsTail.
  uint32_t count() const noexcept { return count_; }
  const DocId* docs() const noexcept { return docs_.data(); }
  DocId last() const noexcept { return docs_[count_ - 1]; }
  // The frequency of entry i. REQUIRES: i below count().
  uint32_t tf(uint32_t i) const noexcept { return raw_[2 * i + 1]; }
  // The entries as stored, gap and frequency in turn (entry i's frequency
  // at raw()[2i + 1]), 2 x kBlockSize of them.
  const uint32_t* raw() const noexcept { return raw_.data(); }
  // The first entry whose document is at or past target. REQUIRES: a block
  // is decoded, and its last document is at or past target.
  uint32_t find(DocId target) const noexcept;

  // Entry i's positions, ascending; damaged() when they reach beyond the
  // block's position bytes. REQUIRES: i below count().
  PositionReader positions(uint32_t i) const noexcept;
  // Entry i's one position, as positions(i).next() reads it, without a
  // search for the end of the entry's positions. False when the positions
  // are damaged. REQUIRES: i below count(), tf(i) == 1.
  bool only_position(uint32_t i, uint32_t& position) const noexcept;
  // Replaces out with entry i's positions, decoded as they are passed over:
  // a reader of every entry's positions (the merge) would otherwise pass
  // over them twice, to find their end and to decode them. False when they
  // are damaged (out then holds those before the damage). REQUIRES: i below
  // count().
  bool read_positions(uint32_t i, std::vector<uint32_t>& out) const;

  // Whether the decoded block's position bytes hold exactly what its
  // entries say, as the writer leaves them: every entry at least one
  // position, the frequencies summing to the table's count of the block's
  // positions (lists with a table), and the block's bytes exactly that many
  // values, none overlong, no entry's positions passing 2^32 - 1. Decodes
  // every position of the block: run once per block by the whole-list
  // verifier (verify_list_whole), never in a walk. Positions are
  // non-decreasing within an entry, and may repeat (an n-gram filter gives
  // one term several times at one position), so their values say nothing
  // more. REQUIRES: a block is decoded.
  bool check_positions() const noexcept;

 private:
  // Where entry i's positions start, skipped to from the mark; false when
  // the positions are damaged. The mark moves only back to the block's
  // start, when the entry lies before it.
  bool entry_start(uint32_t i, const uint8_t*& start) const noexcept;
  // The number of positions of the decoded block's entries [from, to).
  uint64_t positions_between(uint32_t from, uint32_t to) const noexcept;

  // The list's block table (null for a single block), its document data and
  // its positions stream.
  const uint8_t* table_ = nullptr;
  uint32_t block_count_ = 0;
  uint32_t doc_freq_ = 0;
  const uint8_t* data_ = nullptr;
  uint32_t data_length_ = 0;
  const uint8_t* pos_ = nullptr;
  uint32_t pos_length_ = 0;
  // The decoded block: block_, its count_ documents, and its entries as
  // stored (gap and frequency in turn, the frequency of entry i at
  // raw_[2i + 1]).
  uint32_t block_ = UINT32_MAX;
  uint32_t count_ = 0;
  // Aligned for the kernels' loads (sum_gaps needs 16 bytes; with 64, no
  // load of sixteen documents crosses a cache line).
  alignas(64) std::array<DocId, kBlockSize + kDocsTail> docs_;
  alignas(64) std::array<uint32_t, 2 * kBlockSize> raw_;
  // The block's position bytes, and where positions() left off: entry
  // mark_at_'s positions start at mark_ (kept across calls so that asking
  // for a block's entries in order passes over each position once).
  const uint8_t* block_pos_ = nullptr;
  const uint8_t* block_pos_end_ = nullptr;
  mutable uint32_t mark_at_ = 0;
  mutable const uint8_t* mark_ = nullptr;
  // The positions of the entry answered last, for a caller asking twice.
  mutable uint32_t last_at_ = UINT32_MAX;
  mutable const uint8_t* last_start_ = nullptr;
  // With the AVX-512 forms: where each entry's positions start among the
  // block's, counted in positions (entry i's at starts_[i], the block's count
  // at starts_[kBlockSize]), worked out for the whole block at the first read
  // of its positions. Summing the frequencies before an entry at each read
  // took a loop whose length changed from one document to the next, its
  // exit mispredicted on most documents once other work had run in between.
  // starts_ready_: 0 not yet, 1 ready, 2 not usable (a frequency too large
  // for the sums; the frequencies are then summed at each read).
  alignas(64) mutable std::array<uint32_t, kBlockSize + 16> starts_;
  mutable uint8_t starts_ready_ = 0;
};

}  // namespace kest::inverted::postings
