#pragma once

// The placement of geo stores inside a segment's spatial component: a
// directory of (field, store kind, bytes) entries. What a store's bytes hold
// belongs to the geo stores themselves. The layout is described at the top of
// spatial_directory.cpp.

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "mapping/field_type.h"
#include "spatial/geo_point_store.h"
#include "spatial/geo_shape_store.h"

namespace kest::segment {

enum class SpatialStoreKind : uint8_t {
  Point = 0,  // a geo_point store
  Shape = 1,  // a geo_shape store
};

// u16 field id, u8 sub-type, u32 length.
inline constexpr size_t kSpatialEntryHeaderBytes = 7;

// One store as a writer hands it over, already serialised.
struct SpatialPayload {
  FieldId field;
  SpatialStoreKind kind = SpatialStoreKind::Point;
  std::vector<uint8_t> bytes;
};

// One entry of a decoded directory, viewing the component's bytes.
struct SpatialEntry {
  FieldId field;
  SpatialStoreKind kind = SpatialStoreKind::Point;
  std::span<const uint8_t> bytes;
};

namespace spatial_directory {

// The component: empty without stores; else the entry count, then every
// point store by ascending field id, then every shape store by ascending
// field id. The caller leaves out stores that hold no value.
// REQUIRES: at most 65,535 stores, each shorter than 4 GiB, one per field
// and kind.
std::vector<uint8_t> encode_spatial(std::vector<SpatialPayload> stores);

// The entries in stored order; none for an empty component. IndexCorrupted:
// "unknown spatial store sub-type {}: file corruption", or a message naming
// the spatial component and the entry when the directory runs past the
// bytes.
Result<std::vector<SpatialEntry>> decode_spatial(std::span<const uint8_t> component);

// A store is for a field mapped as its kind of geo field: reads look stores
// up by field and kind, and would pass over one kept under another. The
// reader checks a segment's stores against its field table, the merge
// against the mapping it writes for. `type`: the field's type in `table`
// (named for the message), none when the table lacks the field; `name`:
// its name there. IndexCorrupted "segment {} stores a {Point|Shape}
// spatial index for field {} ..." otherwise.
Result<void> check_store_field(SegmentId segment, FieldId field, SpatialStoreKind kind,
                               const mapping::FieldType* type, std::string_view name,
                               std::string_view table);

// The component for the geo stores of a segment of doc_count documents,
// leaving out stores without a point or shape. InvalidValue: a segment too
// large for the stores' 31-bit document count.
Result<std::vector<uint8_t>> encode_stores(const std::map<FieldId, spatial::GeoPointStore>& points,
                                           const std::map<FieldId, spatial::GeoShapeStore>& shapes,
                                           uint32_t doc_count);

}  // namespace spatial_directory

}  // namespace kest::segment
