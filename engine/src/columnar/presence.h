#pragma once

// The presence set: which of a segment's documents hold a value, with the
// counts that turn a document number into its rank among the present
// documents in two lookups and one count of set bits. Sparse and multi-valued
// columns, the field-presence component and the geo stores share it.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/le_array.h"
#include "core/bytes.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::columnar {

// Documents per presence block: one u32 rank per block keeps the rank lookup
// at two table reads, and 256 documents keep each prefix count in one byte.
inline constexpr uint32_t kPresenceBlockDocs = 256;
// Per block: a 32-byte bitmap, then 32 bytes of running counts.
inline constexpr size_t kPresenceBitmapBytes = 32;
inline constexpr size_t kPresenceBlockBytes = 64;

inline constexpr uint64_t presence_block_count(uint32_t doc_count) {
  return (uint64_t{doc_count} + kPresenceBlockDocs - 1) / kPresenceBlockDocs;
}
// 4 + 68 per block: the present count, the ranks, the blocks.
inline constexpr uint64_t presence_set_size(uint32_t doc_count) {
  return 4 + (4 + kPresenceBlockBytes) * presence_block_count(doc_count);
}

class PresenceSet;
namespace presence {
Result<PresenceSet> deserialize_presence(std::span<const uint8_t> bytes, uint32_t doc_count,
                                         std::string_view what);
}  // namespace presence

// A view of a presence set whose counts were checked against its bitmaps when
// it was decoded: every rank it answers is below present_count() and every
// document it names is below the document count it was decoded for. It
// borrows the bytes it was decoded from.
class PresenceSet {
 public:
  PresenceSet() = default;  // no blocks, nothing present

  uint32_t present_count() const noexcept { return present_count_; }
  uint32_t block_count() const noexcept { return block_count_; }
  // Present documents below block b's first document.
  uint32_t rank_base(uint32_t b) const { return load_le32(ranks_ + 4 * size_t{b}); }
  U32Array rank_bases() const noexcept { return {ranks_, block_count_}; }
  std::span<const uint8_t> blocks() const noexcept {
    return {blocks_, kPresenceBlockBytes * size_t{block_count_}};
  }
  // The 64 bytes of block b: bitmap, then prefix counts.
  const uint8_t* block(uint32_t b) const { return blocks_ + kPresenceBlockBytes * size_t{b}; }
  // Word w (0 to 3) of block b's bitmap: bit i is document 256·b + 64·w + i.
  uint64_t word(uint32_t b, uint32_t w) const { return load_le64(block(b) + 8 * size_t{w}); }

  bool contains(DocId d) const {
    const uint32_t b = d / kPresenceBlockDocs;
    if (b >= block_count_) return false;
    return (block(b)[(d % kPresenceBlockDocs) / 8] >> (d % 8)) & 1u;
  }

  // The rank of d among the present documents (its slot), or none when absent.
  std::optional<uint32_t> rank(DocId d) const {
    const uint32_t b = d / kPresenceBlockDocs;
    if (b >= block_count_) return std::nullopt;
    const uint8_t* blk = block(b);
    const uint32_t k = (d % kPresenceBlockDocs) / 8;
    const uint32_t bit = d % 8;
    const uint32_t c = blk[k];
    if (!((c >> bit) & 1u)) return std::nullopt;
    return rank_base(b) + blk[kPresenceBitmapBytes + k] +
           static_cast<uint32_t>(std::popcount(c & ((1u << bit) - 1u)));
  }

  // Calls f(document, rank) for every present document in ascending order,
  // counting ranks as it goes.
  template <typename F>
  void for_each_present(F&& f) const {
    uint32_t rank = 0;
    for (uint32_t b = 0; b < block_count_; ++b) {
      for (uint32_t w = 0; w < 4; ++w) {
        uint64_t bits = word(b, w);
        const DocId first = b * kPresenceBlockDocs + w * 64;
        while (bits != 0) {
          f(first + static_cast<DocId>(std::countr_zero(bits)), rank++);
          bits &= bits - 1;
        }
      }
    }
  }

 private:
  friend Result<PresenceSet> presence::deserialize_presence(std::span<const uint8_t>, uint32_t,
                                                            std::string_view);
  const uint8_t* ranks_ = nullptr;
  const uint8_t* blocks_ = nullptr;
  uint32_t present_count_ = 0;
  uint32_t block_count_ = 0;
};

namespace presence {

// Appends the presence set of doc_count documents to out. REQUIRES: present
// is ascending, free of repeats and below doc_count.
void serialize_presence(uint32_t doc_count, std::span<const DocId> present, ByteWriter& out);
std::vector<uint8_t> serialize_presence(uint32_t doc_count, std::span<const DocId> present);

// Decodes the set for doc_count documents from the first presence_set_size
// bytes (later bytes are ignored) and checks it whole: present count at most
// doc_count, each rank equal to the present documents before its block, each
// prefix byte equal to the set bits before it, no bit at or beyond doc_count,
// and the bits adding up to the present count. IndexCorrupted, naming `what`,
// when the bytes are too short or disagree with themselves.
Result<PresenceSet> deserialize_presence(std::span<const uint8_t> bytes, uint32_t doc_count,
                                         std::string_view what);

}  // namespace presence
}  // namespace kest::columnar
