/*
 * Tests the packed R-tree and GeoShapeStore. For the tree, they cover the byte layout at each
 * level count and index width, and validation that catches edits which keep the buffer's bounds.
 * They also compare bounding-box search with a linear scan and check ascending search with an
 * early stop. For the store, they cover the sparse multi-valued layout, copying a document,
 * rebuilding a cut tree and refusing damage. As the offsets used here show, the tree buffer is an
 * 8-byte header, then every node's 32-byte box, then every node's child index, with leaves first
 * and the root last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "core/bytes.h"
#include "spatial/geo_shape_store.h"
#include "spatial/packed_rtree.h"
#include "spatial/shape_codec.h"

namespace kest::spatial {
namespace {

GeoShapeStore load(const std::vector<uint8_t>& bytes) {
  Result<GeoShapeStore> r = GeoShapeStore::from_bytes(bytes);
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  return std::move(r).value();
}

// A rectangle from corner (x, y) with width w and height h.
Geometry box_shape(double x, double y, double w, double h) {
  return Rect{{x, y}, {x + w, y + h}};
}

TEST(PackedRtree, SizesAndLevels) {
  std::vector<Box> one{{0, 0, 1, 1}};
  std::vector<uint8_t> b = build_packed_rtree(one);
  // One item gives a single node: 8 header bytes, one 32-byte box and one 2-byte index.
  EXPECT_EQ(b.size(), 42u);
  EXPECT_EQ(b[0], 0xFB);
  EXPECT_EQ(b[1], 0x38);
  // Bytes 2 and 3 hold the node capacity 16, and bytes 4 to 7 hold the item count.
  EXPECT_EQ(load_le16(b.data() + 2), 16u);
  EXPECT_EQ(load_le32(b.data() + 4), 1u);
  EXPECT_EQ(load_le16(b.data() + 40), 0u);

  std::vector<Box> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({double(i), 0, double(i) + 0.5, 1});
  b = build_packed_rtree(sixteen);
  // 16 leaves fill one parent, the root, so there are 17 nodes of 34 bytes each.
  EXPECT_EQ(b.size(), 8u + 34u * 17u);
  const size_t idx = 8 + 32 * 17;
  for (uint16_t i = 0; i < 16; ++i) EXPECT_EQ(load_le16(b.data() + idx + 2 * i), i);  // shape order
  // The root's stored index 0 names its first child, leaf 0.
  EXPECT_EQ(load_le16(b.data() + idx + 32), 0u);
  double root[4];
  // The root box comes after the 16 leaf boxes and spans the leaves' x range, 0 to 15.5.
  std::memcpy(root, b.data() + 8 + 32 * 16, 32);
  EXPECT_EQ(root[0], 0);
  EXPECT_EQ(root[2], 15.5);

  std::vector<Box> seventeen = sixteen;
  seventeen.push_back({100, 100, 101, 101});
  b = build_packed_rtree(seventeen);
  // 17 leaves need 2 parents and a root: 20 nodes.
  EXPECT_EQ(b.size(), 8u + 34u * 20u);
  const size_t idx17 = 8 + 32 * 20;
  // Parent indices hold four times their first child's node number, so node 16 is stored as 64 and
  // node 17 as 68.
  EXPECT_EQ(load_le16(b.data() + idx17 + 2 * 17), 0u);       // first parent: node 0
  EXPECT_EQ(load_le16(b.data() + idx17 + 2 * 18), 4u * 16);  // second: node 16
  EXPECT_EQ(load_le16(b.data() + idx17 + 2 * 19), 4u * 17);  // root: node 17
  EXPECT_TRUE(validate_packed_rtree(b).has_value());
}

TEST(PackedRtree, WideIndicesFromSixteenThousandNodes) {
  // M = N + ceil(N/16) + ceil(N/256) + ceil(N/4096) + 1.
  auto nodes = [](uint64_t n) {
    // Each level above the items has ceil(previous / 16) nodes until one remains: 17 items give 17
    // + 2 + 1 = 20 nodes.
    uint64_t m = n;
    for (uint64_t c = n; c > 1;) {
      c = (c + 15) / 16;
      m += c;
    }
    return m;
  };
  uint64_t n = 15000;
  while (nodes(n) < 16384) ++n;
  // n is the smallest item count whose tree has 16384 nodes. One item fewer still uses 2-byte
  // indices, while n switches to 4-byte ones, making 36 bytes per node.
  std::vector<Box> below(n - 1, Box{0, 0, 1, 1});
  std::vector<Box> at(n, Box{0, 0, 1, 1});
  EXPECT_EQ(build_packed_rtree(below).size(), 8 + 34 * nodes(n - 1));
  EXPECT_EQ(build_packed_rtree(at).size(), 8 + 36 * nodes(n));
  EXPECT_TRUE(validate_packed_rtree(build_packed_rtree(at)).has_value());
}

// Trees as the builder lays them out pass, with NaN items among them and at
// every level count; each edit that keeps the buffer's bounds (an index
// into another child group or shifted by a node, a box moved, leaves
// swapped or doubled) is refused, the leaves' boxes against the items.
TEST(PackedRtree, ValidationChecksTheLayoutAndTheBoxesNotOnlyTheBounds) {
  // A fixed seed makes the random items repeatable.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> pos(-180, 180);
  const double nan = std::nan("");
  for (const uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{16}, uint64_t{17}, uint64_t{300},
                           uint64_t{5000}}) {
    SCOPED_TRACE(n);
    std::vector<Box> items;
    for (uint64_t i = 0; i < n; ++i) {
      const double x = pos(rng), y = pos(rng) / 2;
      // Every seventh item, starting at item 0, is an all-NaN box.
      items.push_back(i % 7 == 0 ? Box{nan, nan, nan, nan} : Box{x, y, x + 1, y + 1});
    }
    const std::vector<uint8_t> tree = build_packed_rtree(items);
    ASSERT_TRUE(validate_packed_rtree(tree));
    ASSERT_TRUE(validate_packed_rtree(tree, items));
    // A single leaf has no parent or sibling to edit.
    if (n < 2) continue;
    // These trees stay below 16384 nodes, so each node takes 34 bytes.
    const uint64_t m = (tree.size() - 8) / 34;
    ASSERT_EQ(8 + 34 * m, tree.size());
    // NaN items sort first, and a parent's box starts from its first
    // child's: the edits are made where the boxes are numbers.
    const uint64_t last_parent = n + (n + 15) / 16 - 1;
    // These give the byte offsets of a node's index and of its box within the buffer.
    const auto index = [&](uint64_t node) { return 8 + 32 * m + 2 * node; };
    const auto box = [&](uint64_t node) { return 8 + 32 * node; };
    const uint64_t root = m - 1;
    struct Case {
      const char* name;
      std::function<void(std::vector<uint8_t>&)> edit;
      bool seen_without_items;
    };
    // Every edit keeps the buffer's size. seen_without_items says whether the layout check alone
    // refuses the edit: swapped item ids keep a valid layout, and only comparing leaf boxes with
    // the items reveals them.
    const Case cases[] = {
        {"root index one node on",
         [&](std::vector<uint8_t>& b) {
           // Adding 4 moves the root's child reference one node on.
           store_le16(b.data() + index(root),
                      static_cast<uint16_t>(load_le16(b.data() + index(root)) + 4));
         },
         true},
        {"first parent's index naming the next group",
         [&](std::vector<uint8_t>& b) { store_le16(b.data() + index(n), 4 * 16); }, true},
        {"a parent's box moved",
         [&](std::vector<uint8_t>& b) {
           // Offset 16 within a box is its max_x. The last first-level parent is edited because
           // NaN items sort first, so its box holds numbers.
           const double v = std::bit_cast<double>(load_le64(b.data() + box(last_parent) + 16));
           store_le64(b.data() + box(last_parent) + 16, std::bit_cast<uint64_t>(v + 1));
         },
         true},
        {"two leaves' items swapped, their boxes kept",
         [&](std::vector<uint8_t>& b) {
           // index(n - 2) and index(n - 1) are the item ids of the last two leaves.
           std::swap_ranges(b.begin() + static_cast<ptrdiff_t>(index(n - 2)),
                            b.begin() + static_cast<ptrdiff_t>(index(n - 2) + 2),
                            b.begin() + static_cast<ptrdiff_t>(index(n - 1)));
         },
         false},
        {"one item under two leaves",
         [&](std::vector<uint8_t>& b) {
           // Copying the id makes two leaves name one item, which the layout check alone can see.
           std::copy_n(b.begin() + static_cast<ptrdiff_t>(index(n - 2)), 2,
                       b.begin() + static_cast<ptrdiff_t>(index(n - 1)));
         },
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> bad = tree;
      c.edit(bad);
      // An edit can leave every byte unchanged, and then there is nothing to refuse.
      if (bad == tree) continue;  // the edit leaves this tree as it was
      // The layout-only check must fail exactly when the case says the edit is seen without items.
      EXPECT_NE(validate_packed_rtree(bad).has_value(), c.seen_without_items);
      // With the items supplied, every edit must fail as index corruption.
      const Result<void> checked = validate_packed_rtree(bad, items);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
}

TEST(GeoShapeStore, ShapesInBboxEqualsLinearScan) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> pos(-180, 180);
  std::uniform_real_distribution<double> size(0, 5);
  for (int n : {1, 5, 16, 17, 300, 5000}) {
    GeoShapeStore s;
    for (int i = 0; i < n; ++i) {
      // Every 97th shape, starting at shape 5, is an empty MultiPoint, whose box is all NaN.
      if (i % 97 == 5) {
        s.add(static_cast<DocId>(i), MultiPoint{});  // NaN box: always a candidate
      } else {
        s.add(static_cast<DocId>(i), box_shape(pos(rng), pos(rng) / 2, size(rng), size(rng)));
      }
    }
    const GeoShapeStore l = load(*s.to_bytes(static_cast<uint32_t>(n)));
    for (int q = 0; q < 50; ++q) {
      const double x = pos(rng), y = pos(rng) / 2, w = size(rng) * 8, h = size(rng) * 8;
      const Box box{x, y, x + w, y + h};
      std::vector<uint32_t> want;
      for (size_t i = 0; i < l.shape_count(); ++i) {
        const Box b = l.box(i);
        // The reference keeps a shape unless the two boxes are separated along one side. Any
        // comparison with NaN is false, so NaN boxes always match, and boxes that merely touch
        // also match.
        if (!(box.min_x > b.max_x || box.min_y > b.max_y || box.max_x < b.min_x ||
              box.max_y < b.min_y)) {
          want.push_back(static_cast<uint32_t>(i));
        }
      }
      // shapes_in_bbox must return exactly the scan's shape numbers, in ascending order.
      EXPECT_EQ(l.shapes_in_bbox(l.rtree(), box), want) << n;
    }
  }
}

TEST(PackedRtree, AscendingSearchEqualsTheSortedSearchAndStops) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> pos(-180, 180);
  std::uniform_real_distribution<double> size(0, 4);
  const auto hits = [](const Box& q, const Box& c) {
    return !(q.min_x > c.max_x || q.min_y > c.max_y || q.max_x < c.min_x || q.max_y < c.min_y);
  };
  for (int n : {1, 2, 16, 17, 300, 5000}) {
    std::vector<Box> items;
    for (int i = 0; i < n; ++i) {
      const double nan = std::nan("");
      const double x = pos(rng), y = pos(rng) / 2;
      // Every 89th item, starting at item 3, is an all-NaN box.
      items.push_back(i % 89 == 3 ? Box{nan, nan, nan, nan}
                                  : Box{x, y, x + size(rng), y + size(rng)});
    }
    const std::vector<uint8_t> tree = build_packed_rtree(items);
    // This is computed once per tree and reused by every ascending search below.
    const std::vector<uint32_t> least = packed_rtree_min_items(tree);
    const PackedRtreeView view(tree);
    for (int q = 0; q < 40; ++q) {
      // Every fourth query is four times as large, so more nodes overlap it.
      const double grow = q % 4 == 0 ? 40 : 10;
      const double x = pos(rng), y = pos(rng) / 2, w = size(rng) * grow, h = size(rng) * grow;
      const Box box{x, y, x + w, y + h};
      std::vector<uint32_t> want;
      // The plain search's hits, once sorted, are the reference for the ascending search.
      search_packed_rtree(tree, box, want);
      std::sort(want.begin(), want.end());
      const auto classify = [&](const Box& c, bool) {
        return hits(box, c) ? BoxClass::Partial : BoxClass::Outside;
      };
      std::vector<uint32_t> got;
      // Returning true keeps the search going, so every hit must arrive, in ascending order.
      view.search_ascending(least, classify, [&](uint32_t item, bool) {
        got.push_back(item);
        return true;
      });
      EXPECT_EQ(got, want) << n;
      // Stopping after k items gives the k smallest.
      const size_t k = std::min<size_t>(q % 2 == 0 ? 3 : 40, want.size());
      got.clear();
      view.search_ascending(least, classify, [&](uint32_t item, bool) {
        got.push_back(item);
        // Returning false once k items are collected stops the search.
        return got.size() < k;
      });
      // Nodes inside the box make their smallest items sure, and nodes above
      // k sure items stay closed: still the k smallest.
      const auto classify_inside = [&](const Box& c, bool) {
        if (!hits(box, c)) return BoxClass::Outside;
        const bool inside = box.min_x <= c.min_x && c.max_x <= box.max_x &&
                            box.min_y <= c.min_y && c.max_y <= box.max_y;
        return inside ? BoxClass::Inside : BoxClass::Partial;
      };
      std::vector<uint32_t> pruned;
      // This run classifies fully covered nodes as Inside and also passes k as the last argument.
      view.search_ascending(
          least, classify_inside,
          [&](uint32_t item, bool) {
            pruned.push_back(item);
            return pruned.size() < k;
          },
          k);
      // When nothing matches, k is 0 and there is nothing to compare.
      if (k > 0) {
        want.resize(k);
        EXPECT_EQ(got, want) << n;
        EXPECT_EQ(pruned, want) << n;
      }
    }
  }
}

TEST(GeoShapeStore, TouchingEdgeAndNaNBoxes) {
  GeoShapeStore s;
  s.add(0, box_shape(0, 0, 1, 1));
  s.add(1, MultiPoint{});
  const GeoShapeStore l = load(*s.to_bytes(2));
  EXPECT_TRUE(std::isnan(l.box(1).min_x));
  // Shape 0's corner (1, 1) touches the query and counts; shape 1's NaN box matches any query.
  EXPECT_EQ(l.shapes_in_bbox(l.rtree(), {1, 1, 2, 2}), (std::vector<uint32_t>{0, 1}));
  // An empty tree buffer yields no candidates, not even the NaN box.
  EXPECT_EQ(l.shapes_in_bbox({}, {1, 1, 2, 2}), std::vector<uint32_t>{});
}

TEST(GeoShapeStore, MultiValuedSparseAndCopyDoc) {
  GeoShapeStore s;
  s.add(1, box_shape(0, 0, 1, 1));
  s.add(1, Point{{5, 5}});
  s.add(4, LineString{{{0, 0}, {2, 2}}});
  // Docs 1 and 4 of 6 hold shapes, and doc 1 holds two, so the store is sparse and multi-valued.
  const GeoShapeStore l = load(*s.to_bytes(6));
  EXPECT_TRUE(l.multi());
  EXPECT_EQ(l.present_docs(), (std::vector<DocId>{1, 4}));
  EXPECT_EQ(l.shapes_of(1), (std::pair<uint32_t, uint32_t>{0, 2}));
  EXPECT_EQ(l.shapes_of(4), (std::pair<uint32_t, uint32_t>{2, 3}));
  EXPECT_EQ(l.doc_of(2), 4u);

  GeoShapeStore dest;
  // Doc 0 has no shapes, so copy_doc returns false and adds nothing.
  EXPECT_FALSE(dest.copy_doc(l, 0, 0));
  EXPECT_EQ(dest.shape_count(), 0u);
  // Doc 4's line becomes destination doc 0 and doc 1's two shapes become doc 1. So merged shape 1
  // is the source's shape 0, which the final check compares after decoding.
  EXPECT_TRUE(dest.copy_doc(l, 4, 0));
  EXPECT_TRUE(dest.copy_doc(l, 1, 1));
  const GeoShapeStore merged = load(*dest.to_bytes(2));
  EXPECT_EQ(merged.shape_count(), 3u);
  EXPECT_EQ(merged.doc_of(0), 0u);
  EXPECT_EQ(merged.doc_of(2), 1u);
  EXPECT_EQ(deserialize_shape(*merged.encoding(1)), deserialize_shape(*l.encoding(0)));
}

TEST(GeoShapeStore, MissingRtreeIsRebuilt) {
  GeoShapeStore s;
  for (DocId d = 0; d < 20; ++d) s.add(d, box_shape(d, d, 1, 1));
  std::vector<uint8_t> bytes = *s.to_bytes(20);
  // Cut the R-tree length and buffer.
  const GeoShapeStore full = load(bytes);
  const size_t tree_bytes = full.rtree().size();
  // The encoding ends with a 4-byte tree length and then the tree, so cutting both leaves a store
  // without a tree.
  bytes.resize(bytes.size() - tree_bytes - 4);
  const GeoShapeStore cut = load(bytes);
  // Loading rebuilds a tree of the same size.
  EXPECT_EQ(cut.rtree().size(), tree_bytes);
  // The query from 3 to 3.5 touches box 2 (2 to 3) at its corner and overlaps box 3 (3 to 4).
  EXPECT_EQ(cut.shapes_in_bbox(cut.rtree(), {3, 3, 3.5, 3.5}), (std::vector<uint32_t>{2, 3}));
}

TEST(GeoShapeStore, DamageIsIndexCorrupted) {
  GeoShapeStore s;
  s.add(0, box_shape(0, 0, 1, 1));
  s.add(1, Point{{3, 3}});
  const std::vector<uint8_t> good = *s.to_bytes(2);  // dense, single-valued
  // In this dense, single-valued encoding, two 32-byte boxes follow the 8-byte header. Then come
  // two 4-byte shape offsets, the blob length and 50 bytes holding the two encodings, and the
  // tree's 4-byte length comes just before the tree.
  const size_t offsets_at = 8 + 2 * 32;
  const size_t blob_len_at = offsets_at + 8;
  const size_t tree_at = blob_len_at + 4 + 33 + 17 + 4;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case breaks one rule. In the three-node tree, tree_at + 8 + 32 * 3 is leaf 0's index, set
  // to 2, one past the last item. The index 4 bytes further on is the root's, set to name the root
  // itself.
  const Case cases[] = {
      {"seven bytes", [](auto& b) { b.resize(7); }},
      {"present above num_docs", [](auto& b) { store_le32(b.data() + 4, 3); }},
      {"offset past the blob", [&](auto& b) { store_le32(b.data() + offsets_at + 4, 50); }},
      {"offsets not ascending", [&](auto& b) { store_le32(b.data() + offsets_at, 33); store_le32(b.data() + offsets_at + 4, 0); }},
      {"blob length past the end", [&](auto& b) { store_le32(b.data() + blob_len_at, 1000); }},
      {"R-tree magic", [&](auto& b) { b[tree_at] = 0; }},
      {"R-tree leaf id past N", [&](auto& b) { store_le16(b.data() + tree_at + 8 + 32 * 3, 2); }},
      {"R-tree parent outside its level", [&](auto& b) { store_le16(b.data() + tree_at + 8 + 32 * 3 + 4, 4 * 2); }},
      {"R-tree length wrong", [&](auto& b) { store_le32(b.data() + tree_at - 4, 40); }},
  };
  ASSERT_TRUE(GeoShapeStore::from_bytes(good).has_value());
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    Result<GeoShapeStore> r = GeoShapeStore::from_bytes(b);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted) << c.name;
  }
}

}  // namespace
}  // namespace kest::spatial
