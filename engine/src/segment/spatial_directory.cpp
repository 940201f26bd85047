/*
 * Packs each field's geo point and geo shape stores into one segment component and reads them
 * back. encode_stores serializes every non-empty store and hands the results to encode_spatial,
 * which orders them and writes the count, per-entry headers and bodies. decode_spatial checks the
 * count, each header, each sub-type and each length before it returns the entries.
 * check_store_field then confirms that the field mapping agrees with a decoded store's kind.
 */
#include "segment/spatial_directory.h"

// Spatial component, little-endian:
//
//   u16  entry count
//   per entry: u16 field id | u8 sub-type (0 geo_point, 1 geo_shape) |
//              u32 length L | L bytes of the store
//
// Point stores come first by ascending field id, then shape stores by
// ascending field id. A segment without any geo value has no component.

#include <algorithm>
#include <string>

#include "core/bytes.h"
#include "core/check.h"

namespace kest::segment::spatial_directory {

std::vector<uint8_t> encode_spatial(std::vector<SpatialPayload> stores) {
  // With no stores, the component is empty, and decode_spatial reads an empty component as zero
  // entries.
  if (stores.empty()) return {};
  KEST_CHECK(stores.size() <= UINT16_MAX);
  // Sorting by kind first, then field, yields the layout's order: all point stores, then all shape
  // stores, each by ascending field id. Duplicate field and kind pairs are not rejected.
  std::sort(stores.begin(), stores.end(), [](const SpatialPayload& a, const SpatialPayload& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.field < b.field;
  });
  // The exact size is computed up front: the 2-byte count plus a header and body per store. For
  // example, stores of 100 and 40 bytes take 2 + 2 × kSpatialEntryHeaderBytes + 140.
  size_t size = 2;
  for (const SpatialPayload& s : stores) {
    // Each body length must fit the u32 length field.
    KEST_CHECK(s.bytes.size() <= UINT32_MAX);
    size += kSpatialEntryHeaderBytes + s.bytes.size();
  }
  ByteWriter out(size);
  out.u16_le(static_cast<uint16_t>(stores.size()));
  for (const SpatialPayload& s : stores) {
    out.u16_le(s.field.value);
    out.u8(static_cast<uint8_t>(s.kind));
    out.u32_le(static_cast<uint32_t>(s.bytes.size()));
    out.bytes(s.bytes);
  }
  return out.take();
}

Result<std::vector<SpatialEntry>> decode_spatial(std::span<const uint8_t> component) {
  std::vector<SpatialEntry> entries;
  if (component.empty()) return entries;
  ByteReader in(component, "spatial component");
  KEST_ASSIGN_OR_RETURN(uint16_t count, in.u16_le());
  // Every entry needs at least a full header, so a count above remaining / header size is
  // impossible. Rejecting it here also keeps a corrupt count from driving a large reserve.
  if (count > in.remaining() / kSpatialEntryHeaderBytes) {
    return KestError::corrupted("spatial component counts " + std::to_string(count) +
                                " stores in " + std::to_string(component.size()) + " bytes");
  }
  entries.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    // This is checked again per entry, because earlier stores' bodies consume bytes that the count
    // check above did not account for.
    if (in.remaining() < kSpatialEntryHeaderBytes) {
      return KestError::corrupted("spatial component truncated at the header of store " +
                                  std::to_string(i));
    }
    // These direct value() unwraps rely on the header-size check just above.
    const FieldId field(in.u16_le().value());
    const uint8_t sub_type = in.u8().value();
    // Only sub-types up to Shape are known. Anything larger means corruption rather than a newer
    // store kind.
    if (sub_type > static_cast<uint8_t>(SpatialStoreKind::Shape)) {
      return KestError::corrupted("unknown spatial store sub-type " + std::to_string(sub_type) +
                                  ": file corruption");
    }
    const uint32_t length = in.u32_le().value();
    // Checked before take(), so a truncated body is reported with the field, the bytes needed and
    // the bytes left.
    if (length > in.remaining()) {
      return KestError::corrupted("spatial component truncated: store " + std::to_string(i) +
                                  " (field " + std::to_string(field.value) + ") needs " +
                                  std::to_string(length) + " bytes, " +
                                  std::to_string(in.remaining()) + " remain");
    }
    entries.push_back(
        SpatialEntry{field, static_cast<SpatialStoreKind>(sub_type), in.take(length).value()});
  }
  return entries;
}

// Succeeds only when a mapping type exists and its kind matches the store: Point needs GeoPoint,
// and Shape needs GeoShape. name and table appear only in the error message, which says either
// that the table lacks the field or how the field is mapped instead.
Result<void> check_store_field(SegmentId segment, FieldId field, SpatialStoreKind kind,
                               const mapping::FieldType* type, std::string_view name,
                               std::string_view table) {
  const mapping::FieldKind want =
      kind == SpatialStoreKind::Point ? mapping::FieldKind::GeoPoint : mapping::FieldKind::GeoShape;
  if (type != nullptr && type->kind == want) return ok();
  std::string message = "segment " + segment.display() + " stores a " +
                        (kind == SpatialStoreKind::Point ? "Point" : "Shape") +
                        " spatial index for field " + std::to_string(field.value);
  if (type == nullptr) {
    message += ", which " + std::string(table) + " lacks";
  } else {
    message += " (" + std::string(name) + ") mapped as " + type->debug();
  }
  return KestError::corrupted(message);
}

// Stores with no points or shapes are skipped, so they get no entry; if every store is empty, the
// component is empty. An error from any to_bytes aborts the whole encode. doc_count is passed to
// each store unchanged.
Result<std::vector<uint8_t>> encode_stores(const std::map<FieldId, spatial::GeoPointStore>& points,
                                           const std::map<FieldId, spatial::GeoShapeStore>& shapes,
                                           uint32_t doc_count) {
  std::vector<SpatialPayload> stores;
  for (const auto& [field, store] : points) {
    if (store.point_count() == 0) continue;
    KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, store.to_bytes(doc_count));
    stores.push_back({field, SpatialStoreKind::Point, std::move(bytes)});
  }
  for (const auto& [field, store] : shapes) {
    if (store.shape_count() == 0) continue;
    KEST_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, store.to_bytes(doc_count));
    stores.push_back({field, SpatialStoreKind::Shape, std::move(bytes)});
  }
  return encode_spatial(std::move(stores));
}

}  // namespace kest::segment::spatial_directory
