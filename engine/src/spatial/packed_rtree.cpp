/*
 * Lays out, checks and searches the packed R-tree buffer described in packed_rtree.h.
 * build_packed_rtree finds the extent of all boxes and Hilbert-sorts the leaves when there are
 * more than 16. It then folds each run of 16 nodes into a parent, level by level, and writes the
 * header, every box and every index. check_tree rebuilds the expected layout from the header's
 * item count alone and compares it to what the buffer holds. packed_rtree_min_items runs that
 * check first and only then trusts the indices; search_packed_rtree relies on PackedRtreeView's
 * own bounds checks.
 */
#include "spatial/packed_rtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace kest::spatial {

namespace {

constexpr uint8_t kMagic = 0xFB;
constexpr uint8_t kVersionAndType = 0x38;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBoxBytes = 32;
// Node count from which indices are written as u32: a parent index is 4 times a node number, and
// below 16384 nodes that product is at most 4 x 16383 = 65532, which fits a u16.
constexpr uint64_t kWideIndexNodes = 16384;

// Node counts of each level, leaves first.
std::vector<uint64_t> level_sizes(uint64_t n, uint64_t node_size) {
  // Example with node_size 16: n = 40 gives {40, 3, 1} (m = 44); n = 16 gives {16, 1}; n = 17
  // gives {17, 2, 1}; n = 1 gives {1}, where the lone leaf is also the root.
  std::vector<uint64_t> levels{n};
  if (n == 1) return levels;
  uint64_t count = n;
  do {
    count = (count + node_size - 1) / node_size;
    levels.push_back(count);
  } while (count != 1);
  return levels;
}

size_t index_width(uint64_t m) { return m < kWideIndexNodes ? 2 : 4; }

// Index of (x, y) along the Hilbert curve of order 16.
uint32_t hilbert(uint32_t x, uint32_t y) {
  uint64_t d = 0;
  // Walks the 16 bit levels from the top, adding s² times the quadrant number and rotating or
  // reflecting the rest; the sum stays below 2^32, so the cast loses nothing.
  for (uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const uint32_t rx = (x & s) != 0 ? 1 : 0;
    const uint32_t ry = (y & s) != 0 ? 1 : 0;
    d += uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = 0xFFFFu - x;
        y = 0xFFFFu - y;
      }
      std::swap(x, y);
    }
  }
  return static_cast<uint32_t>(d);
}

uint32_t quantize(double v) {
  // Clamps to 0..65535. NaN also arises when every centre shares one x: then w is 0, cx - min_x is
  // 0 and 0/0 gives NaN, so every such item gets 0.
  if (!(v > 0.0)) return 0;  // negative or NaN
  if (v >= 65535.0) return 65535;
  return static_cast<uint32_t>(v);
}

struct Header {
  uint64_t n = 0;
  uint64_t m = 0;
  uint16_t node_size = 0;
  std::vector<uint64_t> levels;
};

std::optional<Header> read_header(std::span<const uint8_t> b) {
  // Rejects a buffer shorter than the header or with the wrong magic byte or version byte before
  // reading any field.
  if (b.size() < kHeaderBytes || b[0] != kMagic || b[1] != kVersionAndType) return std::nullopt;
  Header h;
  h.node_size = load_le16(b.data() + 2);
  h.n = load_le32(b.data() + 4);
  // A node size below 2 would keep level_sizes from ever reaching one node, and zero items have no
  // tree.
  if (h.node_size < 2 || h.n == 0) return std::nullopt;
  h.levels = level_sizes(h.n, h.node_size);
  h.m = std::accumulate(h.levels.begin(), h.levels.end(), uint64_t{0});
  // The length must match exactly. Example: n = 40 gives m = 44 with 2-byte indices, so the buffer
  // must be 8 + 34 x 44 = 1504 bytes; this is what makes later unchecked reads below m stay in
  // bounds.
  if (b.size() != kHeaderBytes + (kBoxBytes + index_width(h.m)) * h.m) return std::nullopt;
  return h;
}


}  // namespace

std::vector<uint8_t> build_packed_rtree(std::span<const Box> items) {
  const uint64_t n = items.size();
  // An empty buffer fails read_header, so a view over it is empty and a search finds nothing.
  if (n == 0) return {};
  const std::vector<uint64_t> levels = level_sizes(n, kRtreeNodeSize);
  const uint64_t m = std::accumulate(levels.begin(), levels.end(), uint64_t{0});
  std::vector<Box> boxes(m);
  std::vector<uint32_t> indices(m);

  // Starts inverted, so that the first box that is not NaN sets every side.
  Box extent{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
             -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  for (const Box& b : items) {
    // A comparison with NaN is false, so NaN never moves the extent.
    if (b.min_x < extent.min_x) extent.min_x = b.min_x;
    if (b.min_y < extent.min_y) extent.min_y = b.min_y;
    if (b.max_x > extent.max_x) extent.max_x = b.max_x;
    if (b.max_y > extent.max_y) extent.max_y = b.max_y;
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // With at most 16 items all leaves share one parent, so they keep item order; the stable sort
  // keeps item order among equal Hilbert values.
  if (n > kRtreeNodeSize) {
    const double w = extent.max_x - extent.min_x;
    const double h = extent.max_y - extent.min_y;
    std::vector<uint32_t> value(n);
    for (uint64_t k = 0; k < n; ++k) {
      const Box& b = items[k];
      const double cx = (b.min_x + b.max_x) / 2;
      const double cy = (b.min_y + b.max_y) / 2;
      // Maps each box centre onto a 65536-by-65536 grid over the extent before taking its Hilbert
      // index.
      value[k] = hilbert(quantize(std::floor(65535.0 * (cx - extent.min_x) / w)),
                         quantize(std::floor(65535.0 * (cy - extent.min_y) / h)));
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return value[a] < value[b]; });
  }
  for (uint64_t i = 0; i < n; ++i) {
    boxes[i] = items[order[i]];
    indices[i] = order[i];
  }
  // For 2 to 16 items the single parent holds the extent computed above, and index 0 names its
  // first child, node 0; check_tree expects exactly this.
  if (n >= 2 && n <= kRtreeNodeSize) {
    boxes[n] = extent;
    indices[n] = 0;
  } else if (n > kRtreeNodeSize) {
    uint64_t child_start = 0;
    uint64_t node = n;
    for (size_t l = 0; l + 1 < levels.size(); ++l) {
      const uint64_t child_end = child_start + levels[l];
      // Each parent folds one run of up to 16 consecutive children, starting from the first
      // child's box; parents are written in order, so each level follows the one below it.
      for (uint64_t c = child_start; c < child_end; c += kRtreeNodeSize) {
        Box p = boxes[c];
        for (uint64_t k = c + 1; k < std::min(c + kRtreeNodeSize, child_end); ++k) {
          const Box& b = boxes[k];
          if (b.min_x < p.min_x) p.min_x = b.min_x;
          if (b.min_y < p.min_y) p.min_y = b.min_y;
          if (b.max_x > p.max_x) p.max_x = b.max_x;
          if (b.max_y > p.max_y) p.max_y = b.max_y;
        }
        boxes[node] = p;
        // Example: the parent of the run that starts at node 16 gets index 64.
        indices[node] = static_cast<uint32_t>(4 * c);
        ++node;
      }
      child_start = child_end;
    }
  }

  // Sized exactly as read_header requires, so the output has the length the checks expect.
  ByteWriter out(kHeaderBytes + (kBoxBytes + index_width(m)) * m);
  out.u8(kMagic);
  out.u8(kVersionAndType);
  out.u16_le(kRtreeNodeSize);
  out.u32_le(static_cast<uint32_t>(n));
  for (const Box& b : boxes) {
    out.f64_le(b.min_x);
    out.f64_le(b.min_y);
    out.f64_le(b.max_x);
    out.f64_le(b.max_y);
  }
  for (uint32_t ix : indices) {
    if (index_width(m) == 2) {
      out.u16_le(static_cast<uint16_t>(ix));
    } else {
      out.u32_le(ix);
    }
  }
  return out.take();
}

namespace {

uint64_t index_at(std::span<const uint8_t> b, const Header& h, uint64_t node) {
  // Reads without bounds checks: callers pass node < m of a header that passed the length check.
  const uint8_t* base = b.data() + kHeaderBytes + kBoxBytes * h.m;
  return index_width(h.m) == 2 ? load_le16(base + 2 * node) : load_le32(base + 4 * node);
}

// The first node of each level and the end of the last.
std::vector<uint64_t> level_starts(const Header& h) {
  // Example: levels {40, 3, 1} give {0, 40, 43, 44}.
  std::vector<uint64_t> starts{0};
  for (uint64_t size : h.levels) starts.push_back(starts.back() + size);
  return starts;
}

}  // namespace

namespace {

Box box_at(std::span<const uint8_t> b, uint64_t node) {
  const uint8_t* p = b.data() + kHeaderBytes + kBoxBytes * node;
  return {std::bit_cast<double>(load_le64(p)), std::bit_cast<double>(load_le64(p + 8)),
          std::bit_cast<double>(load_le64(p + 16)), std::bit_cast<double>(load_le64(p + 24))};
}

// Bit for bit, so that a NaN box equals the NaN box it was written from.
bool same_box(const Box& a, const Box& b) {
  return std::bit_cast<uint64_t>(a.min_x) == std::bit_cast<uint64_t>(b.min_x) &&
         std::bit_cast<uint64_t>(a.min_y) == std::bit_cast<uint64_t>(b.min_y) &&
         std::bit_cast<uint64_t>(a.max_x) == std::bit_cast<uint64_t>(b.max_x) &&
         std::bit_cast<uint64_t>(a.max_y) == std::bit_cast<uint64_t>(b.max_y);
}

// Widens `into` by b as the builder does: a comparison with NaN is false.
void widen(Box& into, const Box& b) {
  if (b.min_x < into.min_x) into.min_x = b.min_x;
  if (b.min_y < into.min_y) into.min_y = b.min_y;
  if (b.max_x > into.max_x) into.max_x = b.max_x;
  if (b.max_y > into.max_y) into.max_y = b.max_y;
}

KestError rtree_damaged(const char* what) {
  return KestError::corrupted(std::string("geo shape R-tree: ") + what);
}

// The checks of validate_packed_rtree, leaf boxes against `items` when
// given.
Result<void> check_tree(std::span<const uint8_t> buffer, const std::vector<Box>* items) {
  const std::optional<Header> h = read_header(buffer);
  if (!h) return rtree_damaged("bad header or length");
  if (h->node_size != kRtreeNodeSize) return rtree_damaged("a node size other than 16");
  if (items != nullptr && items->size() != h->n) {
    return rtree_damaged("an item count other than its store's");
  }
  const std::vector<uint64_t> starts = level_starts(*h);
  // n leaves with distinct ids, each below n, means every item appears under exactly one leaf.
  std::vector<bool> seen(h->n, false);
  for (uint64_t node = 0; node < h->n; ++node) {
    const uint64_t ix = index_at(buffer, *h, node);
    if (ix >= h->n) return rtree_damaged("leaf id past the items");
    if (seen[ix]) return rtree_damaged("an item under two leaves");
    seen[ix] = true;
    if (items != nullptr && !same_box(box_at(buffer, node), (*items)[ix])) {
      return rtree_damaged("a leaf's box is not its item's");
    }
  }
  // In the packed layout every parent is placed by the item count alone:
  // the j-th node of a level has the j-th run of 16 nodes of the level
  // below as its children, and their union as its box.
  for (size_t level = 1; level + 1 < starts.size(); ++level) {
    for (uint64_t node = starts[level]; node < starts[level + 1]; ++node) {
      // Example with n = 40: node 42 is the third node of level 1, so first = 0 + 2 x 16 = 32, end
      // = min(48, 40) = 40, and its index must be 128.
      const uint64_t first = starts[level - 1] + (node - starts[level]) * h->node_size;
      const uint64_t end = std::min(first + h->node_size, starts[level]);
      if (index_at(buffer, *h, node) != 4 * first) {
        return rtree_damaged("a parent index that is not its first child's");
      }
      Box want = box_at(buffer, first);
      if (h->n <= kRtreeNodeSize) {
        // A lone parent over at most 16 leaves holds the extent, which
        // starts from no box rather than from the first leaf's.
        want = Box{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
        // This branch matches the builder's extent branch for 2 to 16 items.
        widen(want, box_at(buffer, first));
      }
      for (uint64_t c = first + 1; c < end; ++c) widen(want, box_at(buffer, c));
      if (!same_box(box_at(buffer, node), want)) {
        return rtree_damaged("a node's box is not its children's union");
      }
    }
  }
  return {};
}

}  // namespace

Result<void> validate_packed_rtree(std::span<const uint8_t> buffer) {
  return check_tree(buffer, nullptr);
}

Result<void> validate_packed_rtree(std::span<const uint8_t> buffer,
                                   const std::vector<Box>& items) {
  return check_tree(buffer, &items);
}

PackedRtreeView::PackedRtreeView(std::span<const uint8_t> buffer) {
  const std::optional<Header> h = read_header(buffer);
  // Only the header and length are checked here, so a damaged tree still needs the bounds checks
  // in children and item.
  if (!h) return;
  data_ = buffer.data() + kHeaderBytes;
  indices_ = data_ + kBoxBytes * h->m;
  n_ = h->n;
  m_ = h->m;
  node_size_ = h->node_size;
  wide_ = index_width(h->m) == 4;
  starts_ = level_starts(*h);
}

std::vector<uint32_t> packed_rtree_min_items(std::span<const uint8_t> buffer) {
  // After validation every index is in range and each parent index is 4 times its first child's
  // number, so ix / 4 below needs no checks.
  if (!validate_packed_rtree(buffer)) return {};
  const std::optional<Header> h = read_header(buffer);
  const std::vector<uint64_t> starts = level_starts(*h);
  std::vector<uint32_t> out(h->m);
  // Children lie on the level below their parent, so one pass upwards sees
  // every child before its parent.
  for (uint64_t node = 0; node < h->m; ++node) {
    const uint64_t ix = index_at(buffer, *h, node);
    if (node < h->n) {
      out[node] = static_cast<uint32_t>(ix);
      continue;
    }
    size_t level = 1;
    while (node >= starts[level + 1]) ++level;
    const uint64_t first = ix / 4;
    const uint64_t end = std::min(first + h->node_size, starts[level]);
    uint32_t least = std::numeric_limits<uint32_t>::max();
    for (uint64_t c = first; c < end; ++c) least = std::min(least, out[c]);
    out[node] = least;
  }
  return out;
}

void search_packed_rtree(std::span<const uint8_t> buffer, const Box& q,
                         std::vector<uint32_t>& out) {
  PackedRtreeView(buffer).search(
      [&](const Box& c, bool) {
        // Strict comparisons: boxes that only touch are not Outside. Every comparison with NaN is
        // false, so a NaN box is never Outside and never Inside; it is Partial and is reached.
        if (q.min_x > c.max_x || q.min_y > c.max_y || q.max_x < c.min_x || q.max_y < c.min_y) {
          return BoxClass::Outside;
        }
        const bool inside =
            q.min_x <= c.min_x && c.max_x <= q.max_x && q.min_y <= c.min_y && c.max_y <= q.max_y;
        return inside ? BoxClass::Inside : BoxClass::Partial;
      },
      [&](uint32_t item, bool) { out.push_back(item); });
}

}  // namespace kest::spatial
