#pragma once

// Writer of BlockMax lists (tag 2), the lists of every indexed field that is
// not text. The list is read by PostingCursor (postings_cursor.h).

#include <cstdint>
#include <vector>

#include "core/ids.h"
#include "core/result.h"

namespace kest::inverted::postings {

// Holds one term's (document, term frequency) pairs until write_into. One
// writer serves all terms of a field: its buffers are emptied after each
// list, never freed.
class BlockMaxPostingListWriter {
 public:
  BlockMaxPostingListWriter() = default;

  // REQUIRES: doc above the previous pair's document.
  void add(DocId doc, uint32_t tf) {
    KEST_CHECK(pairs_.empty() || doc > pairs_.back().doc);
    pairs_.push_back({doc, tf});
  }
  size_t size() const noexcept { return pairs_.size(); }

  // Appends the list of the pairs held to `out` and empties the writer.
  // InvalidValue (nothing appended, writer emptied) when the pairs need more
  // than 65,535 blocks, that is more than 8,388,480 postings: the u16 block
  // count cannot describe them.
  Result<void> write_into(std::vector<uint8_t>& out);

 private:
  struct Pair {
    DocId doc;
    uint32_t tf;
  };
  std::vector<Pair> pairs_;
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> data_;
};

}  // namespace kest::inverted::postings
