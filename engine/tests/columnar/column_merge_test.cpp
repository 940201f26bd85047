/*
 * Tests merge_columnar against a model. ModelSegment holds the values a segment stores per field
 * and document and encodes them with ColumnarWriter, and maps_for turns deletion lists into doc
 * maps. run_merge encodes the sources and merges them, while direct_build writes the survivors
 * straight into one segment. The random test requires the merge to equal that direct build byte
 * for byte. Fixed tests check that encodings are chosen anew from surviving values and that fields
 * without survivors vanish. Inconsistent or damaged sources must fail with IndexCorrupted and
 * exact messages.
 */
#include "columnar/column_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/columnar_reader.h"
#include "columnar/columnar_writer.h"
#include "column_test_util.h"
#include "support/test_support.h"

namespace kest::columnar::merge {
namespace {

using columnar::testing::boolean;
using columnar::testing::f64;
using columnar::testing::i64;
using columnar::testing::kw;

using DocMap = std::vector<std::optional<DocId>>;

// Fields that allow a column of any kind and value.
std::vector<MergeField> any_fields(size_t n) {
  return std::vector<MergeField>(n, MergeField{{}, "f", "any"});
}

// One source segment: per field, per document, its values in order.
struct ModelSegment {
  uint32_t doc_count = 0;
  // Ordered maps make encode add fields, documents and values in ascending order, so models with
  // equal contents make the same writer calls.
  std::map<uint16_t, std::map<DocId, std::vector<ColumnValue>>> fields;

  std::vector<uint8_t> encode() const {
    ColumnarWriter w;
    for (const auto& [field, docs] : fields) {
      for (const auto& [doc, values] : docs) {
        for (const ColumnValue& v : values) w.add_for_doc(FieldId(field), doc, v);
      }
    }
    // A model with no values encodes to no bytes at all rather than to a finished component, the
    // form the merge gives when nothing survives.
    if (w.empty()) return {};
    return std::move(w).finish(doc_count);
  }
};

// Doc maps with the given documents deleted, numbering survivors densely.
std::vector<DocMap> maps_for(const std::vector<ModelSegment>& segs,
                                         const std::vector<std::vector<DocId>>& deleted,
                                         uint32_t& live) {
  std::vector<DocMap> maps;
  // Survivors are numbered across segments in order: with 3 and 2 documents and document 0 of the
  // first deleted, the maps are {none, 0, 1} and {2, 3} and live ends at 4. A segment with no
  // entry in deleted loses nothing.
  live = 0;
  for (size_t s = 0; s < segs.size(); ++s) {
    DocMap map(segs[s].doc_count);
    for (DocId d = 0; d < map.size(); ++d) {
      const bool gone = s < deleted.size() && std::count(deleted[s].begin(), deleted[s].end(), d);
      if (!gone) map[d] = live++;
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

// The component a segment of the survivors would have had when written
// directly: the brute-force model of the merge.
std::vector<uint8_t> direct_build(const std::vector<ModelSegment>& segs,
                                  const std::vector<DocMap>& maps, uint32_t live) {
  // Each surviving document's values move to its new id; deleted documents drop out with their
  // values.
  ModelSegment merged;
  merged.doc_count = live;
  for (size_t s = 0; s < segs.size(); ++s) {
    for (const auto& [field, docs] : segs[s].fields) {
      for (const auto& [doc, values] : docs) {
        if (maps[s][doc]) merged.fields[field][*maps[s][doc]] = values;
      }
    }
  }
  return merged.encode();
}

Result<std::vector<uint8_t>> run_merge(const std::vector<ModelSegment>& segs,
                                       const std::vector<DocMap>& maps,
                                       uint32_t live, size_t field_count = 16) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const ModelSegment& s : segs) bytes.push_back(s.encode());
  std::vector<MergeSource> sources;
  // Segment ids start at 10, so the second source is SegmentId(11), the id the kind-mismatch
  // message names.
  for (size_t s = 0; s < segs.size(); ++s) sources.push_back({SegmentId(10 + s), bytes[s]});
  // field_count sets the mapping's size, 16 by default; a column for field 5 with a mapping of 5
  // fields is refused.
  return merge_columnar(sources, maps, any_fields(field_count), live);
}

// shape picks a value family so a field's column in one segment keeps one character. I64: 0 gives
// the constant 7, 1 gives -5 to 34, others any i64. F64: 0 gives 2.5, others multiples of 1/8 from
// -125 to 125. Keyword: 0 gives "same", 1 a word with suffix 0 to 2, others 0 to 199. Bool ignores
// shape.
ColumnValue random_value(std::mt19937_64& rng, ValueKind kind, int shape) {
  switch (kind) {
    case ValueKind::I64:
      // Shapes give constant, small (bit-packed) and wide values.
      if (shape == 0) return i64(7);
      if (shape == 1) return i64(static_cast<int64_t>(rng() % 40) - 5);
      return i64(static_cast<int64_t>(rng()));
    case ValueKind::F64:
      if (shape == 0) return f64(2.5);
      return f64(static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8.0);
    case ValueKind::Bool:
      return boolean(rng() % 2 == 0);
    case ValueKind::Keyword: {
      static const char* kWords[] = {"", "a", "b", "kest", "zeta", "été", "b2"};
      if (shape == 0) return kw("same");
      return kw(kWords[rng() % 7] + std::to_string(rng() % (shape == 1 ? 3 : 200)));
    }
  }
  // Reached only by a kind outside the four cases.
  return i64(0);
}

ModelSegment random_segment(std::mt19937_64& rng, const std::vector<ValueKind>& kinds) {
  // Up to 599 documents, possibly none. Each field is absent one time in five and otherwise gets a
  // shape, a fill from 0 to 100 percent and, one time in three, up to 3 values per document.
  ModelSegment seg;
  seg.doc_count = static_cast<uint32_t>(rng() % 600);
  for (uint16_t f = 0; f < kinds.size(); ++f) {
    if (rng() % 5 == 0) continue;  // this segment lacks the field
    const int shape = static_cast<int>(rng() % 3);
    const uint32_t fill = static_cast<uint32_t>(rng() % 101);  // percent of documents
    const uint32_t max_values = rng() % 3 == 0 ? 3 : 1;
    for (DocId d = 0; d < seg.doc_count; ++d) {
      // rng() % 100 runs from 0 to 99, so fill 0 keeps no document and fill 100 keeps every one.
      if (rng() % 100 >= fill) continue;
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % max_values);
      std::vector<ColumnValue>& values = seg.fields[f][d];
      for (uint32_t k = 0; k < count; ++k) {
        ColumnValue v = random_value(rng, kinds[f], shape);
        // A column keeps a keyword once per document, and a document left
        // with one keyword is single-valued after a merge: the model holds
        // what the column holds.
        if (kinds[f] == ValueKind::Keyword &&
            std::find(values.begin(), values.end(), v) != values.end()) {
          continue;
        }
        values.push_back(std::move(v));
      }
    }
  }
  return seg;
}

// Three random segments share six fields whose kinds are drawn once per seed, so sources never
// disagree on a field's kind.
TEST(ColumnMerge, EqualsADirectBuildOfTheSurvivors) {
  for (uint64_t seed : kest::testing::test_seeds(50)) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<ValueKind> kinds;
    for (size_t f = 0; f < 6; ++f) kinds.push_back(static_cast<ValueKind>(rng() % 4));
    std::vector<ModelSegment> segs;
    std::vector<std::vector<DocId>> deleted(3);
    for (size_t s = 0; s < 3; ++s) {
      segs.push_back(random_segment(rng, kinds));
      // Mode 3 deletes every document, 1 about one in twenty, 2 about half.
      const uint32_t mode = static_cast<uint32_t>(rng() % 4);  // none, few, many, all
      for (DocId d = 0; d < segs[s].doc_count; ++d) {
        if (mode == 3 || (mode == 1 && rng() % 20 == 0) || (mode == 2 && rng() % 2 == 0)) {
          deleted[s].push_back(d);
        }
      }
    }
    uint32_t live = 0;
    const auto maps = maps_for(segs, deleted, live);
    Result<std::vector<uint8_t>> merged = run_merge(segs, maps, live);
    ASSERT_TRUE(merged) << merged.error().debug();
    // Byte equality requires the merge to choose the same encodings and layout as writing the
    // survivors directly.
    EXPECT_EQ(*merged, direct_build(segs, maps, live));
  }
}

// Returns the kind of one field's column, or Empty when the component has none for that field.
ColumnType merged_type(const std::vector<uint8_t>& component, uint16_t field) {
  ColumnarReader reader = ColumnarReader::open(component).value();
  std::optional<ColumnReader> column = reader.column(FieldId(field)).value();
  return column ? column->kind() : ColumnType::Empty;
}

TEST(ColumnMerge, EncodingIsChosenAgainFromTheMergedValues) {
  // Four documents of 5 form a constant column; 5, 6, 7 form a bit-packed one.
  ModelSegment constant{4, {}};
  for (DocId d = 0; d < 4; ++d) constant.fields[3][d] = {i64(5)};
  ModelSegment packed{3, {}};
  for (DocId d = 0; d < 3; ++d) packed.fields[3][d] = {i64(5 + d)};
  ModelSegment fives{3, {}};
  for (DocId d = 0; d < 3; ++d) fives.fields[3][d] = {i64(5)};
  ASSERT_EQ(merged_type(constant.encode(), 3), ColumnType::ConstantI64);
  ASSERT_EQ(merged_type(packed.encode(), 3), ColumnType::BitpackedI64);

  uint32_t live = 0;
  auto maps = maps_for({constant, packed}, {}, live);
  const std::vector<uint8_t> merged = run_merge({constant, packed}, maps, live).value();
  ColumnarReader reader = ColumnarReader::open(merged).value();
  const ColumnReader column = reader.column(FieldId(3)).value().value();
  // In order the seven merged values are 5,5,5,5,5,6,7: no longer constant, so bit-packed with
  // base 5 and width 2, since the largest offset, 2, needs two bits.
  ASSERT_EQ(column.kind(), ColumnType::BitpackedI64);
  EXPECT_EQ(column.bitpacked_header().base, 5u);
  EXPECT_EQ(column.bitpacked_header().width, 2);
  const int64_t expected[] = {5, 5, 5, 5, 5, 6, 7};
  for (DocId d = 0; d < 7; ++d) EXPECT_EQ(column.i64_value_dense_encoded(d), expected[d]) << d;

  // Constant sources of the same value stay constant after the merge.
  maps = maps_for({constant, fives}, {}, live);
  EXPECT_EQ(merged_type(run_merge({constant, fives}, maps, live).value(), 3),
            ColumnType::ConstantI64);
}

// Deleting documents 0 and 2, the only ones with two keywords, leaves one keyword per survivor, so
// the merge writes the single-valued KeywordBlocked type.
TEST(ColumnMerge, MultiValuedSourceWhoseSurvivorsHoldOneValueBecomesSingleValued) {
  ModelSegment seg{4, {}};
  seg.fields[1][0] = {kw("a"), kw("b")};
  seg.fields[1][1] = {kw("c")};
  seg.fields[1][2] = {kw("d"), kw("e")};
  seg.fields[1][3] = {kw("f")};
  ASSERT_EQ(merged_type(seg.encode(), 1), ColumnType::MultiKeyword);
  uint32_t live = 0;
  const auto maps = maps_for({seg}, {{0, 2}}, live);
  const std::vector<uint8_t> merged = run_merge({seg}, maps, live).value();
  EXPECT_EQ(merged_type(merged, 1), ColumnType::KeywordBlocked);
}

TEST(ColumnMerge, FieldsWhoseValuesAreAllDeletedVanish) {
  ModelSegment a{3, {}};
  a.fields[0][1] = {i64(1)};
  a.fields[2][0] = {kw("x")};
  ModelSegment b{2, {}};
  b.fields[0][0] = {i64(2)};
  uint32_t live = 0;
  // Field 2 was sparse in the first source and its only document is gone.
  auto maps = maps_for({a, b}, {{0}}, live);
  std::vector<uint8_t> merged = run_merge({a, b}, maps, live).value();
  EXPECT_EQ(merged_type(merged, 2), ColumnType::Empty);
  // Only field 0 remains in the directory.
  EXPECT_EQ(ColumnarReader::open(merged).value().entries().size(), 1u);

  // Every document of both sources is deleted, live ends at 0 and the merge returns no bytes.
  maps = maps_for({a, b}, {{0, 1, 2}, {0, 1}}, live);
  EXPECT_TRUE(run_merge({a, b}, maps, live).value().empty());
  // Five documents but no values in any field, which also merges to no bytes.
  ModelSegment bare{5, {}};
  maps = maps_for({bare, bare}, {}, live);
  EXPECT_TRUE(run_merge({bare, bare}, maps, live).value().empty());
}

// A set of sources the merge must refuse, the mapping size to pass and the exact error message
// expected.
struct FailureCase {
  const char* name;
  std::vector<ModelSegment> segments;
  size_t field_count;
  const char* message;
};

// Field 2 is I64 in the first source and F64 in the second; field 5 lies outside a mapping of 5
// fields.
std::vector<FailureCase> failure_cases() {
  ModelSegment ints{2, {}};
  ints.fields[2][0] = {i64(1)};
  ModelSegment floats{2, {}};
  floats.fields[2][1] = {f64(1.5)};
  ModelSegment high{1, {}};
  high.fields[5][0] = {boolean(true)};
  return {
      {"kinds_differ_between_sources", {ints, floats}, 16,
       "field 2 is a I64 column in one source but a F64 column in segment SegmentId(11)"},
      {"field_beyond_the_mapping", {ints, high}, 5,
       "source segments store a column for field 5 but the mapping has only 5 fields"},
  };
}

// Each case must fail as IndexCorrupted with exactly its message.
TEST(ColumnMerge, RefusesInconsistentSources) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    uint32_t live = 0;
    const auto maps = maps_for(c.segments, {}, live);
    Result<std::vector<uint8_t>> merged = run_merge(c.segments, maps, live, c.field_count);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(merged.error().message(), c.message);
  }
}

// The column was written for 4 documents, while the doc map lists 5 and the merge is told 5 live
// documents.
TEST(ColumnMerge, RefusesAColumnSpanningAnotherDocumentCount) {
  ModelSegment seg{4, {}};
  seg.fields[0][0] = {i64(1)};
  const std::vector<uint8_t> bytes = seg.encode();
  const std::vector<DocMap> maps = {{0, 1, 2, 3, 4}};
  const MergeSource source{SegmentId(7), bytes};
  Result<std::vector<uint8_t>> merged = merge_columnar({&source, 1}, maps, any_fields(4), 5);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message(),
            "segment SegmentId(7) column 0 spans 4 docs but the segment has 5");
}

// Overwrites slot `slot` of the keyword column's ordinal array in place.
void set_ordinal(std::vector<uint8_t>& component, uint16_t field, size_t slot, uint32_t ordinal) {
  ColumnarReader reader = ColumnarReader::open(component).value();
  const ColumnReader column = reader.column(FieldId(field)).value().value();
  // The offset is the ordinal array's distance from the start of component, which assumes the
  // reader's spans point into component; each ordinal takes 4 bytes, little-endian.
  const size_t at = static_cast<size_t>(column.ordinals().bytes().data() - component.data());
  store_le32(component.data() + at + 4 * slot, ordinal);
}

TEST(ColumnMerge, KeywordOrdinalsOutsideTheDictionary) {
  // Single-valued, the no-keyword mark where the writer put a keyword:
  // damage, not a document without a value for the merged column to keep.
  ModelSegment single{2, {}};
  single.fields[0][0] = {kw("a")};
  single.fields[0][1] = {kw("b")};
  std::vector<uint8_t> bytes = single.encode();
  // Document 0's ordinal becomes kNoOrdinal.
  set_ordinal(bytes, 0, 0, kNoOrdinal);
  const std::vector<DocMap> maps = {{0, 1}};
  MergeSource source{SegmentId(1), bytes};
  const Result<std::vector<uint8_t>> refused =
      merge_columnar({&source, 1}, maps, any_fields(1), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(refused.error().message(), "column 0 holds an ordinal outside its keyword dictionary");

  // Multi-valued: damage.
  ModelSegment multi{1, {}};
  multi.fields[0][0] = {kw("a"), kw("b")};
  bytes = multi.encode();
  // The dictionary holds two terms, a and b, so ordinal 2 in slot 1 lies outside it.
  set_ordinal(bytes, 0, 1, 2);
  source = {SegmentId(1), bytes};
  const std::vector<DocMap> one = {{0}};
  Result<std::vector<uint8_t>> failed = merge_columnar({&source, 1}, one, any_fields(1), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "column 0 holds an ordinal outside its keyword dictionary");
}

TEST(ColumnMerge, EmptyColumnsContributeNothing) {
  ByteWriter out;
  out.u16_le(1);
  // A directory of one column written empty: the merge must output no bytes.
  ColumnWriter::write_empty(FieldId(0), out);
  const std::vector<uint8_t> bytes = out.take();
  const std::vector<DocMap> maps = {{0, 1, 2}};
  const MergeSource source{SegmentId(1), bytes};
  EXPECT_TRUE(merge_columnar({&source, 1}, maps, any_fields(1), 3).value().empty());
}

TEST(ColumnMerge, DamagedSourcesGiveErrorsNeverCrashes) {
  std::mt19937_64 rng(7);
  // 300 documents, one field per kind, each filled with gaps of 1 to 3 documents; in non-keyword
  // fields, visited documents divisible by 7 get a second value, so those columns are
  // multi-valued.
  ModelSegment seg{300, {}};
  const ValueKind kinds[] = {ValueKind::I64, ValueKind::Keyword, ValueKind::F64, ValueKind::Bool};
  for (uint16_t f = 0; f < 4; ++f) {
    for (DocId d = 0; d < seg.doc_count; d += 1 + static_cast<DocId>(rng() % 3)) {
      seg.fields[f][d].push_back(random_value(rng, kinds[f], 2));
      if (d % 7 == 0 && kinds[f] != ValueKind::Keyword) {
        seg.fields[f][d].push_back(random_value(rng, kinds[f], 2));
      }
    }
  }
  const std::vector<uint8_t> good = seg.encode();
  DocMap map(seg.doc_count);
  // Identity map: no deletions.
  for (DocId d = 0; d < map.size(); ++d) map[d] = d;
  const std::vector<DocMap> maps = {map};
  // A damaged source may merge or fail, but only with IndexCorrupted.
  const auto check = [&](std::span<const uint8_t> bytes) {
    const MergeSource source{SegmentId(1), bytes};
    Result<std::vector<uint8_t>> merged =
        merge_columnar({&source, 1}, maps, any_fields(4), seg.doc_count);
    if (!merged) {
      EXPECT_EQ(merged.error().kind(), ErrorKind::IndexCorrupted) << merged.error().debug();
    }
  };
  // Every byte up to 63, then every 1 + i / 64 bytes; each position is tried with its high bit
  // flipped and as the length of a cut copy.
  for (size_t i = 0; i < good.size(); i += 1 + i / 64) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x80;
    check(bad);
    check(std::span<const uint8_t>(good).first(i));
  }
}

}  // namespace
}  // namespace kest::columnar::merge
