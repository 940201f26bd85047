/*
 * Builds, encodes, decodes and searches the shapes of one geo_shape field. add and copy_doc append
 * to parallel per-shape lists (document, offset into one shared blob, four box coordinates), with
 * documents never going down. to_bytes writes the layout, the boxes, the offsets, the blob and an
 * R-tree built from the boxes of shapes that have an encoding; from_bytes reads them back in that
 * order and checks them before returning a store. A loaded store remembers which shape each R-tree
 * item stands for, and shapes_in_bbox and classify_shapes use item_map to turn tree items back
 * into shape indices.
 */
#include "spatial/geo_shape_store.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "spatial/shape_codec.h"

namespace kest::spatial {

namespace {

constexpr std::string_view kWhat = "geo shape store";

// Every decoding failure goes through here, so each message starts with "geo shape store: ".
KestError damaged(const std::string& detail) {
  return KestError::corrupted(std::string(kWhat) + ": " + detail);
}

}  // namespace

void GeoShapeStore::add(DocId doc, const Geometry& shape) {
  // A second shape for the same document marks the store multi-valued; a lower document fails the
  // check.
  if (!shape_docs_.empty()) {
    KEST_CHECK(shape_docs_.back() <= doc);
    if (shape_docs_.back() == doc) multi_ = true;
  }
  shape_docs_.push_back(doc);
  // The offset is taken before serialize_shape appends, so it points at the first byte of this
  // shape's encoding.
  offsets_.push_back(static_cast<uint32_t>(blob_.size()));
  serialize_shape(shape, blob_);
  // A shape with no coordinates, such as an empty MultiPoint, gets an all-NaN box.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::optional<Rect> r = bounding_rect(shape);
  min_xs_.push_back(r ? r->min.x : nan);
  min_ys_.push_back(r ? r->min.y : nan);
  max_xs_.push_back(r ? r->max.x : nan);
  max_ys_.push_back(r ? r->max.y : nan);
}

std::optional<std::span<const uint8_t>> GeoShapeStore::encoding(size_t i) const {
  if (offsets_[i] == kNoEncoding) return std::nullopt;
  // The span runs to the end of the blob, not to the next encoding, so a reader must stop on its
  // own.
  return std::span<const uint8_t>(blob_).subspan(offsets_[i]);
}

std::pair<uint32_t, uint32_t> GeoShapeStore::shapes_of(DocId d) const {
  const std::optional<uint32_t> row = layout_.row(d);
  // An absent document gives the empty range {0, 0}.
  if (!row) return {0, 0};
  return layout_.items_of_row(*row);
}

bool GeoShapeStore::copy_doc(const GeoShapeStore& source, DocId doc, DocId new_doc) {
  // shapes_of reads source.layout_, so the source must be a loaded store.
  const auto [first, last] = source.shapes_of(doc);
  if (first >= last) return false;
  for (uint32_t i = first; i < last; ++i) {
    if (!shape_docs_.empty()) {
      KEST_CHECK(shape_docs_.back() <= new_doc);
      if (shape_docs_.back() == new_doc) multi_ = true;
    }
    shape_docs_.push_back(new_doc);
    if (source.offsets_[i] == kNoEncoding) {
      offsets_.push_back(kNoEncoding);
    } else {
      // The encoding runs to the next shape that has one, or the blob's end.
      size_t end = source.blob_.size();
      // Example: source offsets [0, kNoEncoding, 10] and a 25-byte blob copy bytes 0..10 for shape
      // 0 and 10..25 for shape 2.
      for (size_t k = i + 1; k < source.offsets_.size(); ++k) {
        if (source.offsets_[k] != kNoEncoding) {
          end = source.offsets_[k];
          break;
        }
      }
      // Clamping keeps begin at or below end, so the range handed to insert is never reversed.
      const size_t begin = std::min<size_t>(source.offsets_[i], end);
      // The copied bytes get a new offset at this blob's current end.
      offsets_.push_back(static_cast<uint32_t>(blob_.size()));
      blob_.insert(blob_.end(), source.blob_.begin() + static_cast<std::ptrdiff_t>(begin),
                   source.blob_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    min_xs_.push_back(source.min_xs_[i]);
    min_ys_.push_back(source.min_ys_[i]);
    max_xs_.push_back(source.max_xs_[i]);
    max_ys_.push_back(source.max_ys_[i]);
  }
  return true;
}

std::vector<uint8_t> GeoShapeStore::build_rtree() const {
  std::vector<Box> items;
  items.reserve(shape_count());
  for (size_t i = 0; i < shape_count(); ++i) {
    // Only shapes with an encoding become items, so item k is the k-th encoded shape, which is
    // shape k only when none lacks an encoding.
    if (offsets_[i] != kNoEncoding) items.push_back(box(i));
  }
  return build_packed_rtree(items);
}

Result<std::vector<uint8_t>> GeoShapeStore::to_bytes(uint32_t num_docs) const {
  const std::vector<uint8_t> tree = build_rtree();
  // Each shape takes 36 bytes: four f64 box values and a u32 offset. The total only sizes the
  // buffer.
  ByteWriter out(64 + 36 * shape_count() + blob_.size() + tree.size());
  KEST_TRY(DocLayout::encode(shape_docs_, multi_, num_docs, kWhat, out));
  // Each list is written whole before the next one starts, not per shape; from_bytes reads them
  // back in the same order.
  for (const std::vector<double>* list : {&min_xs_, &min_ys_, &max_xs_, &max_ys_}) {
    for (double v : *list) out.f64_le(v);
  }
  for (uint32_t o : offsets_) out.u32_le(o);
  out.u32_le(static_cast<uint32_t>(blob_.size()));
  out.bytes(blob_);
  out.u32_le(static_cast<uint32_t>(tree.size()));
  out.bytes(tree);
  return out.take();
}

Result<GeoShapeStore> GeoShapeStore::from_bytes(std::span<const uint8_t> bytes) {
  ByteReader in(bytes, kWhat);
  GeoShapeStore s;
  KEST_ASSIGN_OR_RETURN(s.layout_, DocLayout::decode(in, kWhat));
  s.multi_ = s.layout_.multi;
  const size_t n = s.layout_.item_count;
  // One bound check covers every box and offset, so the raw loads below need no check of their
  // own. The u64 product cannot overflow.
  if (uint64_t{n} * 36 > in.remaining()) return damaged("boxes run past the end");
  const uint8_t* p = in.rest().data();
  size_t at = 0;
  for (std::vector<double>* list : {&s.min_xs_, &s.min_ys_, &s.max_xs_, &s.max_ys_}) {
    list->resize(n);
    for (double& v : *list) {
      v = std::bit_cast<double>(load_le64(p + at));
      at += 8;
    }
  }
  s.offsets_.resize(n);
  for (uint32_t& o : s.offsets_) {
    o = load_le32(p + at);
    at += 4;
  }
  // The raw reads did not move the reader, so it is advanced past them here.
  KEST_TRY(in.skip(at));
  if (in.remaining() < 4) return damaged("blob length runs past the end");
  KEST_ASSIGN_OR_RETURN(uint32_t blob_len, in.u32_le());
  if (blob_len > in.remaining()) return damaged("blob runs past the end");
  KEST_ASSIGN_OR_RETURN(std::span<const uint8_t> blob, in.take(blob_len));
  s.blob_.assign(blob.begin(), blob.end());
  for (uint32_t o : s.offsets_) {
    // kNoEncoding is the only offset allowed outside the blob.
    if (o != kNoEncoding && o >= blob_len) return damaged("shape offset past the blob");
  }
  // Encodings are cut at the next offset, so offsets must not go back.
  uint32_t previous = 0;
  for (uint32_t o : s.offsets_) {
    if (o == kNoEncoding) continue;
    // Equal offsets pass this test.
    if (o < previous) return damaged("shape offsets not ascending");
    previous = o;
  }
  // Runs after the ascending check, since each encoding is cut at the next offset.
  KEST_TRY(s.check_encodings());
  if (in.remaining() >= 4) {
    const uint32_t tree_len = *in.u32_le();
    if (tree_len > 0 && tree_len <= in.remaining()) {
      std::span<const uint8_t> tree = *in.take(tree_len);
      // The tree's items are the shapes with an encoding, in order: a
      // search trusts each node's box to cover its items' and each item to
      // stand under one leaf, so the whole tree is checked against them.
      std::vector<Box> items;
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (s.offsets_[i] != kNoEncoding) items.push_back(s.box(i));
      }
      // The item list is built the same way as in build_rtree, so a stored tree must number its
      // items the same way.
      KEST_TRY(validate_packed_rtree(tree, items));
      s.rtree_.assign(tree.begin(), tree.end());
    }
  }
  s.shape_docs_ = s.layout_.item_docs();
  if (s.rtree_.empty()) s.rtree_ = s.build_rtree();
  for (size_t i = 0; i < n; ++i) {
    // Example: offsets [5, kNoEncoding, 9] give item_shapes_ [0, 2]; with no kNoEncoding offsets
    // the list equals 0..n-1 and is cleared, leaving item_map to answer null.
    if (s.offsets_[i] != kNoEncoding) s.item_shapes_.push_back(static_cast<uint32_t>(i));
  }
  s.items_are_shapes_ = s.item_shapes_.size() == n;
  if (s.items_are_shapes_) s.item_shapes_.clear();
  return s;
}

// The writer stores only shapes it encoded, so a shape that does not decode
// is damage, not a shape that matches nothing: checked once as the store is
// loaded, by a query or by the merge that would copy the bytes on. Each
// encoding is decoded within its own bytes, up to the next one.
Result<void> GeoShapeStore::check_encodings() const {
  std::vector<Coord> coords;
  size_t end = blob_.size();
  // The walk goes backwards, so end is always the start of the following encoding, or the blob's
  // end for the last one.
  for (size_t i = offsets_.size(); i-- > 0;) {
    const uint32_t o = offsets_[i];
    if (o == kNoEncoding) continue;
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(blob_).subspan(o, end - o);
    end = o;
    coords.clear();
    bool plain = false;
    // An encoding that encoded_coords accepts is taken as valid; it is damage only when
    // deserialize_shape also fails.
    if (encoded_coords(bytes, coords, plain)) continue;
    if (!deserialize_shape(bytes)) {
      return damaged("shape " + std::to_string(i) + " does not decode");
    }
  }
  return ok();
}

std::vector<DocId> GeoShapeStore::present_docs() const { return layout_.present_docs(); }

const std::vector<uint32_t>* GeoShapeStore::item_map(std::vector<uint32_t>& scratch) const {
  // Three cases. Null means item k is shape k. A list filled at load is used as it is. Otherwise,
  // as for a store being built, the list is worked out into scratch.
  if (items_are_shapes_) return nullptr;
  if (!item_shapes_.empty()) return &item_shapes_;
  for (size_t i = 0; i < shape_count(); ++i) {
    if (offsets_[i] != kNoEncoding) scratch.push_back(static_cast<uint32_t>(i));
  }
  return &scratch;
}

// The rtree argument must number its items as build_rtree does, since they are translated through
// item_map.
std::vector<uint32_t> GeoShapeStore::shapes_in_bbox(std::span<const uint8_t> rtree,
                                                    const Box& q) const {
  std::vector<uint32_t> items;
  search_packed_rtree(rtree, q, items);
  std::vector<uint32_t> out;
  out.reserve(items.size());
  std::vector<uint32_t> scratch;
  const std::vector<uint32_t>* map = item_map(scratch);
  for (uint32_t k : items) {
    if (map == nullptr) {
      // Items beyond the store's shapes are dropped, not reported.
      if (k < shape_count()) out.push_back(k);
    } else if (k < map->size()) {
      out.push_back((*map)[k]);
    }
  }
  // Tree order is not shape order, so the result is sorted here.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kest::spatial
