#pragma once

// Hands out runs of blocks: best fit from the free extents (kept in
// ascending start order, touching neighbours merged on free), else from the
// high-water mark, which never decreases; the file never shrinks.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "storage/metadata.h"

namespace kest::storage {

class BlockAllocator {
 public:
  BlockAllocator() = default;

  // From a loaded snapshot: the extents stably sorted by start block.
  static BlockAllocator from_state(uint64_t next_block, std::vector<FreeExtent> free_extents);

  // Start of count fresh blocks: the front of the smallest extent that holds
  // them (the last of equally small ones), else the high-water mark, which
  // moves past them. InvalidQuery "cannot allocate zero blocks" for count 0;
  // InvalidQuery when the high-water mark would pass the addressable blocks.
  Result<uint64_t> allocate(uint32_t count);
  // Start of count fresh blocks at the high-water mark, which moves past
  // them; the free extents are left as they are. Errors as allocate.
  Result<uint64_t> allocate_at_end(uint32_t count);
  // Inserts the run by start block and merges it with a neighbour it touches.
  // Overlaps are the caller's to avoid.
  void free(uint64_t start_block, uint32_t block_count);

  const std::vector<FreeExtent>& free_extents() const noexcept { return free_; }
  uint64_t next_block() const noexcept { return next_block_; }

 private:
  std::vector<FreeExtent> free_;
  uint64_t next_block_ = 0;
};

// Block runs as half-open [start, end) ranges, for the container's checks of
// what a loaded commit uses.
struct BlockRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const BlockRange&) const = default;
};

inline BlockRange range_of(uint64_t start, uint32_t count) { return {start, start + count}; }

// Sorted, merged union of the ranges (empty ones dropped).
std::vector<BlockRange> normalize_ranges(std::vector<BlockRange> ranges);
// The parts of a (normalized) that b (normalized) does not cover.
std::vector<BlockRange> subtract_ranges(std::span<const BlockRange> a,
                                        std::span<const BlockRange> b);
// Ranges cut into extents of at most UINT32_MAX blocks.
std::vector<FreeExtent> to_extents(std::span<const BlockRange> ranges);

}  // namespace kest::storage
