/*
 * Tests merge_spatial, which combines the geo point and geo shape stores of source segments under
 * a per-source map from old document ids to new ones, where nullopt marks a deleted document.
 * Sources are built through SegmentBuilder with only spatial values. The merged payload is decoded
 * through the spatial directory into the stores it holds, so that point order, document numbers
 * and multi-valued flags can be checked. A mapping that contradicts a stored index, or lacks its
 * field, must make the merge fail.
 */
#include "merge/spatial_merge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"
#include "segment/spatial_directory.h"
#include "spatial/geometry.h"

namespace kest::merge {
namespace {

using mapping::FieldKind;
using mapping::FieldMapping;
using segment::SegmentReader;

using DocMap = std::vector<std::optional<DocId>>;

// These ids match the positions of the fields in geo_mapping.
constexpr FieldId kLoc(1), kArea(2);

// Mapping field 1 as a kind other than GeoPoint renames it "tags", so the error messages can name
// a field whose kind no longer matches its stored index.
mapping::Mapping geo_mapping(FieldKind loc_kind = FieldKind::GeoPoint) {
  mapping::MappingBuilder b;
  b.fields = {FieldMapping::with_defaults("_id", FieldKind::Keyword),
              FieldMapping::with_defaults(loc_kind == FieldKind::GeoPoint ? "loc" : "tags",
                                          loc_kind),
              FieldMapping::with_defaults("area", FieldKind::GeoShape)};
  return std::move(b).build();
}

struct GeoDoc {
  std::vector<std::pair<double, double>> points;  // (lat, lon)
  std::vector<spatial::Geometry> shapes;
};

// Every document gets no tokens and the source "{}". Its points go to kLoc and its shapes to
// kArea, under the default geo mapping.
SegmentReader segment_of(SegmentId id, const std::vector<GeoDoc>& docs) {
  const mapping::Mapping mapping = geo_mapping();
  segment::SegmentBuilder builder = segment::SegmentBuilder::create(id, mapping).value();
  for (const GeoDoc& doc : docs) {
    const DocId d = builder.doc_count();
    builder.add_document({}, std::string_view("{}"));
    builder.mark_root();
    field_value::DocumentFields fields;
    for (auto [lat, lon] : doc.points) fields.geo_points.push_back({kLoc, {lat, lon}});
    for (const spatial::Geometry& g : doc.shapes) {
      fields.geo_shapes.push_back({kArea, std::make_shared<const spatial::Geometry>(g)});
    }
    builder.add_stores(d, std::move(fields));
  }
  segment::SegmentParts parts = std::move(builder).into_parts().value();
  return SegmentReader::open(segment::builder::assemble_segment(parts).value()).value();
}

// The merged payload opened as the stores it holds.
struct Merged {
  std::optional<spatial::GeoPointStore> points;
  std::optional<spatial::GeoShapeStore> shapes;
};

// A Point entry fills points and any other entry fills shapes; a store the payload lacks leaves
// its optional empty.
Merged open_payload(const std::vector<uint8_t>& payload) {
  Merged out;
  const std::vector<segment::SpatialEntry> entries =
      segment::spatial_directory::decode_spatial(payload).value();
  for (const segment::SpatialEntry& e : entries) {
    if (e.kind == segment::SpatialStoreKind::Point) {
      out.points = spatial::GeoPointStore::from_bytes(e.bytes).value();
    } else {
      out.shapes = spatial::GeoShapeStore::from_bytes(e.bytes).value();
    }
  }
  return out;
}

// Document 1 of source 1 is deleted, so 1:0→0, 1:2→1 and 2:0→2. Merged point 1 therefore has
// latitude 3 and point 2 has latitude 4. Only the rectangle of 2:0 survives among the shapes, at
// new id 2. Each document has one point, so the store is not multi-valued.
TEST(SpatialMerge, KeepsSurvivorsUnderTheirNewNumbers) {
  std::vector<SegmentReader> sources;
  sources.push_back(segment_of(SegmentId(1), {{{{1, 1}}, {}},
                                              {{{2, 2}}, {spatial::Point{{5, 5}}}},
                                              {{{3, 3}}, {}}}));
  sources.push_back(segment_of(SegmentId(2), {{{{4, 4}}, {spatial::Rect{{0, 0}, {1, 1}}}}}));
  const std::vector<DocMap> maps = {{0, std::nullopt, 1}, {2}};
  const Merged m = open_payload(merge_spatial(sources, maps, geo_mapping(), 3).value());
  ASSERT_TRUE(m.points.has_value());
  EXPECT_EQ(m.points->point_count(), 3u);
  EXPECT_FALSE(m.points->multi());
  for (DocId d = 0; d < 3; ++d) EXPECT_EQ(m.points->doc_of(d), d);
  EXPECT_EQ(m.points->lat(1), 3.0);
  EXPECT_EQ(m.points->lat(2), 4.0);
  ASSERT_TRUE(m.shapes.has_value());
  EXPECT_EQ(m.shapes->present_docs(), std::vector<DocId>{2});
}

// The surviving document 0 has two points, so the merged store stays multi-valued and document 0
// owns points [0, 2). The last argument to merge_spatial is the merged document count.
TEST(SpatialMerge, MultiValuedStaysMultiValuedAndEmptyFieldsVanish) {
  std::vector<SegmentReader> sources;
  sources.push_back(segment_of(SegmentId(1), {{{{1, 1}, {1, 2}}, {spatial::Point{{0, 0}}}}}));
  sources.push_back(segment_of(SegmentId(2), {{{{4, 4}}, {}}}));
  const Merged m =
      open_payload(merge_spatial(sources, std::vector<DocMap>{{0}, {1}}, geo_mapping(), 2).value());
  ASSERT_TRUE(m.points.has_value());
  EXPECT_TRUE(m.points->multi());
  EXPECT_EQ(m.points->points_of(0), (std::pair<uint32_t, uint32_t>{0, 2}));
  // Every document deleted: no store at all.
  EXPECT_TRUE(merge_spatial(sources, std::vector<DocMap>{{std::nullopt}, {std::nullopt}},
                            geo_mapping(), 0)
                  .value()
                  .empty());
}

// All ten documents are mapped to nullopt, yet the merge is still refused. This shows the mapping
// is checked against every stored index, even when no document survives.
TEST(SpatialMerge, DamageAndMappingChangesAreIndexCorrupted) {
  std::vector<SegmentReader> sources;
  std::vector<GeoDoc> docs(10);
  docs[0].shapes.push_back(spatial::Point{{1, 1}});
  docs[0].points.push_back({1, 1});
  sources.push_back(segment_of(SegmentId(5), docs));
  // A store that does not span its segment is refused by the segment's
  // reader, for the merge as for every read.
  const std::vector<DocMap> map = {DocMap(10, std::nullopt)};
  Result<std::vector<uint8_t>> r = merge_spatial(sources, map, geo_mapping(FieldKind::Keyword), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "segment 5 stores a Point spatial index for field 1 (tags) mapped as Keyword");

  mapping::MappingBuilder small;
  small.fields = {FieldMapping::with_defaults("_id", FieldKind::Keyword)};
  r = merge_spatial(sources, map, std::move(small).build(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "segment 5 stores a Point spatial index for field 1, which the mapping lacks");
}

}  // namespace
}  // namespace kest::merge
