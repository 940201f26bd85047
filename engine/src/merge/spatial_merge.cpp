#include "merge/spatial_merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/check.h"
#include "segment/spatial_directory.h"

namespace kest::merge {

namespace {

using segment::SpatialStoreKind;

std::string kind_name(SpatialStoreKind kind) {
  return kind == SpatialStoreKind::Point ? "Point" : "Shape";
}

}  // namespace

Result<std::vector<uint8_t>> merge_spatial(std::span<const segment::SegmentReader> sources,
                                           std::span<const std::vector<std::optional<DocId>>> maps,
                                           const mapping::Mapping& mapping,
                                           uint32_t merged_doc_count) {
  // Reading fewer sources than maps (or the reverse) would drop documents.
  KEST_CHECK(sources.size() == maps.size());
  std::vector<std::pair<FieldId, SpatialStoreKind>> pairs;
  for (const segment::SegmentReader& s : sources) {
    KEST_ASSIGN_OR_RETURN(auto stores, s.spatial_stores());
    pairs.insert(pairs.end(), stores.begin(), stores.end());
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::map<FieldId, spatial::GeoPointStore> points;
  std::map<FieldId, spatial::GeoShapeStore> shapes;
  for (const auto& [field, kind] : pairs) {
    if (field.value >= mapping.field_count()) {
      return KestError::corrupted("source segments store a spatial index for field " +
                                  std::to_string(field.value) + " but the mapping has only " +
                                  std::to_string(mapping.field_count()) + " fields");
    }
    const mapping::FieldMapping& f = mapping.field(field);
    const mapping::FieldKind want =
        kind == SpatialStoreKind::Point ? mapping::FieldKind::GeoPoint : mapping::FieldKind::GeoShape;
    if (f.field_type.kind != want) {
      return KestError::corrupted("source segments store a " + kind_name(kind) +
                                  " spatial index for field " + std::to_string(field.value) +
                                  " (" + f.name + ") but it is mapped as " + f.field_type.debug());
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      // The reader refuses a store that does not span its segment, and the
      // map spans the segment it was built for: the two agree.
      const std::vector<std::optional<DocId>>& map = maps[i];
      KEST_CHECK(map.size() == sources[i].doc_count());
      if (kind == SpatialStoreKind::Point) {
        KEST_ASSIGN_OR_RETURN(auto store, sources[i].geo_points(field));
        if (!store) continue;
        spatial::GeoPointStore& dest = points[field];
        for (DocId d = 0; d < map.size(); ++d) {
          if (!map[d]) continue;
          const auto [first, last] = store->points_of(d);
          for (uint32_t p = first; p < last; ++p) dest.append(*map[d], store->lat(p), store->lon(p));
        }
      } else {
        KEST_ASSIGN_OR_RETURN(auto store, sources[i].geo_shapes(field));
        if (!store) continue;
        spatial::GeoShapeStore& dest = shapes[field];
        for (DocId d = 0; d < map.size(); ++d) {
          if (map[d]) dest.copy_doc(*store, d, *map[d]);
        }
      }
    }
  }
  return segment::spatial_directory::encode_stores(points, shapes, merged_doc_count);
}

}  // namespace kest::merge
