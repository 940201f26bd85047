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

#include <algorithm>
#include <bit>
#include <cstdint>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.h"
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

// Checks, once, that the buffer is a tree as build_packed_rtree lays it out,
// so that a search neither reads out of bounds nor passes over an item:
// the header, the length and the node size; every item under exactly one
// leaf; every parent index the one the item count places (the j-th node of
// a level names the j-th run of 16 nodes below), and every parent's box the
// union of its children's, folded as the builder folds them. With `items`
// (the boxes the tree was built over, by item id), every leaf's box is its
// item's too: then only the leaves' order is left unchecked, which a search
// does not depend on. IndexCorrupted naming the R-tree.
Result<void> validate_packed_rtree(std::span<const uint8_t> buffer);
Result<void> validate_packed_rtree(std::span<const uint8_t> buffer,
                                   const std::vector<Box>& items);

// Appends the item ids whose boxes intersect q (touching edges count, NaN
// boxes always do), breadth first. A buffer that fails the header and length
// check gives none; indices are bounds-checked as they are read.
void search_packed_rtree(std::span<const uint8_t> buffer, const Box& q,
                         std::vector<uint32_t>& out);

// How a search sees a node's box: no item below can match, some may, or
// every item below lies inside the searched region.
enum class BoxClass : uint8_t { Outside, Partial, Inside };

// A read-only view of a packed R-tree buffer, for searches that decide
// nodes themselves. A buffer failing the header and length check gives an
// empty view (no nodes); child indices are bounds-checked as they are read.
class PackedRtreeView {
 public:
  explicit PackedRtreeView(std::span<const uint8_t> buffer);

  bool empty() const noexcept { return m_ == 0; }
  uint64_t item_count() const noexcept { return n_; }
  uint64_t node_count() const noexcept { return m_; }

  Box box(uint64_t node) const {
    const uint8_t* p = data_ + kBoxBytes * node;
    return {f64(p), f64(p + 8), f64(p + 16), f64(p + 24)};
  }

  // Visits the items under every node classify(box, is_leaf) does not call
  // Outside: leaf(item, inside), inside being true when some node above (or
  // the leaf's own box) was called Inside. Depth first, items in no set
  // order.
  template <class Classify, class Leaf>
  void search(Classify&& classify, Leaf&& leaf) const;

  // Visits the items as search does, but in ascending item id order, until
  // leaf(item, inside) answers false. min_items: per node the smallest item
  // id below it (packed_rtree_min_items). Best first: the nodes still to
  // open wait in a heap keyed by their smallest item, so stopping after k
  // items opens only the nodes that can hold one of the first k. With
  // enough > 0 the caller stops once it took that many items, whichever
  // they are: the smallest items of nodes called Inside are sure to be
  // visited, and a node whose items all lie above `enough` of them is never
  // opened.
  template <class Classify, class Leaf>
  void search_ascending(std::span<const uint32_t> min_items, Classify&& classify, Leaf&& leaf,
                        size_t enough = 0) const;

 private:
  static constexpr size_t kBoxBytes = 32;
  static double f64(const uint8_t* p) { return std::bit_cast<double>(load_le64(p)); }
  uint64_t index(uint64_t node) const {
    return wide_ ? load_le32(indices_ + 4 * node) : load_le16(indices_ + 2 * node);
  }
  // The children of a node at level `level` (>= 1): [first, end), empty for
  // an index outside its child level.
  std::pair<uint64_t, uint64_t> children(uint64_t node, size_t level) const {
    const uint64_t first = index(node) / 4;
    if (first < starts_[level - 1] || first >= starts_[level]) return {0, 0};
    return {first, std::min(first + node_size_, starts_[level])};
  }
  // The item at a leaf node; none (n) for a damaged index.
  uint64_t item(uint64_t node) const {
    const uint64_t ix = index(node);
    return ix < n_ ? ix : n_;
  }
  size_t top_level() const noexcept { return starts_.size() - 2; }

  const uint8_t* data_ = nullptr;
  const uint8_t* indices_ = nullptr;
  uint64_t n_ = 0;
  uint64_t m_ = 0;
  uint64_t node_size_ = 0;
  bool wide_ = false;
  // The first node of each level and the end of the last.
  std::vector<uint64_t> starts_;
};

// Per node of a valid buffer, the smallest item id below it; empty for an
// invalid one.
std::vector<uint32_t> packed_rtree_min_items(std::span<const uint8_t> buffer);

template <class Classify, class Leaf>
void PackedRtreeView::search(Classify&& classify, Leaf&& leaf) const {
  if (m_ == 0) return;
  const uint64_t root = m_ - 1;
  if (top_level() == 0) {
    const BoxClass c = classify(box(root), true);
    if (c != BoxClass::Outside && item(root) < n_) leaf(static_cast<uint32_t>(item(root)), c == BoxClass::Inside);
    return;
  }
  std::vector<std::pair<uint64_t, size_t>> stack{{root, top_level()}};
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    const auto [first, end] = children(node, level);
    for (uint64_t c = first; c < end; ++c) {
      const BoxClass cls = classify(box(c), level == 1);
      if (cls == BoxClass::Outside) continue;
      if (level == 1) {
        if (item(c) < n_) leaf(static_cast<uint32_t>(item(c)), cls == BoxClass::Inside);
        continue;
      }
      if (cls == BoxClass::Partial) {
        stack.emplace_back(c, level - 1);
        continue;
      }
      // The leaves of a subtree are consecutive: hand them all over.
      uint64_t lo = c, hi = c;
      bool ok = true;
      for (size_t l = level - 1; l >= 1 && ok; --l) {
        const auto [lo_first, lo_end] = children(lo, l);
        const auto [hi_first, hi_end] = children(hi, l);
        ok = lo_first < lo_end && hi_first < hi_end;
        lo = lo_first;
        hi = hi_end - 1;
      }
      if (!ok) {
        stack.emplace_back(c, level - 1);  // damaged indices: leaf by leaf
        continue;
      }
      for (uint64_t l = lo; l <= hi; ++l) {
        if (item(l) < n_) leaf(static_cast<uint32_t>(item(l)), true);
      }
    }
  }
}

template <class Classify, class Leaf>
void PackedRtreeView::search_ascending(std::span<const uint32_t> min_items, Classify&& classify,
                                       Leaf&& leaf, size_t enough) const {
  if (m_ == 0 || min_items.size() != m_) return;
  struct Open {
    uint32_t key;   // smallest item below
    uint32_t level;
    uint64_t node;
    bool inside;
  };
  const auto later = [](const Open& a, const Open& b) { return a.key > b.key; };
  std::vector<Open> heap;
  heap.reserve(64);
  // The `enough` smallest items known to be visited, as a max-heap.
  std::vector<uint32_t> sure;
  const auto be_sure = [&](uint32_t item) {
    if (sure.size() < enough) {
      sure.push_back(item);
      std::push_heap(sure.begin(), sure.end());
    } else if (item < sure.front()) {
      std::pop_heap(sure.begin(), sure.end());
      sure.back() = item;
      std::push_heap(sure.begin(), sure.end());
    }
  };
  const uint64_t root = m_ - 1;
  // As in search, the root's own box is tested only when it is the leaf: a
  // parent's box leaves NaN children out.
  const BoxClass rc = top_level() == 0 ? classify(box(root), true) : BoxClass::Partial;
  if (rc == BoxClass::Outside) return;
  if (rc == BoxClass::Inside && enough > 0) be_sure(min_items[root]);
  heap.push_back({min_items[root], static_cast<uint32_t>(top_level()), root, rc == BoxClass::Inside});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Open o = heap.back();
    heap.pop_back();
    if (o.level == 0) {
      if (item(o.node) < n_ && !leaf(static_cast<uint32_t>(item(o.node)), o.inside)) return;
      continue;
    }
    const auto [first, end] = children(o.node, o.level);
    for (uint64_t c = first; c < end; ++c) {
      const uint32_t key = min_items[c];
      if (sure.size() == enough && enough > 0 && key > sure.front()) continue;
      BoxClass cls = BoxClass::Inside;
      if (!o.inside) {
        cls = classify(box(c), o.level == 1);
        if (cls == BoxClass::Outside) continue;
      }
      // A child of an Inside node shares its smallest item with the node
      // (counted when the node was): items are distinct, only keys repeat.
      if (cls == BoxClass::Inside && enough > 0 && !(o.inside && key == o.key)) be_sure(key);
      heap.push_back({key, o.level - 1, c, cls == BoxClass::Inside});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  }
}

}  // namespace kest::spatial
