#pragma once

// A static R-tree over item boxes, packed into one buffer that is stored
// inside geo_shape stores (so its layout is part of the index file):
//
//   u8 0xFB, u8 0x38 (version 3, f64 coordinates), u16 node size (16),
//   u32 item count N, M node boxes (min x, min y, max x, max y as f64),
//   M node indices (u16 when M < 16,384, else u32).
//
// Level 0 holds the N leaves; each next level has ceil(previous / 16) nodes
// up to a level of one node, the root, stored last (N = 1: the leaf is the
// whole tree). A leaf's index is its item id; a parent's is 4 x the node
// number of its first child. Above 16 items the leaves are sorted by the
// Hilbert value of their box centres, so that each parent covers a compact
// region.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace kest::spatial {

inline constexpr uint16_t kRtreeNodeSize = 16;

struct Box {
  double min_x;
  double min_y;
  double max_x;
  double max_y;
};

// The buffer over the boxes, item id = position; empty for no boxes. NaN
// boxes are items too; they never change the extent.
std::vector<uint8_t> build_packed_rtree(std::span<const Box> items);

// Checks the header, the length and every index (leaf ids below N, parent
// indices inside their child level) once, so that search never reads out of
// bounds. IndexCorrupted naming the R-tree.
Result<void> validate_packed_rtree(std::span<const uint8_t> buffer);

// Appends the item ids whose boxes intersect q (touching edges count, NaN
// boxes always do), breadth first. A buffer that fails the header and length
// check gives none; indices are bounds-checked as they are read.
void search_packed_rtree(std::span<const uint8_t> buffer, const Box& q,
                         std::vector<uint32_t>& out);

}  // namespace kest::spatial
