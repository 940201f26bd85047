/*
 * Tests the merge of field presence components: each test builds small segments under one
 * three-field mapping, marks chosen (field, document) pairs present, merges them through
 * per-source document maps, and reads the result back with FieldPresenceReader. The maps give each
 * source document its merged number, or nullopt for a deleted one.
 */
#include "segment/field_presence_merge.h"

#include <gtest/gtest.h>

#include "segment/field_presence.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"
#include "segment_test_util.h"

namespace kest::segment {
namespace {

using field_presence::DocMap;
using field_presence::merge_field_presence;
using mapping::FieldKind;
using mapping::FieldMapping;

// Field 0 keeps doc values, so the merge refuses presence entries for it; field 1 turns them off.
mapping::Mapping presence_mapping() {
  FieldMapping code = FieldMapping::with_defaults("code", FieldKind::Keyword);
  code.doc_values = false;
  return testing::make_mapping(
      {FieldMapping::with_defaults("tag", FieldKind::Keyword), code,
       FieldMapping::with_defaults(
           "vec", mapping::FieldType::dense_vector(2, mapping::QuantizationType::Int8))});
}

// A segment of doc_count documents where each (field, document) pair given
// recorded its presence.
SegmentReader segment(uint64_t id, const mapping::Mapping& m, uint32_t doc_count,
                      std::vector<std::pair<uint16_t, DocId>> present) {
  SegmentBuilder b = SegmentBuilder::create(SegmentId(id), m).value();
  for (DocId d = 0; d < doc_count; ++d) {
    field_value::DocumentFields stores;
    // A pair naming a document past doc_count is never reached, so it records nothing.
    for (const auto& [field, doc] : present) {
      if (doc == d) stores.present.push_back(FieldId(field));
    }
    // Every document gets an empty source; only the presence lists differ.
    b.add_document({}, "{}");
    b.mark_root();
    b.add_stores(d, std::move(stores));
  }
  return SegmentReader::open(builder::assemble_segment(std::move(b).into_parts().value()).value())
      .value();
}

// Lists, in the order for_each_present visits them, the documents marked present for one field, or
// nothing when the component has no entry for it.
std::vector<DocId> present_docs(const std::vector<uint8_t>& component, uint32_t doc_count,
                                FieldId field) {
  std::vector<DocId> out;
  const FieldPresenceReader reader = FieldPresenceReader::open(component, doc_count).value();
  if (const auto set = reader.view(field).value()) {
    set->for_each_present([&](DocId d, uint32_t) { out.push_back(d); });
  }
  return out;
}

TEST(FieldPresenceMerge, SurvivorsAreRenumberedInMergeOrder) {
  const mapping::Mapping m = presence_mapping();
  const SegmentReader a = segment(1, m, 5, {{1, 0}, {1, 3}, {2, 4}});
  const SegmentReader b = segment(2, m, 3, {{1, 1}, {2, 0}, {2, 2}});
  // Document 3 of the first source is deleted.
  const std::vector<DocMap> maps = {{0, 1, 2, std::nullopt, 3}, {4, 5, 6}};
  const SegmentReader* sources[] = {&a, &b};
  // 7 is the merged count: four survivors of a plus three of b.
  const std::vector<uint8_t> merged = merge_field_presence(sources, maps, m, 7).value();
  EXPECT_EQ(present_docs(merged, 7, FieldId(1)), (std::vector<DocId>{0, 5}));
  EXPECT_EQ(present_docs(merged, 7, FieldId(2)), (std::vector<DocId>{3, 4, 6}));
  // Only fields 1 and 2 have entries; field 0 has none.
  EXPECT_EQ(FieldPresenceReader::open(merged, 7).value().entries().size(), 2u);
}

TEST(FieldPresenceMerge, NothingToCarryGivesNoComponent) {
  const mapping::Mapping m = presence_mapping();
  const SegmentReader a = segment(1, m, 2, {});
  const SegmentReader b = segment(2, m, 2, {{1, 1}});
  // b's one present document is deleted, so no field keeps any presence.
  const std::vector<DocMap> maps = {{0, 1}, {2, std::nullopt}};
  const SegmentReader* sources[] = {&a, &b};
  EXPECT_TRUE(merge_field_presence(sources, maps, m, 3).value().empty());
}

TEST(FieldPresenceMerge, EntriesTheMappingDoesNotAllowAreDamage) {
  const mapping::Mapping m = presence_mapping();
  const SegmentReader a = segment(7, m, 2, {{0, 1}});  // "tag" keeps doc values
  const SegmentReader* sources[] = {&a};
  const std::vector<DocMap> maps = {{0, 1}};
  Result<std::vector<uint8_t>> r = merge_field_presence(sources, maps, m, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  // The segment's own field table says so too, and its reader refuses the
  // entry first, as it does for every read.
  EXPECT_EQ(r.error().message(),
            "segment 7 field presence component entry 0 names field 0 (tag), whose presence is "
            "kept elsewhere");

  // Holds only field 0, so field 2's entry in b falls outside it.
  const mapping::Mapping smaller = testing::make_mapping({m.fields()[0]});
  // Built under the full mapping so field 2 can be recorded before merging under the smaller one.
  const SegmentReader b = segment(8, m, 2, {{2, 0}});
  const SegmentReader* other[] = {&b};
  r = merge_field_presence(other, maps, smaller, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "segment SegmentId(8) records presence for field 2 but the mapping has only 1 fields");
}

}  // namespace
}  // namespace kest::segment
