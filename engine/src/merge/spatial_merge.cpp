#include "merge/spatial_merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/check.h"
#include "segment/spatial_directory.h"

namespace kest::merge {

using segment::SpatialStoreKind;

Result<std::vector<uint8_t>> merge_spatial(std::span<const segment::SegmentReader> sources,
                                           std::span<const std::vector<std::optional<DocId>>> maps,
                                           const mapping::Mapping& mapping,
                                           uint32_t merged_doc_count) {
  // Reading fewer sources than maps (or the reverse) would drop documents.
  KEST_CHECK(sources.size() == maps.size());
  std::vector<std::pair<FieldId, SpatialStoreKind>> pairs;
  for (const segment::SegmentReader& s : sources) {
    KEST_ASSIGN_OR_RETURN(auto stores, s.spatial_stores());
    // The reader checked the stores against the segment's field table; the
    // merged segment's table is the mapping's, so the same check runs
    // against that.
    for (const auto& [field, kind] : stores) {
      const bool mapped = field.value < mapping.field_count();
      const mapping::FieldMapping* f = mapped ? &mapping.field(field) : nullptr;
      KEST_TRY(segment::spatial_directory::check_store_field(
          s.segment_id(), field, kind, f ? &f->field_type : nullptr,
          f ? std::string_view(f->name) : std::string_view(), "the mapping"));
    }
    pairs.insert(pairs.end(), stores.begin(), stores.end());
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::map<FieldId, spatial::GeoPointStore> points;
  std::map<FieldId, spatial::GeoShapeStore> shapes;
  for (const auto& [field, kind] : pairs) {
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
