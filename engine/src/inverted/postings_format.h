#pragma once

// The header and block table of one postings list, shared by the writers,
// the cursors and the scorers' per-block bounds. The byte layout is described
// at the top of postings_format.cpp.
//
// What a list must hold is checked by two verifiers, one within the other.
//
// verify_list, the check of a list's first use: the segment reader runs it
// the first time it hands a list out to a query, whether a term's lookup or
// a walk of the field's terms (prefix, wildcard, regexp, fuzzy) reaches it
// (then remembered, so a list is decoded for it once per open segment, not
// once per query). It checks what decoding the documents shows at the cost
// of one decode: the list has at least one document (a term in the
// dictionary names one) and the format its field's kind writes (text:
// positions, tag 4, or tag 3 from versions before the positions were kept
// apart; every other kind: block-max, tag 2), and for a text list the tag
// of another text list of its segment when the caller gives one (see
// ListContext::text_tag); documents rising strictly and
// below the segment's count; exactly the document frequency's entries in
// the bytes that say how long the data is (a block's length in a table, the
// data length of lists with positions apart, and for lists with inline
// positions and no table, the list's own end when the caller knows it);
// each block ending on the document its table entry names; and the score
// bounds the list stores against the entries they bound (below).
//
// Score bounds. Scorers skip a block whose stored bound cannot reach the
// score a hit needs, so a bound below an entry's score loses that entry
// without a word. The bounds are checked against the entries and the norm
// bytes the scorers read, whatever wrote either: a block's impacts must hold,
// for every entry, a pair with a frequency at least the entry's and a norm
// decoding to a length at most the entry's (BM25 rises with the frequency
// and falls with the length, under any statistics of the collection); a
// block-max entry's largest frequency must be at least each of its entries'
// (a capped value passes), and its entries, bounded as norm byte 1, must not
// read a norm of a shorter length (byte 0) when the field keeps norms; the
// list's largest frequency in a header must be at least every entry's; and
// a block's impacts must keep the writer's order (norm bytes rising), which
// lets the check make them once per block into a table of bounds by norm
// byte, written only up to the last pair's byte: an entry costs a load of
// its norm, one of the table and a compare, eight entries at a time where
// the CPU gathers (entries_above_avx2 in block_kernels.h).
//
// verify_list_whole, the full verifier: all of the above, and the
// positions, block by block (SplitBlockReader::check_positions): every entry
// has one at least, a block's frequencies sum to its table's count and its
// position bytes hold exactly that many values, none overlong or passing
// 2^32 - 1. The merge runs it over every list it rewrites; the segment
// reader runs it, once per list, before it hands a list to a reader of
// positions (phrase and span queries), so that positions are never read
// from a list whose positions were not checked. Readers of documents alone
// never pay for it.
//
// What the positions' values are is not checked, beyond their count and
// range: nothing a writer leaves bounds them. A position of 0 is any
// field's first word's; one position twice in a document's positions is
// what an ngram filter leaves for a gram found twice in one token, or a
// synonym rule for a word whose synonym is itself or is listed twice; and
// the field lengths the norms keep neither bound positions (stop words and
// the gaps between values leave holes) nor are exact above 24 words. So a
// list whose positions were all made 0, their count and bytes kept, reads
// as written: telling it needs a record of the positions' values, which
// the format does not keep.
//
// A list with inline positions and no table says nowhere where it ends:
// its callers give its end (the next term's list's start, which a walk of
// the field's terms and the merge find in the dictionary), and entries that
// stop short of it are refused (ListContext::ends_with_list). The cursors
// still check, per entry as they decode, that documents rise and that bytes
// do not run out, and read as exhausted from damage on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/ids.h"
#include "core/result.h"
#include "inverted/leb128.h"

namespace kest::inverted::postings {

enum class PostingsFormat : uint8_t {
  Plain = 0,      // any tag but 2, 3 and 4: never written, refused by the verifiers
  BlockMax = 1,   // tag 2: blocks with last document, capped max tf and byte length
  Positions = 2,  // tag 3: positions inline; no longer written, still readable
  // Tag 4: documents and frequencies apart from a positions stream, so that
  // readers that need no positions never pass over them; above 128
  // documents a block table (with each block's place in both streams) and
  // impacts.
  SplitPositions = 3,
};

// Whether lists of the format carry positions (inline or apart).
constexpr bool carries_positions(PostingsFormat format) noexcept {
  return format == PostingsFormat::Positions || format == PostingsFormat::SplitPositions;
}

// Postings per block in both block formats.
inline constexpr uint32_t kBlockSize = 128;
// Tag bytes as stored after the document frequency.
inline constexpr uint8_t kBlockMaxTag = 2;
inline constexpr uint8_t kPositionsTag = 3;
inline constexpr uint8_t kSplitPositionsTag = 4;
// u32 document frequency + u8 tag; shorter lists read as empty Plain lists.
inline constexpr size_t kListHeaderSize = 5;
// Data offset of a Plain list and of a Positions list of at most 128 documents.
inline constexpr size_t kPlainDataStart = 5;
// First block entry of a BlockMax list: header + u16 block count.
inline constexpr size_t kBlockMaxEntriesOffset = 7;
// First block entry of a Positions list: header + u32 block count + u32 largest
// tf + u32 impacts length.
inline constexpr size_t kPositionsEntriesOffset = 17;
// First block entry of a SplitPositions list: header + u32 block count + u32
// largest tf + u32 impacts length + u32 data length + u32 positions length.
inline constexpr size_t kSplitEntriesOffset = 25;
// Block entries are 8 bytes in the BlockMax and Positions formats, 16 in the
// SplitPositions format.
inline constexpr size_t kBlockEntrySize = 8;
inline constexpr size_t kSplitBlockEntrySize = 16;
// The u16 cap of a BlockMax entry's largest tf. An entry holding it means "at
// least this much": the exact frequencies are only in the data.
inline constexpr uint32_t kMaxStoredBlockTf = 65535;
// The u16 block count limits a BlockMax list to 65,535 blocks.
inline constexpr uint32_t kMaxBlockMaxBlocks = 65535;
inline constexpr uint64_t kMaxBlockMaxPostings = uint64_t{kMaxBlockMaxBlocks} * kBlockSize;

// Everything fixed-size about a list, checked against its bytes: the block
// table and impacts lie inside them and the block count agrees with the
// document frequency. Parsing allocates nothing.
struct ListHeader {
  PostingsFormat format = PostingsFormat::Plain;
  uint32_t doc_freq = 0;
  uint32_t block_count = 0;    // 0 when the list has no block table
  uint32_t largest_tf = 0;     // Positions formats with a table only: the header value
  size_t entries_offset = 0;   // first block entry (7, 17 or 25); 0 without table
  size_t entry_size = kBlockEntrySize;
  size_t impacts_offset = 0;   // Positions formats with a table only
  size_t impacts_length = 0;
  size_t data_start = kPlainDataStart;
  // SplitPositions only (checked to lie inside the bytes): the length of the
  // document data, and the positions stream that follows it.
  size_t data_length = 0;
  size_t positions_offset = 0;
  size_t positions_length = 0;

  bool has_table() const noexcept { return block_count != 0; }
};

// Reads a list's header. Fewer than 5 bytes give an empty Plain list.
// IndexCorrupted when a block table, the impacts or (SplitPositions) the
// document data or positions stream reach beyond the bytes, or the block
// count is not ceil(doc_freq / 128).
Result<ListHeader> parse_list_header(std::span<const uint8_t> list);

// The offset where the list's data starts when read as `format`: Plain 5;
// BlockMax 7 + 8 x (u16 at 5); Positions 5 up to 128 documents, else
// 17 + 8 x (u32 at 5) + (u32 at 13); SplitPositions after the two length
// varints up to 128 documents, else 25 + 16 x (u32 at 5) + (u32 at 13).
// IndexCorrupted when the bytes are too short for the fields it reads or the
// answer lies beyond them.
Result<size_t> data_start(PostingsFormat format, std::span<const uint8_t> list);

// One (term frequency, norm byte) pair of a block's impacts.
struct Impact {
  uint32_t tf = 0;
  uint8_t norm = 0;
  bool operator==(const Impact&) const = default;
};

// Walks the impacts region of a Positions or SplitPositions list block after
// block.
class ImpactsReader {
 public:
  ImpactsReader() = default;
  explicit ImpactsReader(std::span<const uint8_t> impacts) : rest_(impacts) {}

  // Replaces `out` with the next block's pairs, term frequencies made
  // absolute. IndexCorrupted when the pairs reach beyond the region or a
  // frequency passes 2^32 - 1. REQUIRES: not called more often than there
  // are blocks.
  Result<void> next_block(std::vector<Impact>& out);
  // The same pairs handed to visit(tf, norm) in order, none stored: for
  // readers that fold every block's pairs into one number. False where
  // next_block answers IndexCorrupted (pairs before the damage are handed).
  template <typename Visit>
  bool visit_next_block(Visit&& visit) noexcept {
    if (rest_.empty()) return false;
    const uint8_t count = rest_[0];
    const uint8_t* p = rest_.data() + 1;
    const uint8_t* end = rest_.data() + rest_.size();
    uint64_t tf = 0;
    for (uint8_t i = 0; i < count; ++i) {
      uint32_t step = 0;
      if (!get_varint32(p, end, step) || p == end) return false;
      tf += uint64_t{step} + 1;
      if (tf > UINT32_MAX) return false;
      visit(static_cast<uint32_t>(tf), *p++);
    }
    rest_ = rest_.subspan(static_cast<size_t>(p - rest_.data()));
    return true;
  }

 private:
  std::span<const uint8_t> rest_;
};

// The block table of a BlockMax list or of a Positions or SplitPositions list
// above 128 documents, viewing the list's bytes (which must outlive it).
class BlockTable {
 public:
  // Answers none for lists without a table (Plain lists, lists with positions
  // of at most 128 documents, lists shorter than 5 bytes); IndexCorrupted as
  // parse_list_header.
  static Result<std::optional<BlockTable>> parse(std::span<const uint8_t> list);

  PostingsFormat format() const noexcept { return header_.format; }
  uint32_t doc_freq() const noexcept { return header_.doc_freq; }
  uint32_t block_count() const noexcept { return header_.block_count; }
  // BlockMax: the largest capped entry value (0 without blocks); Positions:
  // the header value.
  uint32_t largest_tf() const noexcept { return largest_tf_; }
  // True when largest_tf() is a capped BlockMax value: some posting may have a
  // larger frequency, so a score bound must not trust it (BM25 is bounded for
  // any tf by weight x (k1 + 1)).
  bool largest_tf_saturated() const noexcept {
    return header_.format == PostingsFormat::BlockMax && largest_tf_ == kMaxStoredBlockTf;
  }
  size_t entries_offset() const noexcept { return header_.entries_offset; }
  size_t data_start() const noexcept { return header_.data_start; }
  std::span<const uint8_t> impacts() const noexcept {
    return list_.subspan(header_.impacts_offset, header_.impacts_length);
  }
  ImpactsReader impacts_reader() const { return ImpactsReader(impacts()); }
  const ListHeader& header() const noexcept { return header_; }
  std::span<const uint8_t> list() const noexcept { return list_; }

  // Block k's entry. REQUIRES: k < block_count().
  DocId last_doc(uint32_t k) const noexcept { return load_le32(entry(k)); }
  // BlockMax only: the block's largest tf, capped at 65535.
  uint32_t block_max_tf(uint32_t k) const noexcept { return load_le16(entry(k) + 4); }
  // BlockMax only: the block's entry is capped, its true maximum may be larger.
  bool block_max_tf_saturated(uint32_t k) const noexcept {
    return block_max_tf(k) == kMaxStoredBlockTf;
  }
  // BlockMax and Positions only: the block's data bytes.
  uint32_t block_length(uint32_t k) const noexcept {
    return header_.format == PostingsFormat::BlockMax ? load_le16(entry(k) + 6)
                                                      : load_le32(entry(k) + 4);
  }
  uint32_t block_doc_count(uint32_t k) const noexcept {
    return k + 1 < header_.block_count ? kBlockSize
                                       : header_.doc_freq - kBlockSize * (header_.block_count - 1);
  }

  // B + 1 offsets into the list: the data start, then each next one adding a
  // block's byte length (SplitPositions: the data start plus each block's
  // data end). Computed on first use and kept. IndexCorrupted when the blocks
  // reach beyond the list's bytes (SplitPositions: beyond the document data,
  // or block ends that fall or miss its end).
  Result<std::span<const uint64_t>> data_offsets() const;

 private:
  BlockTable(std::span<const uint8_t> list, const ListHeader& header);
  const uint8_t* entry(uint32_t k) const noexcept {
    return list_.data() + header_.entries_offset + size_t{k} * header_.entry_size;
  }

  std::span<const uint8_t> list_;
  ListHeader header_;
  uint32_t largest_tf_ = 0;
  mutable std::vector<uint64_t> offsets_;
};

// What a field's kind writes: lists with positions (text fields), or
// block-max lists (every other kind).
enum class FieldLists : uint8_t { WithPositions, BlockMax };

// Whether the list stores score bounds that scorers trust: a block-max
// list's table, or the impacts of a list with positions above one block.
bool stores_bounds(std::span<const uint8_t> list) noexcept;

// Whether nothing in the list's bytes says where it ends: inline positions
// without a block table, whose last entry the next list's bytes follow.
bool ends_unstated(std::span<const uint8_t> list) noexcept;

// What a list is checked against besides its own bytes.
struct ListContext {
  // The documents of the list's segment.
  uint32_t doc_count = 0;
  // What the list's field's kind writes.
  FieldLists lists = FieldLists::WithPositions;
  // The field's norm bytes as the scorers read them, one per document (a
  // document beyond them reads byte 0); none when the field keeps no norms
  // (every document then reads byte 1).
  std::optional<std::span<const uint8_t>> norms;
  // Whether the list's bytes end where the list does (a term's lookup finds
  // the next list's start), rather than at the end of the field's postings.
  bool ends_with_list = false;
  // The tag of another text list of the list's segment, where the caller
  // read one (see text_reference below); a text list must carry it.
  std::optional<uint8_t> text_tag = std::nullopt;
};

// Every writer gives all the text lists of one segment one form: the
// segment builder the one it is set to (positions apart; inline only in
// versions before them), a merge positions apart. And a one-document list
// of either form can read to its last byte as a sound list of the other (a
// list apart whose stream lengths read as a document and a frequency, and
// its entry and positions as that many positions): its tag is all that
// tells. So a text list is held to the tag of another text list of its
// segment. The reference is the segment's first text list, the first list
// of its text field of the lowest id holding a list; that list itself is
// held to the text list after it (the next text field's first list, or
// the next list of its own field), and a segment of one text list is held
// to nothing.
//
// Where the list that starts `list` ends, as its own bytes say: the end of
// its positions (positions apart), of its last block (a block table), or of
// its last entry as decoded (inline positions without a table), which is
// the list's end given `ends_with_list`. IndexCorrupted as the header's
// parse, or when the entries do not fit the bytes.
Result<uint64_t> list_extent(std::span<const uint8_t> list, bool ends_with_list);

// Checks the list's documents and bounds as the header comment says.
// IndexCorrupted "postings list: {what}" naming the first fault.
Result<void> verify_list(std::span<const uint8_t> list, const ListContext& context);

// verify_list and the positions, as the header comment says.
Result<void> verify_list_whole(std::span<const uint8_t> list, const ListContext& context);

// The largest term frequency of a list: from its block table when it has one
// (for BlockMax the capped value: see BlockTable::largest_tf_saturated),
// 0 for a list of at most 4 bytes, otherwise by decoding every posting.
// IndexCorrupted when the list is damaged.
Result<uint32_t> largest_tf(std::span<const uint8_t> list);

}  // namespace kest::inverted::postings
