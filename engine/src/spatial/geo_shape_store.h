#pragma once

// Every shape of one geo_shape field of one segment: the documents holding
// them, each shape's bounding box and encoding (shape_codec.h), and a packed
// R-tree over the boxes (packed_rtree.h).
//
// Stored form: the document layout (doc_layout.h); min x, min y, max x, max y
// of every shape as f64 lists; u32 offset of every shape's encoding in the
// blob (0xFFFFFFFF: none); u32 blob length and the blob; u32 R-tree length
// and the R-tree (missing or short: rebuilt when a query needs it).
//
// A store is read whole at its first use (from_bytes), by a query or by the
// merge alike, and that read is its full verifier: the layout, every offset,
// every encoding decoded, and a stored R-tree checked against the boxes
// (validate_packed_rtree). No check is left for later reads.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "spatial/doc_layout.h"
#include "spatial/geometry.h"
#include "spatial/packed_rtree.h"

namespace kest::spatial {

inline constexpr uint32_t kNoEncoding = 0xFFFFFFFFu;

class GeoShapeStore {
 public:
  // Building. REQUIRES: doc not below the previous one.
  void add(DocId doc, const Geometry& shape);
  // Appends the shapes of `doc` in `source` as shapes of new_doc; false (and
  // nothing appended) when the document has none.
  bool copy_doc(const GeoShapeStore& source, DocId doc, DocId new_doc);
  // InvalidValue when num_docs exceeds kMaxGeoStoreDocs.
  Result<std::vector<uint8_t>> to_bytes(uint32_t num_docs) const;

  // IndexCorrupted for damaged bytes (a stored R-tree included, and a shape
  // whose encoding does not decode).
  static Result<GeoShapeStore> from_bytes(std::span<const uint8_t> bytes);

  uint32_t num_docs() const noexcept { return layout_.num_docs; }
  bool multi() const noexcept { return multi_; }
  size_t shape_count() const noexcept { return min_xs_.size(); }
  Box box(size_t i) const { return {min_xs_[i], min_ys_[i], max_xs_[i], max_ys_[i]}; }
  DocId doc_of(size_t i) const {
    if (!shape_docs_.empty()) return shape_docs_[i];
    return static_cast<DocId>(i);
  }
  // The shape's encoding, none when it has none.
  std::optional<std::span<const uint8_t>> encoding(size_t i) const;
  // Loaded stores: the shapes of d as [first, last).
  std::pair<uint32_t, uint32_t> shapes_of(DocId d) const;
  std::vector<DocId> present_docs() const;

  // The stored R-tree, or one built from the boxes when none was stored.
  const std::vector<uint8_t>& rtree() const { return rtree_; }
  std::vector<uint8_t> build_rtree() const;
  // Ascending shape indices whose boxes intersect q, found through `rtree`.
  std::vector<uint32_t> shapes_in_bbox(std::span<const uint8_t> rtree, const Box& q) const;
  // The shapes whose boxes classify(box, is_leaf) does not call Outside,
  // found through the store's R-tree, each list ascending: `inside` those
  // under a node (or with a box) called Inside, `partial` the rest.
  template <class Classify>
  void classify_shapes(Classify&& classify, std::vector<uint32_t>& inside,
                       std::vector<uint32_t>& partial) const;

 private:
  // IndexCorrupted for the first shape whose encoding does not decode.
  Result<void> check_encodings() const;
  // The shape of each R-tree item, in `scratch` when it must be computed;
  // null when item k is shape k.
  const std::vector<uint32_t>* item_map(std::vector<uint32_t>& scratch) const;

  DocLayout layout_;  // loaded stores
  bool multi_ = false;
  std::vector<DocId> shape_docs_;
  std::vector<double> min_xs_, min_ys_, max_xs_, max_ys_;
  std::vector<uint32_t> offsets_;
  std::vector<uint8_t> blob_;
  std::vector<uint8_t> rtree_;
  // Loaded stores: the shape of each R-tree item when some shape has no
  // encoding; empty when item k is shape k.
  std::vector<uint32_t> item_shapes_;
  bool items_are_shapes_ = false;
};

template <class Classify>
void GeoShapeStore::classify_shapes(Classify&& classify, std::vector<uint32_t>& inside,
                                    std::vector<uint32_t>& partial) const {
  std::vector<uint32_t> scratch;
  const std::vector<uint32_t>* map = item_map(scratch);
  PackedRtreeView(rtree_).search(classify, [&](uint32_t k, bool in) {
    uint32_t shape = k;
    if (map != nullptr) {
      if (k >= map->size()) return;
      shape = (*map)[k];
    }
    if (shape >= shape_count()) return;
    (in ? inside : partial).push_back(shape);
  });
  std::sort(inside.begin(), inside.end());
  std::sort(partial.begin(), partial.end());
}

}  // namespace kest::spatial
