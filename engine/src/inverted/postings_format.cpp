#include "inverted/postings_format.h"

// Postings list layouts. All integers little-endian; "varint" is LEB128 of a
// u32 (at most 5 bytes, see leb128.h). Written by block_max_postings.cpp and
// position_postings.cpp, read here, in postings_cursor.cpp and in
// position_postings.cpp.
//
// Every list:   u32 document frequency n | u8 tag
//
// Tag 2, BlockMax:
//   u16 block count B = ceil(n / 128)
//   B x { u32 last document | u16 largest tf, capped at 65535 | u16 data bytes }
//   data: per posting varint document delta, varint tf
//
// Tag 3, Positions, n <= 128:
//   data: per document varint delta, varint tf f, f varint position deltas
// Tag 3, Positions, n > 128:
//   u32 block count B | u32 largest tf of the list | u32 impacts length I
//   B x { u32 last document | u32 data bytes }
//   I bytes of impacts, per block: u8 pair count c, c x { varint (tf - previous
//   tf - 1) | u8 norm byte }
//   data as for n <= 128
//
// Tag 4, SplitPositions, n <= 128:
//   varint data length L | varint positions length Q
//   L bytes of data: per document varint delta, varint tf
//   Q bytes of positions: per document, tf varint position deltas (the first
//   relative to 0), documents in list order
// Tag 4, SplitPositions, n > 128:
//   u32 block count B | u32 largest tf of the list | u32 impacts length I |
//   u32 data length L | u32 positions length Q
//   B x { u32 last document | u32 end of the block's data | u32 end of the
//   block's positions | u32 number of positions up to the block's end }, ends
//   counted from the start of each stream
//   I bytes of impacts, as for tag 3
//   L bytes of data | Q bytes of positions, as for n <= 128
// Apart, a reader that needs no positions never passes over them. One that
// does counts the frequencies it reads; the table then gives where a block's
// positions start, by byte and by number, so that finding a document's
// positions passes over only those of the block's documents before it.
//
// Any other tag, Plain: data as for BlockMax, starting at offset 5.
//
// Blocks hold 128 postings (the last one the rest). Document deltas run
// across blocks: block k's first delta is relative to the last document of
// block k - 1, so a reader can start at any block.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "inverted/block_kernels.h"
#include "inverted/leb128.h"
#include "inverted/norms.h"
#include "inverted/split_block.h"
#include "inverted/varint_kernels.h"

namespace kest::inverted::postings {
namespace {

KestError damaged(const std::string& what) {
  return KestError::corrupted(std::string("postings list: ") + what);
}

uint64_t blocks_for(uint64_t doc_freq) { return (doc_freq + kBlockSize - 1) / kBlockSize; }

// Largest tf over postings decoded from `start`, skipping positions when the
// list carries them inline.
Result<uint32_t> scan_largest_tf(std::span<const uint8_t> list, size_t start, uint32_t doc_freq,
                                 bool positions) {
  const uint8_t* p = list.data() + start;
  const uint8_t* end = list.data() + list.size();
  uint32_t largest = 0;
  for (uint32_t i = 0; i < doc_freq; ++i) {
    uint32_t delta = 0;
    uint32_t tf = 0;
    if (!get_varint32(p, end, delta) || !get_varint32(p, end, tf)) {
      return damaged("postings end before the document frequency is reached");
    }
    if (tf > largest) largest = tf;
    if (positions && !skip_varints32(p, end, tf)) {
      return damaged("positions end before the term frequency is reached");
    }
  }
  return largest;
}

// The streams of a SplitPositions list read from `list` (any tag): fills the
// header's table, data and positions fields from its doc_freq.
Result<void> parse_split(std::span<const uint8_t> list, ListHeader& h) {
  const uint64_t size = list.size();
  uint64_t data_start = 0;
  uint64_t data_length = 0;
  uint64_t positions_length = 0;
  if (h.doc_freq <= kBlockSize) {
    const uint8_t* p = list.data() + kListHeaderSize;
    const uint8_t* end = list.data() + list.size();
    uint32_t l = 0;
    uint32_t q = 0;
    if (!get_varint32(p, end, l) || !get_varint32(p, end, q)) {
      return damaged("stream lengths truncated");
    }
    data_start = static_cast<uint64_t>(p - list.data());
    data_length = l;
    positions_length = q;
  } else {
    if (size < kSplitEntriesOffset) return damaged("block table header truncated");
    h.block_count = load_le32(list.data() + 5);
    h.largest_tf = load_le32(list.data() + 9);
    const uint32_t impacts = load_le32(list.data() + 13);
    data_length = load_le32(list.data() + 17);
    positions_length = load_le32(list.data() + 21);
    if (h.block_count != blocks_for(h.doc_freq)) {
      return damaged("block count does not match the document frequency");
    }
    h.entries_offset = kSplitEntriesOffset;
    h.entry_size = kSplitBlockEntrySize;
    const uint64_t impacts_at =
        kSplitEntriesOffset + uint64_t{h.block_count} * kSplitBlockEntrySize;
    if (impacts_at + impacts > size) return damaged("block table or impacts truncated");
    h.impacts_offset = static_cast<size_t>(impacts_at);
    h.impacts_length = impacts;
    data_start = impacts_at + impacts;
  }
  if (data_start + data_length + positions_length > size) {
    return damaged("data or positions reach beyond the list");
  }
  h.data_start = static_cast<size_t>(data_start);
  h.data_length = static_cast<size_t>(data_length);
  h.positions_offset = static_cast<size_t>(data_start + data_length);
  h.positions_length = static_cast<size_t>(positions_length);
  return ok();
}

}  // namespace

Result<ListHeader> parse_list_header(std::span<const uint8_t> list) {
  ListHeader h;
  if (list.size() < kListHeaderSize) return h;
  h.doc_freq = load_le32(list.data());
  const uint8_t tag = list[4];
  const uint64_t size = list.size();
  if (tag == kBlockMaxTag) {
    h.format = PostingsFormat::BlockMax;
    if (size < kBlockMaxEntriesOffset) return damaged("block count truncated");
    h.block_count = load_le16(list.data() + 5);
    if (h.block_count != blocks_for(h.doc_freq)) {
      return damaged("block count does not match the document frequency");
    }
    h.entries_offset = kBlockMaxEntriesOffset;
    const uint64_t start = kBlockMaxEntriesOffset + uint64_t{h.block_count} * kBlockEntrySize;
    if (start > size) return damaged("block table truncated");
    h.data_start = static_cast<size_t>(start);
    return h;
  }
  if (tag == kPositionsTag) {
    h.format = PostingsFormat::Positions;
    if (h.doc_freq <= kBlockSize) return h;
    if (size < kPositionsEntriesOffset) return damaged("block table header truncated");
    h.block_count = load_le32(list.data() + 5);
    h.largest_tf = load_le32(list.data() + 9);
    const uint32_t impacts = load_le32(list.data() + 13);
    if (h.block_count != blocks_for(h.doc_freq)) {
      return damaged("block count does not match the document frequency");
    }
    h.entries_offset = kPositionsEntriesOffset;
    const uint64_t impacts_at =
        kPositionsEntriesOffset + uint64_t{h.block_count} * kBlockEntrySize;
    const uint64_t start = impacts_at + impacts;
    if (start > size) return damaged("block table or impacts truncated");
    h.impacts_offset = static_cast<size_t>(impacts_at);
    h.impacts_length = impacts;
    h.data_start = static_cast<size_t>(start);
    return h;
  }
  if (tag == kSplitPositionsTag) {
    h.format = PostingsFormat::SplitPositions;
    KEST_TRY(parse_split(list, h));
    return h;
  }
  return h;
}

Result<size_t> data_start(PostingsFormat format, std::span<const uint8_t> list) {
  const uint64_t size = list.size();
  uint64_t start = kPlainDataStart;
  switch (format) {
    case PostingsFormat::Plain:
      break;
    case PostingsFormat::BlockMax:
      if (size < kBlockMaxEntriesOffset) return damaged("block count truncated");
      start = kBlockMaxEntriesOffset + uint64_t{load_le16(list.data() + 5)} * kBlockEntrySize;
      break;
    case PostingsFormat::Positions:
      if (size < kListHeaderSize) return damaged("header truncated");
      if (load_le32(list.data()) <= kBlockSize) break;
      if (size < kPositionsEntriesOffset) return damaged("block table header truncated");
      start = kPositionsEntriesOffset +
              uint64_t{load_le32(list.data() + 5)} * kBlockEntrySize +
              load_le32(list.data() + 13);
      break;
    case PostingsFormat::SplitPositions: {
      if (size < kListHeaderSize) return damaged("header truncated");
      ListHeader h;
      h.doc_freq = load_le32(list.data());
      KEST_TRY(parse_split(list, h));
      start = h.data_start;
      break;
    }
  }
  if (start > size) return damaged("data start lies beyond the list");
  return static_cast<size_t>(start);
}

Result<void> ImpactsReader::next_block(std::vector<Impact>& out) {
  out.clear();
  if (!visit_next_block([&out](uint32_t tf, uint8_t norm) { out.push_back({tf, norm}); })) {
    out.clear();
    return damaged("impacts truncated, or a term frequency past 2^32 - 1");
  }
  return ok();
}

BlockTable::BlockTable(std::span<const uint8_t> list, const ListHeader& header)
    : list_(list), header_(header) {
  if (header_.format != PostingsFormat::BlockMax) {
    largest_tf_ = header_.largest_tf;
  } else {
    for (uint32_t k = 0; k < header_.block_count; ++k) {
      largest_tf_ = std::max(largest_tf_, block_max_tf(k));
    }
  }
}

Result<std::optional<BlockTable>> BlockTable::parse(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(ListHeader header, parse_list_header(list));
  if (list.size() < kListHeaderSize) return std::optional<BlockTable>();
  const bool has_table =
      header.format == PostingsFormat::BlockMax ||
      (carries_positions(header.format) && header.doc_freq > kBlockSize);
  if (!has_table) return std::optional<BlockTable>();
  return std::optional<BlockTable>(BlockTable(list, header));
}

Result<std::span<const uint64_t>> BlockTable::data_offsets() const {
  if (offsets_.empty()) {
    std::vector<uint64_t> offsets;
    offsets.reserve(size_t{header_.block_count} + 1);
    uint64_t at = header_.data_start;
    offsets.push_back(at);
    if (header_.format == PostingsFormat::SplitPositions) {
      uint32_t previous = 0;
      for (uint32_t k = 0; k < header_.block_count; ++k) {
        const uint32_t block_end = load_le32(entry(k) + 4);
        if (block_end < previous || block_end > header_.data_length) {
          return damaged("block data ends fall or reach beyond the data");
        }
        previous = block_end;
        offsets.push_back(header_.data_start + uint64_t{block_end});
      }
      if (previous != header_.data_length) return damaged("blocks do not end with the data");
    } else {
      for (uint32_t k = 0; k < header_.block_count; ++k) {
        at += block_length(k);
        if (at > list_.size()) return damaged("blocks reach beyond the list");
        offsets.push_back(at);
      }
    }
    offsets_ = std::move(offsets);
  }
  return std::span<const uint64_t>(offsets_);
}

bool stores_bounds(std::span<const uint8_t> list) noexcept {
  if (list.size() < kListHeaderSize) return false;
  const uint8_t tag = list[4];
  if (tag == kBlockMaxTag) return true;
  return (tag == kPositionsTag || tag == kSplitPositionsTag) && load_le32(list.data()) > kBlockSize;
}

bool ends_unstated(std::span<const uint8_t> list) noexcept {
  return list.size() >= kListHeaderSize && list[4] == kPositionsTag &&
         load_le32(list.data()) <= kBlockSize;
}

Result<uint64_t> list_extent(std::span<const uint8_t> list, bool ends_with_list) {
  if (list.size() < kListHeaderSize) return damaged("a term's list shorter than its header");
  KEST_ASSIGN_OR_RETURN(const ListHeader header, parse_list_header(list));
  if (header.format == PostingsFormat::SplitPositions) {
    return uint64_t{header.positions_offset} + header.positions_length;
  }
  KEST_ASSIGN_OR_RETURN(const std::optional<BlockTable> table, BlockTable::parse(list));
  if (table) {
    KEST_ASSIGN_OR_RETURN(const std::span<const uint64_t> offsets, table->data_offsets());
    return offsets.back();
  }
  if (header.format != PostingsFormat::Positions) return damaged("an untagged list");
  if (ends_with_list) return uint64_t{list.size()};
  const uint8_t* p = list.data() + header.data_start;
  const uint8_t* const end = list.data() + list.size();
  for (uint32_t i = 0; i < header.doc_freq; ++i) {
    uint32_t gap = 0;
    uint32_t tf = 0;
    if (!get_varint32(p, end, gap) || !get_varint32(p, end, tf) || !skip_varints32(p, end, tf)) {
      return damaged("postings end before the document frequency is reached");
    }
  }
  return static_cast<uint64_t>(p - list.data());
}

Result<uint32_t> largest_tf(std::span<const uint8_t> list) {
  KEST_ASSIGN_OR_RETURN(std::optional<BlockTable> table, BlockTable::parse(list));
  if (table) return table->largest_tf();
  if (list.size() < kListHeaderSize) return uint32_t{0};
  KEST_ASSIGN_OR_RETURN(ListHeader header, parse_list_header(list));
  if (header.format == PostingsFormat::SplitPositions) {
    return scan_largest_tf(list.first(header.data_start + header.data_length), header.data_start,
                           header.doc_freq, false);
  }
  return scan_largest_tf(list, kPlainDataStart, header.doc_freq,
                         header.format == PostingsFormat::Positions);
}

namespace {

// The documents of entries decoded by gaps from `previous` (the list's first
// gap counts from document 0 and may be 0): false when one does not rise.
// Every gap but the list's first must be non-zero, so the test is an OR of
// the zero gaps, with no branch per entry.
bool sum_block(const uint32_t* raw, uint32_t n, bool list_start, uint64_t& doc) {
  uint32_t zero = list_start ? 0u : static_cast<uint32_t>(raw[0] == 0);
  uint64_t d = doc + raw[0];
  for (uint32_t i = 1; i < n; ++i) {
    zero |= static_cast<uint32_t>(raw[2 * i] == 0);
    d += raw[2 * i];
  }
  doc = d;
  return zero == 0;
}

Result<void> below_count(uint64_t last, uint32_t doc_count) {
  if (last < doc_count) return ok();
  return damaged("a document lies past the segment's documents");
}

// ---- Stored score bounds against the entries they bound.

// The length each norm byte decodes to: what the scorers' length terms
// weigh, so that lengths, not bytes, are compared (bytes 25 to 32, which
// encoding never produces, decode below byte 24's length).
constexpr std::array<uint32_t, 256> kNormLengths = [] {
  std::array<uint32_t, 256> out{};
  for (uint32_t b = 0; b < 256; ++b) out[b] = norms::decode_norm(static_cast<uint8_t>(b));
  return out;
}();

// The norm byte the scorers weigh document d by: its norm (0 beyond the
// norms), or byte 1 when the field keeps no norms.
class EntryNorms {
 public:
  explicit EntryNorms(const std::optional<std::span<const uint8_t>>& norms) noexcept
      : kept_(norms.has_value()), norms_(norms.value_or(std::span<const uint8_t>())) {}
  bool kept() const noexcept { return kept_; }
  // The documents with a norm byte of their own (none when not kept).
  uint64_t size() const noexcept { return norms_.size(); }
  const uint8_t* bytes() const noexcept { return norms_.data(); }
  uint8_t of(uint64_t doc) const noexcept {
    if (!kept_) return 1;
    return doc < norms_.size() ? norms_[static_cast<size_t>(doc)] : 0;
  }

 private:
  bool kept_;
  std::span<const uint8_t> norms_;
};

KestError bound_below_entry() {
  return damaged("a block's stored score bound lies below one of its entries");
}

// One block's impacts, (frequency, norm) pairs, turned into what they bound
// an entry of each norm byte at: the largest frequency of a pair whose
// length is at most that byte's (its norm byte at most the entry's, as the
// pairs rise; but bytes 25 to 32, which decode shorter than byte 24 and
// which encoding never produces, are bounded by nothing, as bytes below the
// first pair). An entry is bounded when its frequency is at most that.
// Made once per block, and only up to the byte of the last pair (or 33, the
// first byte above those), which bounds every byte above it: an entry's
// byte is capped there, so that the table is written only as far as the
// pairs reach, 8 bytes a store.
class BlockBounds {
 public:
  // The impacts region, read a block at a time.
  explicit BlockBounds(std::span<const uint8_t> impacts) noexcept
      : p_(impacts.data()), end_(impacts.data() + impacts.size()) {}

  // Reads the next block's pairs; false when they are damaged (beyond the
  // region, or a frequency past 2^32 - 1), or when their norm bytes do not
  // rise as every writer leaves them (frequencies rise by how they are
  // stored). As ImpactsReader::next_block reads them, the checks of each
  // pair but its bytes' made once per block: frequencies only rise, so the
  // last one is the largest.
  bool read() noexcept {
    if (p_ == end_) return false;
    const uint32_t count = *p_++;
    uint64_t tf = 0;
    uint32_t at = 0;     // the table is written below at
    uint32_t value = 0;  // what bounds the bytes from at on
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t step = 0;
      if (!get_varint32(p_, end_, step) || p_ == end_) return false;
      tf += uint64_t{step} + 1;
      const uint32_t norm = *p_++;
      if (norm <= at && i > 0) return false;
      fill(at, norm, value);
      at = norm;
      value = static_cast<uint32_t>(tf);
    }
    if (tf > UINT32_MAX) return false;
    // No pair: nothing bounds any byte, every entry reads bound 0 at byte 0.
    top_ = count == 0 ? 0 : std::max<uint32_t>(at, kAboveOddBytes);
    fill(at, top_ + 1, value);
    if (count != 0) fill_chunk(norms::kExactNormLimit + 1, 0);
    return true;
  }
  // 1 when an entry of this frequency and norm byte lies above the bounds.
  uint32_t above(uint32_t tf, uint8_t norm) const noexcept {
    return static_cast<uint32_t>(tf > bounds_[std::min<uint32_t>(norm, top_)]);
  }
  const uint32_t* bounds() const noexcept { return bounds_.data(); }
  uint32_t top() const noexcept { return top_; }

 private:
  // Bytes 25 to 32 (one chunk), then the first byte that bounds as its
  // order says.
  static constexpr uint32_t kAboveOddBytes = norms::kExactNormLimit + 9;
  static constexpr uint32_t kChunk = 8;

  void fill_chunk(uint32_t from, uint32_t value) noexcept {
#if defined(__SSE2__)
    // Two stores, where the compiler left some of these loops a store an
    // entry.
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bounds_.data() + from), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bounds_.data() + from + 4), v);
#else
    for (uint32_t k = 0; k < kChunk; ++k) bounds_[from + k] = value;
#endif
  }
  // Writes value over [from, to) and up to 7 entries past it, which the
  // next range (written after) or the cap at top_ leaves unread.
  void fill(uint32_t from, uint32_t to, uint32_t value) noexcept {
    for (; from < to; from += kChunk) fill_chunk(from, value);
  }

  const uint8_t* p_;
  const uint8_t* end_;
  // Up to byte 255 and a chunk's overreach past it; uninitialised, every
  // block writing what its entries read.
  std::array<uint32_t, 256 + kChunk> bounds_;
  uint32_t top_ = 0;
};

// The list's largest frequency as its header states it, against the
// largest of its entries.
Result<void> header_tf_bounds(const ListHeader& header, uint32_t largest) {
  if (header.largest_tf >= largest) return ok();
  return damaged("the list's largest term frequency lies below one of its entries'");
}

// Lists with a table and data of gap and frequency pairs (BlockMax): each
// block's bytes hold exactly its entries and end on the table's document,
// and its largest frequency bounds theirs.
Result<void> verify_block_max(const BlockTable& table, const ListContext& context) {
  KEST_ASSIGN_OR_RETURN(const std::span<const uint64_t> offsets, table.data_offsets());
  const std::span<const uint8_t> list = table.list();
  const EntryNorms norms(context.norms);
  std::array<uint32_t, 2 * kBlockSize> raw;
  uint64_t doc = 0;
  for (uint32_t k = 0; k < table.block_count(); ++k) {
    const uint32_t n = table.block_doc_count(k);
    const size_t length = static_cast<size_t>(offsets[k + 1] - offsets[k]);
    if (decode_varints(list.data() + offsets[k], length, raw.data(), size_t{2} * n) != length) {
      return damaged("a block's bytes do not hold its documents");
    }
    // Bounded as norm byte 1, the shortest length a document with a value
    // has: only byte 0 (no value) weighs a document shorter.
    if (norms.kept()) [[unlikely]] {
      uint64_t d = doc;
      for (uint32_t i = 0; i < n; ++i) {
        d += raw[2 * i];
        if (kNormLengths[norms.of(d)] < kNormLengths[1]) return bound_below_entry();
      }
    }
    if (!sum_block(raw.data(), n, k == 0, doc)) return damaged("documents do not rise");
    if (doc != table.last_doc(k)) return damaged("a block does not end on its table's document");
    if (!table.block_max_tf_saturated(k)) {
      uint32_t largest = 0;
      for (uint32_t i = 0; i < n; ++i) largest = std::max(largest, raw[2 * i + 1]);
      if (largest > table.block_max_tf(k)) return bound_below_entry();
    }
  }
  return below_count(doc, context.doc_count);
}

Result<void> verify_split(std::span<const uint8_t> list, const ListHeader& header,
                          const ListContext& context, bool positions) {
  SplitBlockReader reader;
  reader.open(list, header);
  const EntryNorms norms(context.norms);
  BlockBounds block(list.subspan(header.impacts_offset, header.impacts_length));
#if defined(__x86_64__)
  // The gathering kernel reads 4 bytes from an entry's norm byte on, as a
  // signed offset.
  const bool gather = block_simd().avx2 && norms.size() <= INT32_MAX;
#endif
  uint32_t largest = 0;
  DocId after = kNoMoreDocs;
  for (uint32_t k = 0; k < reader.block_count(); ++k) {
    if (!reader.decode(k, after)) return damaged("a block's documents are damaged");
    if (positions && !reader.check_positions()) return damaged("a block's positions are damaged");
    if (header.has_table()) {
      if (!block.read()) return damaged("a block's impacts are damaged or out of order");
      uint32_t above = 0;
      const DocId* docs = reader.docs();
      const uint32_t n = reader.count();
      const DocId last = reader.last();
      if (!norms.kept()) {
        // Every entry reads byte 1: the largest frequency against its bound.
        uint32_t most = 0;
        for (uint32_t i = 0; i < n; ++i) most = std::max(most, reader.tf(i));
        above = block.above(most, 1);
        largest = std::max(largest, most);
#if defined(__x86_64__)
      } else if (gather && uint64_t{last} + 4 <= norms.size()) {
        above = entries_above_avx2(docs, reader.raw(), n, norms.bytes(), block.bounds(),
                                   block.top(), largest);
#endif
      } else if (last < norms.size()) {
        above = entries_above(docs, reader.raw(), n, norms.bytes(), block.bounds(), block.top(),
                              largest);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t tf = reader.tf(i);
          largest = std::max(largest, tf);
          above |= block.above(tf, norms.of(docs[i]));
        }
      }
      if (above != 0) return bound_below_entry();
    }
    after = reader.last();
  }
  if (header.has_table()) KEST_TRY(header_tf_bounds(header, largest));
  return below_count(after, context.doc_count);
}

// Lists whose entries are read in sequence (inline positions): documents
// rise and stay below the count, the entries fit the bytes, and with a
// table each block ends where and on what the table says and its impacts
// bound its entries; without one, the entries end with the list when its
// end is known; with `decode`, every entry has positions and each one
// decodes.
Result<void> verify_sequential(std::span<const uint8_t> list, const ListHeader& header,
                               const std::optional<BlockTable>& table, const ListContext& context,
                               bool decode) {
  const bool positions = header.format == PostingsFormat::Positions;
  const uint8_t* const begin = list.data();
  const uint8_t* p = begin + header.data_start;
  const uint8_t* const end = begin + list.size();
  std::span<const uint64_t> offsets;
  const EntryNorms norms(context.norms);
  BlockBounds block(table ? table->impacts() : std::span<const uint8_t>());
  const bool bounded = table && positions;
  if (table) {
    KEST_ASSIGN_OR_RETURN(offsets, table->data_offsets());
  }
  uint32_t largest = 0;
  uint64_t doc = 0;
  for (uint32_t i = 0; i < header.doc_freq; ++i) {
    uint32_t gap = 0;
    uint32_t tf = 0;
    if (!get_varint32(p, end, gap) || !get_varint32(p, end, tf)) {
      return damaged("postings end before the document frequency is reached");
    }
    if (i > 0 && gap == 0) return damaged("documents do not rise");
    doc += gap;
    if (bounded) {
      if (i % kBlockSize == 0 && !block.read()) {
        return damaged("a block's impacts are damaged or out of order");
      }
      largest = std::max(largest, tf);
      if (block.above(tf, norms.of(doc)) != 0) return bound_below_entry();
    }
    if (positions && decode) {
      if (tf == 0) return damaged("a document without positions");
      uint64_t at = 0;
      for (uint32_t k = 0; k < tf; ++k) {
        uint32_t delta = 0;
        if (!get_varint32(p, end, delta)) {
          return damaged("positions end before the term frequency is reached, or overlong");
        }
        at += delta;
        if (at > UINT32_MAX) return damaged("a position past 2^32 - 1");
      }
    } else if (positions && !skip_varints32(p, end, tf)) {
      return damaged("positions end before the term frequency is reached");
    }
    if (table && ((i + 1) % kBlockSize == 0 || i + 1 == header.doc_freq)) {
      const uint32_t k = i / kBlockSize;
      if (static_cast<uint64_t>(p - begin) != offsets[k + 1]) {
        return damaged("a block's bytes do not hold its documents");
      }
      if (doc != table->last_doc(k)) {
        return damaged("a block does not end on its table's document");
      }
    }
  }
  // Without a table nothing else says where the entries stop: bytes left
  // before the list's end are entries read as others (a list of another
  // format read as this one, or a frequency short).
  if (!table && context.ends_with_list && p != end) {
    return damaged("the entries end before the list does");
  }
  if (bounded) KEST_TRY(header_tf_bounds(header, largest));
  return below_count(doc, context.doc_count);
}

PostingsFormat format_of_tag(uint8_t tag) {
  switch (tag) {
    case kBlockMaxTag:
      return PostingsFormat::BlockMax;
    case kPositionsTag:
      return PostingsFormat::Positions;
    case kSplitPositionsTag:
      return PostingsFormat::SplitPositions;
    default:
      return PostingsFormat::Plain;
  }
}

const char* tag_name(PostingsFormat format) {
  switch (format) {
    case PostingsFormat::BlockMax:
      return "block-max";
    case PostingsFormat::Positions:
      return "inline-positions";
    case PostingsFormat::SplitPositions:
      return "positions-apart";
    case PostingsFormat::Plain:
      break;
  }
  return "untagged";
}

Result<void> verify(std::span<const uint8_t> list, const ListContext& context, bool whole) {
  // The writers write a list only for a term with a document, and never a
  // list without its header.
  if (list.size() < kListHeaderSize) return damaged("a term's list shorter than its header");
  KEST_ASSIGN_OR_RETURN(const ListHeader header, parse_list_header(list));
  if (header.doc_freq == 0) return damaged("a term with a document frequency of 0");
  const FieldLists lists = context.lists;
  const bool fits = lists == FieldLists::WithPositions ? carries_positions(header.format)
                                                       : header.format == PostingsFormat::BlockMax;
  if (!fits) {
    return damaged(std::string(lists == FieldLists::WithPositions ? "a text field's"
                                                                  : "a non-text field's") +
                   " list tagged " + tag_name(header.format));
  }
  if (lists == FieldLists::WithPositions && context.text_tag && list[4] != *context.text_tag) {
    return damaged(std::string("a text list tagged ") + tag_name(header.format) +
                   " in a segment whose other text lists are tagged " +
                   tag_name(format_of_tag(*context.text_tag)));
  }
  if (header.format == PostingsFormat::SplitPositions) {
    return verify_split(list, header, context, whole);
  }
  KEST_ASSIGN_OR_RETURN(const std::optional<BlockTable> table, BlockTable::parse(list));
  if (table && header.format == PostingsFormat::BlockMax) {
    return verify_block_max(*table, context);
  }
  return verify_sequential(list, header, table, context, whole);
}

}  // namespace

Result<void> verify_list(std::span<const uint8_t> list, const ListContext& context) {
  return verify(list, context, false);
}

Result<void> verify_list_whole(std::span<const uint8_t> list, const ListContext& context) {
  return verify(list, context, true);
}

}  // namespace kest::inverted::postings
