#include "columnar/presence.h"

// Presence set layout, for D documents and B = ceil(D / 256) blocks:
//
//   present count P   u32
//   ranks             B x u32   rank b: present documents below 256·b
//   blocks            B x 64    per block: a 32-byte bitmap (document 256·b + j
//                               is bit j % 8 of byte j / 8), then 32 bytes in
//                               which byte k counts the set bits of bitmap
//                               bytes 0 to k - 1
//
// All ranks come before all blocks. With D = 0 the set is the u32 alone.

#include <string>

#include "core/check.h"
#include "core/popcount.h"

namespace kest::columnar::presence {

void serialize_presence(uint32_t doc_count, std::span<const DocId> present, ByteWriter& out) {
  const uint64_t blocks = presence_block_count(doc_count);
  KEST_CHECK(present.size() <= doc_count);
  out.u32_le(static_cast<uint32_t>(present.size()));
  const size_t ranks_at = out.size();
  std::vector<uint8_t>& buf = out.data();
  buf.resize(ranks_at + (4 + kPresenceBlockBytes) * blocks, 0);
  const size_t blocks_at = ranks_at + 4 * blocks;

  size_t next = 0;  // index into present of the first document not yet placed
  for (uint64_t b = 0; b < blocks; ++b) {
    store_le32(buf.data() + ranks_at + 4 * b, static_cast<uint32_t>(next));
    uint8_t* blk = buf.data() + blocks_at + kPresenceBlockBytes * b;
    const uint64_t end = (b + 1) * kPresenceBlockDocs;
    for (; next < present.size() && present[next] < end; ++next) {
      const uint32_t j = present[next] % kPresenceBlockDocs;
      blk[j / 8] = static_cast<uint8_t>(blk[j / 8] | (1u << (j % 8)));
    }
    uint32_t running = 0;
    for (size_t k = 0; k < kPresenceBitmapBytes; ++k) {
      blk[kPresenceBitmapBytes + k] = static_cast<uint8_t>(running);
      running += static_cast<uint32_t>(std::popcount(blk[k]));
    }
  }
  // Every document was placed: the list was ascending and below doc_count.
  KEST_CHECK(next == present.size());
}

std::vector<uint8_t> serialize_presence(uint32_t doc_count, std::span<const DocId> present) {
  ByteWriter out(presence_set_size(doc_count));
  serialize_presence(doc_count, present, out);
  return out.take();
}

namespace {

// The eight prefix-count bytes of one bitmap word, as they are stored: byte k
// is `before` plus the set bits of the word's bytes 0 to k - 1. No sum
// exceeds 248, so none carries into the next byte.
uint64_t prefix_counts(uint64_t word, uint64_t before) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t c = bits::byte_counts(word);
  const uint64_t inclusive = c * kOnes;  // byte k: bytes 0 to k
  return inclusive - c + before * kOnes;
}

}  // namespace

Result<PresenceSet> deserialize_presence(std::span<const uint8_t> bytes, uint32_t doc_count,
                                         std::string_view what) {
  const uint64_t need = presence_set_size(doc_count);
  if (bytes.size() < need) {
    return KestError::corrupted(std::string(what) + " truncated: need " + std::to_string(need) +
                                " bytes, got " + std::to_string(bytes.size()));
  }
  const auto damaged = [&](const std::string& why) {
    return KestError::corrupted(std::string(what) + " holds a damaged presence set: " + why);
  };

  PresenceSet set;
  set.present_count_ = load_le32(bytes.data());
  set.block_count_ = static_cast<uint32_t>(presence_block_count(doc_count));
  set.ranks_ = bytes.data() + 4;
  set.blocks_ = set.ranks_ + 4 * size_t{set.block_count_};
  if (set.present_count_ > doc_count) {
    return damaged(std::to_string(set.present_count_) + " present of " +
                   std::to_string(doc_count) + " documents");
  }

  uint64_t running = 0;
  for (uint32_t b = 0; b < set.block_count_; ++b) {
    if (set.rank_base(b) != running) {
      return damaged("block " + std::to_string(b) + " has rank " +
                     std::to_string(set.rank_base(b)) + ", expected " + std::to_string(running));
    }
    const uint8_t* blk = set.block(b);
    uint64_t in_block = 0;
    for (uint32_t w = 0; w < 4; ++w) {
      const uint64_t stored = load_le64(blk + kPresenceBitmapBytes + 8 * size_t{w});
      if (stored != prefix_counts(set.word(b, w), in_block)) {
        return damaged("block " + std::to_string(b) + " has a wrong prefix count");
      }
      in_block += static_cast<uint64_t>(std::popcount(set.word(b, w)));
    }
    running += in_block;
  }
  // Bits of the last block at or beyond doc_count would name documents the
  // segment does not have.
  const uint32_t tail = doc_count % kPresenceBlockDocs;
  if (tail != 0) {
    const uint8_t* last = set.block(set.block_count_ - 1);
    for (uint32_t j = tail; j < kPresenceBlockDocs; ++j) {
      if ((last[j / 8] >> (j % 8)) & 1u) {
        return damaged("document " + std::to_string(uint64_t{doc_count} - tail + j) +
                       " is beyond the " + std::to_string(doc_count) + " documents");
      }
    }
  }
  if (running != set.present_count_) {
    return damaged("bitmaps hold " + std::to_string(running) + " documents, count says " +
                   std::to_string(set.present_count_));
  }
  return set;
}

}  // namespace kest::columnar::presence
