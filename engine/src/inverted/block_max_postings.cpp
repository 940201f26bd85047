/*
 * Encodes one term's buffered (document, frequency) pairs as a block-max list. The pairs are cut
 * into blocks of kBlockSize, each block's gaps and frequencies are written as varints into data_,
 * and each block gets a fixed-size entry with its last document, its capped largest frequency and
 * its byte length. The output is the header, then all entries, then all block data.
 */
#include "inverted/block_max_postings.h"

// Writes the tag 2 layout described in postings_format.cpp.

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "inverted/leb128.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

Result<void> BlockMaxPostingListWriter::write_into(std::vector<uint8_t>& out) {
  const size_t n = pairs_.size();
  // pairs_ is emptied on failure too, so the next term starts from an empty writer.
  if (n > kMaxBlockMaxPostings) {
    pairs_.clear();
    return KestError::invalid_value("a term in " + std::to_string(n) +
                                    " documents exceeds the block-max list limit of " +
                                    std::to_string(kMaxBlockMaxPostings) + " postings");
  }
  // Ceiling division: for example, 300 pairs with 128 per block gives 3 blocks, the last one
  // holding 44.
  const size_t blocks = (n + kBlockSize - 1) / kBlockSize;
  entries_.clear();
  data_.clear();
  // previous carries across blocks, so a block's first gap is counted from the prior block's last
  // document, and the list's first gap is its first document.
  DocId previous = 0;
  for (size_t start = 0; start < n; start += kBlockSize) {
    const size_t stop = std::min(n, start + kBlockSize);
    const size_t block_start = data_.size();
    uint32_t largest = 0;
    for (size_t i = start; i < stop; ++i) {
      put_varint32(data_, pairs_[i].doc - previous);
      put_varint32(data_, pairs_[i].tf);
      previous = pairs_[i].doc;
      largest = std::max(largest, pairs_[i].tf);
    }
    // 128 postings of at most 10 bytes each always fit the u16 length.
    const auto length = static_cast<uint16_t>(data_.size() - block_start);
    uint8_t entry[kBlockEntrySize];
    store_le32(entry, pairs_[stop - 1].doc);
    // Frequencies above kMaxStoredBlockTf are stored as that cap.
    store_le16(entry + 4, static_cast<uint16_t>(std::min(largest, kMaxStoredBlockTf)));
    store_le16(entry + 6, length);
    entries_.insert(entries_.end(), entry, entry + kBlockEntrySize);
  }
  uint8_t header[kBlockMaxEntriesOffset];
  store_le32(header, static_cast<uint32_t>(n));
  header[4] = kBlockMaxTag;
  store_le16(header + 5, static_cast<uint16_t>(blocks));
  out.insert(out.end(), header, header + kBlockMaxEntriesOffset);
  out.insert(out.end(), entries_.begin(), entries_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  pairs_.clear();
  return ok();
}

}  // namespace kest::inverted::postings
