/*
 * Tests segment merging by building source segments from seeded random documents, marking
 * deletions, merging with merge_segments_with, and comparing the result with a segment built
 * directly from the surviving documents. Each document is kept as its builder inputs, so the same
 * document can be replayed into a second builder. Further tests check how build_ord_maps renumbers
 * survivors source by source and how the remap finds them. They also check that a fully deleted
 * merge gives an empty segment, and that a merge is refused for nested tables that contradict the
 * mapping, a presence component that lists a field twice, or a document count the segment cannot
 * hold.
 */
#include "merge/segment_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar/presence.h"
#include "core/bytes.h"
#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "segment/segment_builder.h"
#include "segment/segment_header.h"
#include "segment/segment_reader.h"
#include "store/doc_store.h"
#include "support/test_support.h"

namespace kest::merge {
namespace {

using columnar::ColumnValue;
using field_value::DocumentFields;
using field_value::FieldTokens;
using mapping::FieldKind;
using mapping::FieldMapping;
using segment::ComponentKind;
using segment::SegmentReader;

// Each id equals the field's position in the list built by test_mapping; the unnesting test relies
// on this when it indexes fields with kItems.value. The ids of the three item fields exist only
// when the mapping is nested.
constexpr FieldId kId(0), kTitle(1), kBody(2), kTag(3), kCount(4), kPrice(5), kFlag(6),
    kCode(7), kItems(8), kItemName(9), kItemQty(10);

// "never_used" goes last, so that the mapping always has a field no document touches; its id is 8
// in a flat mapping and 11 in a nested one.
mapping::Mapping test_mapping(bool nested = true) {
  FieldMapping body = FieldMapping::with_defaults("body", FieldKind::Text);
  body.norms = false;  // presence is then recorded explicitly
  FieldMapping code = FieldMapping::with_defaults("code", FieldKind::Keyword);
  // With doc values off, the generator records the code field through the present list rather than
  // as a column.
  code.doc_values = false;
  mapping::MappingBuilder b;
  b.fields = {FieldMapping::with_defaults("_id", FieldKind::Keyword),
              FieldMapping::with_defaults("title", FieldKind::Text),
              body,
              FieldMapping::with_defaults("tag", FieldKind::Keyword),
              FieldMapping::with_defaults("count", FieldKind::Long),
              FieldMapping::with_defaults("price", FieldKind::Double),
              FieldMapping::with_defaults("flag", FieldKind::Boolean),
              code};
  if (nested) {
    b.fields.push_back(FieldMapping::with_defaults("items", FieldKind::Nested));
    b.fields.push_back(FieldMapping::with_defaults("items.name", FieldKind::Text));
    b.fields.push_back(FieldMapping::with_defaults("items.qty", FieldKind::Long));
  }
  b.fields.push_back(FieldMapping::with_defaults("never_used", FieldKind::Keyword));
  return std::move(b).build();
}

// One document as the builder receives it, kept so that it can be replayed.
struct Doc {
  // The tokens of each field, as passed to add_document.
  std::vector<FieldTokens> tokens;
  // Columns and present fields, as passed to add_stores.
  DocumentFields fields;
  std::string source;
  std::optional<FieldId> nested;  // set for a nested child
};
// A root document followed by its children.
using Block = std::vector<Doc>;

// The generated documents depend on the seed and on the order of calls, because every call draws
// from the single rng_. The same seed and call sequence therefore give the same blocks.
class Generator {
 public:
  explicit Generator(uint64_t seed, bool nested) : rng_(seed), nested_(nested) {}

  // Builds the root document with _id "doc-n", followed by 0 to 2 children when the generator is
  // nested. n should be unique across segments, so that ids do not repeat.
  Block block(uint32_t n) {
    Block out;
    Doc root;
    const std::string id = "doc-" + std::to_string(n);
    root.tokens.push_back({kId, {{id, 0, 0, 0}}});
    root.fields.columns.push_back({kId, ColumnValue::keyword(id).value()});
    if (chance(0.8)) root.tokens.push_back({kTitle, text(12)});
    if (chance(0.6)) {
      root.tokens.push_back({kBody, text(30)});
      root.fields.present.push_back(kBody);
    }
    // Gives 0 to 3 tags, drawn from 25 values, so a document may repeat a tag. Each tag becomes
    // both a token at position i and a keyword column value, which makes the column multi-valued.
    if (const size_t tags = pick(4); tags > 0) {
      FieldTokens tag_tokens{kTag, {}};
      for (uint32_t i = 0; i < tags; ++i) {
        const std::string tag = "tag" + std::to_string(pick(25));
        tag_tokens.tokens.push_back({tag, 0, 0, i});
        root.fields.columns.push_back({kTag, ColumnValue::keyword(tag).value()});
      }
      root.tokens.push_back(std::move(tag_tokens));
    }
    if (chance(0.7)) {
      root.fields.columns.push_back({kCount, ColumnValue::i64(static_cast<int64_t>(pick(5000)))});
    }
    if (chance(0.5)) {
      root.fields.columns.push_back(
          {kPrice, ColumnValue::f64(static_cast<double>(pick(1000)) / 8.0)});
    }
    if (chance(0.3)) root.fields.columns.push_back({kFlag, ColumnValue::boolean(chance(0.5))});
    if (chance(0.2)) {
      root.tokens.push_back({kCode, {{"c" + std::to_string(pick(40)), 0, 0, 0}}});
      root.fields.present.push_back(kCode);
    }
    // Some sources exceed a document-store block by themselves.
    root.source = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" +
                  std::string(chance(0.02) ? 17000 : pick(600), static_cast<char>('a' + n % 26)) +
                  "\"}";
    out.push_back(std::move(root));
    // Flat mappings lack the items fields, so no children are made.
    if (!nested_) return out;
    for (size_t c = pick(3); c > 0; --c) {
      Doc child;
      child.tokens.push_back({kItemName, text(4)});
      if (chance(0.8)) {
        child.fields.columns.push_back(
            {kItemQty, ColumnValue::i64(static_cast<int64_t>(pick(50)))});
      }
      child.source = "{}";
      child.nested = kItems;
      out.push_back(std::move(child));
    }
    return out;
  }

 private:
  // Returns true with probability p.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Returns a value in [0, n); n must be positive, since rng_() % 0 is undefined.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  // Produces 1 to max_tokens tokens. About one step in ten advances the position by 100, which
  // leaves gaps in the positions.
  std::vector<analysis::Token> text(size_t max_tokens) {
    std::vector<analysis::Token> out;
    uint32_t position = 0;
    for (size_t i = 0, n = 1 + pick(max_tokens); i < n; ++i) {
      // Few frequent words (lists longer than one block) and a long tail.
      const size_t word = chance(0.5) ? pick(4) : pick(400);
      out.push_back({"w" + std::to_string(word), 0, 0, position});
      position += chance(0.1) ? 100u : 1u;
    }
    return out;
  }

  std::mt19937_64 rng_;
  bool nested_;
};

// Adds every document of the blocks in order. d is read before add_document, so it is the id of
// the document being added. The document is marked as a root or as a child of its nested field,
// and its stores are then filed under that same id.
std::vector<uint8_t> build_segment(SegmentId id, const mapping::Mapping& mapping,
                                   const std::vector<const Block*>& blocks) {
  segment::SegmentBuilder builder = segment::SegmentBuilder::create(id, mapping).value();
  for (const Block* block : blocks) {
    for (const Doc& doc : *block) {
      const DocId d = builder.doc_count();
      builder.add_document(doc.tokens, doc.source);
      if (doc.nested) {
        builder.mark_child(*doc.nested);
      } else {
        builder.mark_root();
      }
      builder.add_stores(d, doc.fields);
    }
  }
  segment::SegmentParts parts = std::move(builder).into_parts().value();
  return segment::builder::assemble_segment(parts).value();
}

// The merged segment's bytes as its writer lays them out.
std::vector<uint8_t> joined(MergeOutput& out) { return out.join().value(); }

// A component the segment lacks becomes an empty vector, so it compares equal to a missing or
// empty component in the other segment.
std::vector<uint8_t> component(const SegmentReader& r, ComponentKind kind) {
  const auto bytes = r.component(kind).value();
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

// Reads every stored source in document order, which makes the comparison independent of how the
// store groups documents into blocks.
std::vector<std::string> stored_sources(const SegmentReader& r) {
  store::DocStoreReader store = r.doc_store().value();
  std::vector<std::string> out;
  for (DocId d = 0; d < store.doc_count(); ++d) out.push_back(store.get(d).value().value());
  return out;
}

// The merged segment and one written directly from the surviving documents
// hold the same content. Components whose encoding does not depend on how
// the documents arrived must match byte for byte; the document store keeps
// its sources' block layout, so it is compared document by document.
void expect_same_content(const SegmentReader& merged, const SegmentReader& direct) {
  EXPECT_EQ(merged.segment_id(), direct.segment_id());
  EXPECT_EQ(merged.doc_count(), direct.doc_count());
  EXPECT_EQ(merged.header().fields, direct.header().fields);
  for (ComponentKind kind : {ComponentKind::Inverted, ComponentKind::Columnar,
                             ComponentKind::Spatial, ComponentKind::FieldPresence}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(component(merged, kind) == component(direct, kind));
  }
  EXPECT_EQ(stored_sources(merged), stored_sources(direct));
  // Both segments must have a nested-paths table, or neither must, before the tables are
  // dereferenced and compared.
  ASSERT_EQ(merged.nested_paths() != nullptr, direct.nested_paths() != nullptr);
  if (merged.nested_paths()) {
    EXPECT_TRUE(*merged.nested_paths() == *direct.nested_paths());
  }
}

// Uses 50 seeds and three sources, with segment ids 3, 5 and 7. Two seeds in three use a nested
// mapping. Whole blocks are deleted or kept, so a root is never separated from its children, and
// the surviving blocks are rebuilt in the same order as a reference segment.
TEST(SegmentMerge, EqualsASegmentBuiltFromTheSurvivors) {
  for (uint64_t seed : kest::testing::test_seeds(50)) {
    SCOPED_TRACE(seed);
    // This draws block counts and deletions, and is kept separate from the generator's own rng,
    // which is seeded alike.
    std::mt19937_64 rng(seed);
    const bool nested = seed % 3 != 0;
    const mapping::Mapping mapping = test_mapping(nested);
    Generator gen(seed, nested);
    deletion::DeletionMap deletions;
    std::vector<SegmentReader> sources;
    std::vector<const Block*> survivors;
    // Every block is generated before any pointer to one is taken (see the next loop), so later
    // push_back calls cannot invalidate the pointers held in all and survivors.
    std::vector<std::vector<Block>> blocks(3);
    uint32_t n = 0;
    for (size_t s = 0; s < 3; ++s) {
      const size_t count = rng() % 60;
      for (size_t b = 0; b < count; ++b) blocks[s].push_back(gen.block(n++));
    }
    for (size_t s = 0; s < 3; ++s) {
      const SegmentId id(3 + 2 * s);
      std::vector<const Block*> all;
      for (const Block& b : blocks[s]) all.push_back(&b);
      sources.push_back(SegmentReader::open(build_segment(id, mapping, all)).value());
      const uint64_t mode = rng() % 4;  // none, a few, half, all
      DocId first = 0;
      for (const Block& b : blocks[s]) {
        const DocId end = first + static_cast<DocId>(b.size());
        // Mode 3 deletes every block, mode 1 about one block in eight, mode 2 about half, and mode
        // 0 none. mark_range covers [first, end), which is exactly this block's root and children.
        if (mode == 3 || (mode == 1 && rng() % 8 == 0) || (mode == 2 && rng() % 2 == 0)) {
          deletions.mark_range(id, first, end);
        } else {
          survivors.push_back(&b);
        }
        first = end;
      }
    }
    // The reference segment is also given id 20, so the segment ids compare equal in
    // expect_same_content.
    Result<MergeOutput> merged = merge_segments_with(SegmentId(20), sources, deletions, mapping);
    ASSERT_TRUE(merged) << merged.error().debug();
    const SegmentReader merged_reader = SegmentReader::open(joined(*merged)).value();
    const SegmentReader direct =
        SegmentReader::open(build_segment(SegmentId(20), mapping, survivors)).value();
    EXPECT_EQ(merged->doc_count, direct.doc_count());
    expect_same_content(merged_reader, direct);
  }
}

// Builds a flat segment of docs root documents, generated with the segment id as the seed.
SegmentReader small_segment(SegmentId id, uint32_t docs, const mapping::Mapping& mapping) {
  Generator gen(id.value, false);
  std::vector<Block> blocks;
  for (uint32_t i = 0; i < docs; ++i) blocks.push_back(gen.block(i));
  std::vector<const Block*> all;
  for (const Block& b : blocks) all.push_back(&b);
  return SegmentReader::open(build_segment(id, mapping, all)).value();
}

// Source 5 has documents 0 to 3 with document 1 deleted, and source 7 has documents 0 and 1.
// Survivors are numbered in source order: 5:0→0, 5:2→1, 5:3→2, 7:0→3 and 7:1→4, for 5 in all.
TEST(SegmentMerge, RenumbersSurvivorsSourceBySource) {
  const mapping::Mapping mapping = test_mapping(false);
  std::vector<SegmentReader> sources;
  sources.push_back(small_segment(SegmentId(5), 4, mapping));
  sources.push_back(small_segment(SegmentId(7), 2, mapping));
  deletion::DeletionMap deletions;
  deletions.mark_range(SegmentId(5), 1, 2);
  const OrdMaps ord = build_ord_maps(sources, deletions).value();
  EXPECT_EQ(ord.merged_doc_count, 5u);
  const std::vector<DocMap> expected = {{0, std::nullopt, 1, 2}, {3, 4}};
  EXPECT_EQ(ord.maps, expected);

  const MergeOutput out = merge_segments_with(SegmentId(9), sources, deletions, mapping).value();
  EXPECT_EQ(out.doc_count, 5u);
  EXPECT_EQ(out.remap.size(), 5u);
  EXPECT_EQ(out.remap.find(SegmentId(5), 0), (DocAddress{SegmentId(9), 0}));
  EXPECT_EQ(out.remap.find(SegmentId(5), 3), (DocAddress{SegmentId(9), 2}));
  EXPECT_EQ(out.remap.find(SegmentId(7), 1), (DocAddress{SegmentId(9), 4}));
  // The remap finds nothing for a deleted document, for a segment that was not merged, or for a
  // document past the end of its source.
  EXPECT_EQ(out.remap.find(SegmentId(5), 1), std::nullopt);
  EXPECT_EQ(out.remap.find(SegmentId(6), 0), std::nullopt);
  EXPECT_EQ(out.remap.find(SegmentId(7), 2), std::nullopt);
  // Deletion bits beyond a segment's documents are ignored.
  deletions.mark_range(SegmentId(7), 2, 100);
  EXPECT_EQ(build_ord_maps(sources, deletions).value().merged_doc_count, 5u);
}

// All three documents are deleted. The output still lists every mapping field, but it has no
// nested-paths table even though the mapping is nested, and no components beyond the document
// store.
TEST(SegmentMerge, FullyDeletedSourcesGiveAnEmptySegment) {
  const mapping::Mapping mapping = test_mapping(true);
  std::vector<SegmentReader> sources;
  sources.push_back(small_segment(SegmentId(1), 3, mapping));
  deletion::DeletionMap deletions;
  deletions.mark_range(SegmentId(1), 0, 3);
  MergeOutput out = merge_segments_with(SegmentId(2), sources, deletions, mapping).value();
  const segment::SegmentHeader header = segment::SegmentHeader::from_bytes(joined(out)).value();
  EXPECT_EQ(header.doc_count, 0u);
  EXPECT_EQ(header.nested_paths, nullptr);
  EXPECT_EQ(header.fields.size(), mapping.field_count());
  ASSERT_EQ(header.components.size(), 2u);  // the document store alone, and its checksums
  EXPECT_EQ(header.components[1].kind, static_cast<uint8_t>(segment::ComponentKind::DocStore));
}

// Covers both directions. A segment with a nested-paths table is merged under a mapping whose
// "items" field is a Keyword, and a flat segment with documents is merged under a nested mapping.
// Each case must fail with a message naming the segment.
TEST(SegmentMerge, RefusesNestedTablesThatContradictTheMapping) {
  const mapping::Mapping nested = test_mapping(true);
  const mapping::Mapping flat = test_mapping(false);
  Generator gen(1, true);
  std::vector<Block> blocks = {gen.block(0), gen.block(1)};
  std::vector<const Block*> all = {&blocks[0], &blocks[1]};
  std::vector<SegmentReader> with_table;
  with_table.push_back(SegmentReader::open(build_segment(SegmentId(4), nested, all)).value());
  // The same fields, with "items" no longer nested.
  mapping::MappingBuilder unnested;
  unnested.fields.assign(nested.fields().begin(), nested.fields().end());
  // This works because field ids equal positions in the mapping's field list.
  unnested.fields[kItems.value].field_type = FieldKind::Keyword;
  Result<MergeOutput> out = merge_segments_with(
      SegmentId(5), with_table, deletion::DeletionMap(), std::move(unnested).build());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "segment 4 carries a nested-paths table but the mapping has no nested field");

  std::vector<SegmentReader> without_table;
  without_table.push_back(small_segment(SegmentId(6), 2, flat));
  out = merge_segments_with(SegmentId(7), without_table, deletion::DeletionMap(), nested);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "segment 6 has 2 docs under a nested mapping but no nested-paths table");
}

// Damaged presence data must end the merge with an error: a field listed
// twice would otherwise reach the merged list out of order.
TEST(SegmentMerge, RefusesAPresenceComponentListingAFieldTwice) {
  // Builds a valid two-document segment, then replaces its presence component with one written by
  // hand. Each entry holds a field id, a byte length and a serialized set of one document, and
  // both entries name kBody (field 2). Only the second entry breaks the ascending order, which the
  // error reports as entry 1.
  const mapping::Mapping mapping = test_mapping(false);
  Generator gen(3, false);
  std::vector<Block> blocks = {gen.block(0), gen.block(1)};
  segment::SegmentBuilder builder = segment::SegmentBuilder::create(SegmentId(8), mapping).value();
  // The mapping is flat, so each block holds only its root.
  for (const Block& block : blocks) {
    const DocId d = builder.doc_count();
    builder.add_document(block[0].tokens, block[0].source);
    builder.mark_root();
    builder.add_stores(d, block[0].fields);
  }
  segment::SegmentParts parts = std::move(builder).into_parts().value();
  ByteWriter presence;
  presence.u16_le(2);
  for (const DocId doc : {DocId{0}, DocId{1}}) {
    const std::vector<uint8_t> set = columnar::presence::serialize_presence(2, {&doc, 1});
    presence.u16_le(kBody.value);
    presence.u32_le(static_cast<uint32_t>(set.size()));
    presence.bytes(set);
  }
  parts.field_presence = presence.take();
  std::vector<SegmentReader> sources;
  sources.push_back(SegmentReader::open(segment::builder::assemble_segment(parts).value()).value());
  const Result<MergeOutput> out =
      merge_segments_with(SegmentId(9), sources, deletion::DeletionMap(), mapping);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(out.error().message(),
            "field presence component entry 1 (field 2) does not follow field 2 in ascending "
            "field order");
}

// A header whose document count its segment cannot hold is refused before
// any per-document map is allocated for it.
TEST(SegmentMerge, RefusesADocumentCountTheSegmentCannotHold) {
  // Builds a one-document segment and then overwrites its header's document count with 400
  // million. Whichever of opening or build_ord_maps checks the count first must refuse it, and
  // build_ord_maps must report IndexCorrupted.
  const mapping::Mapping mapping = test_mapping(false);
  Generator gen(4, false);
  const Block block = gen.block(0);
  segment::SegmentBuilder builder = segment::SegmentBuilder::create(SegmentId(3), mapping).value();
  // The _id alone: norms runs and presence sets would give the count away
  // when the segment is opened.
  const std::vector<FieldTokens> id_only = {block[0].tokens[0]};
  DocumentFields id_column;
  id_column.columns.push_back(block[0].fields.columns[0]);
  builder.add_document(id_only, block[0].source);
  builder.mark_root();
  builder.add_stores(0, std::move(id_column));
  segment::SegmentParts parts = std::move(builder).into_parts().value();
  parts.doc_count = 400'000'000;
  Result<SegmentReader> opened =
      SegmentReader::open(segment::builder::assemble_segment(parts).value());
  if (!opened) return;  // refused when opened: just as good
  std::vector<SegmentReader> sources;
  sources.push_back(std::move(opened).value());
  const Result<OrdMaps> ord = build_ord_maps(sources, deletion::DeletionMap());
  ASSERT_FALSE(ord);
  EXPECT_EQ(ord.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::merge
