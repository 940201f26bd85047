/*
 * Tests the field presence component. Entries are encoded with encode_field_presence and read back
 * with FieldPresenceReader, which checks the directory's shape when opened. A set's bits are
 * checked only when it is viewed, and its fields only through check_fields against the segment's
 * field table. The tests fix the exact byte layout of one entry and the refusal of out-of-order,
 * truncated, oversized or mismatched input. They also fix which field mappings record presence
 * explicitly, and that this survives a round trip through a field table entry.
 */
#include "segment/field_presence.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "segment/segment_builder.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;
using mapping::FieldKind;
using mapping::FieldMapping;
using field_presence::encode_field_presence;

// Builds n copies of one hex byte, each preceded by a space, so that, for example, repeat("00",
// 31) appends the 31 zero bytes that pad a 32-byte block.
std::string repeat(const char* byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(" ") + byte;
  return out;
}

TEST(FieldPresence, DocumentsZeroAndThreeHundredOfThreeHundredOne) {
  const std::vector<DocId> docs = {0, 300};
  const PresenceList list{FieldId(9), docs};
  const std::vector<uint8_t> bytes = encode_field_presence({&list, 1}, 301);
  // Component count 1, then field 9 and an entry length of 0x8c = 140, which is 12 header bytes
  // plus two blocks of 32 bitmap bytes and 32 count bytes each.
  std::string hex = "0100  0900 8c000000";      // one entry: field 9, 140 bytes
  hex += " 02000000 00000000 01000000";        // two present, ranks 0 and 1
  hex += " 01" + repeat("00", 31);             // block 0 bitmap: document 0
  hex += " 00" + repeat("01", 31);             // its running counts
  // Document 300 is bit 300 - 256 = 44 of block 1: byte 44 / 8 = 5, bit 44 % 8 = 4, hence 0x10
  // after five zero bytes.
  hex += repeat("00", 5) + " 10" + repeat("00", 26);  // block 1: document 300, bit 44
  // Each count byte holds the present bits in earlier bytes of its block, so bytes 0 to 5 hold 0
  // and the 26 after byte 5 hold 1.
  hex += repeat("00", 6) + repeat("01", 26);
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex(hex)));
  // The 2-byte entry count, then the 2-byte field id and 4-byte length before the 140-byte entry.
  EXPECT_EQ(bytes.size(), 2u + 146u);

  const FieldPresenceReader reader = FieldPresenceReader::open(bytes, 301).value();
  ASSERT_EQ(reader.entries().size(), 1u);
  const columnar::PresenceSet set = reader.view(FieldId(9)).value().value();
  EXPECT_EQ(set.present_count(), 2u);
  // One present document, document 0, comes before document 300.
  EXPECT_EQ(set.rank(300), 1u);
  EXPECT_TRUE(set.contains(0));
  EXPECT_FALSE(set.contains(1));
  // An absent field is a successful empty view rather than an error.
  EXPECT_EQ(reader.view(FieldId(8)).value(), std::nullopt);
}

TEST(FieldPresence, NoEntriesGiveNoComponentAndEmptySegmentsAFourByteSet) {
  EXPECT_TRUE(encode_field_presence({}, 10).empty());
  const PresenceList list{FieldId(1), {}};
  // With no documents the set is only its 4-byte present count of zero, with no blocks or ranks.
  EXPECT_EQ(to_hex(encode_field_presence({&list, 1}, 0)),
            to_hex(from_hex("0100 0100 04000000 00000000")));
  // Fewer than two bytes hold no entries.
  EXPECT_TRUE(FieldPresenceReader::open({}, 5).value().entries().empty());
  const std::vector<uint8_t> one = {7};
  EXPECT_TRUE(FieldPresenceReader::open(one, 5).value().entries().empty());
}

TEST(FieldPresence, EntriesOutOfFieldOrderAreRefused) {
  const std::vector<DocId> a = {1};
  const std::vector<DocId> b = {2, 3};
  std::vector<uint8_t> first = encode_field_presence(std::vector{PresenceList{FieldId(4), a}}, 5);
  std::vector<uint8_t> second = encode_field_presence(std::vector{PresenceList{FieldId(4), b}}, 5);
  // Two entries for field 4, as a damaged or foreign writer might leave them.
  std::vector<uint8_t> both = first;
  // Raising the count to 2 and appending the second encoding without its own 2-byte count makes
  // two entries for field 4.
  both[0] = 2;
  both.insert(both.end(), second.begin() + 2, second.end());
  // Read from the first entry, merged from both: refused when opened.
  const Result<FieldPresenceReader> twice = FieldPresenceReader::open(both, 5);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(),
            "field presence component entry 1 (field 4) does not follow field 4 in ascending "
            "field order");
  // Field 4 before field 3.
  std::vector<uint8_t> falling = both;
  // Overwrites the field id that opens the appended entry, so field 3 follows field 4.
  store_le16(falling.data() + falling.size() - (second.size() - 2), 3);
  EXPECT_FALSE(FieldPresenceReader::open(falling, 5).has_value());
}

// The field table records a field's type and options as the segment's
// writer mapped them: read back from the table, every kind and every
// combination of the options says what the mapping says of where presence
// is kept.
TEST(FieldPresence, TheFieldTableKeepsPresenceWhereTheMappingDoes) {
  for (uint8_t kind = 0; kind < mapping::kFieldKindCount; ++kind) {
    // The four low bits of options switch store, index, doc_values and norms, so all 16
    // combinations are covered for each kind.
    for (uint8_t options = 0; options < 16; ++options) {
      FieldMapping f;
      f.name = "f";
      f.field_type = static_cast<FieldKind>(kind);
      f.store = (options & 1) != 0;
      f.index = (options & 2) != 0;
      f.doc_values = (options & 4) != 0;
      f.norms = (options & 8) != 0;
      const std::vector<uint8_t> entry = builder::field_meta(f, FieldId(3)).to_bytes();
      const FieldMeta read = FieldMeta::from_bytes(entry).value().first;
      EXPECT_EQ(records_explicit_presence(read), records_explicit_presence(f))
          << int{kind} << " " << int{options};
    }
  }
}

// Entries are checked against the segment's field table: each names a
// field of the table that keeps its presence here.
TEST(FieldPresence, EntriesAgainstTheFieldTable) {
  FieldMapping vector;
  vector.name = "v";
  vector.field_type = FieldKind::DenseVector;
  FieldMapping body;
  body.name = "body";
  body.norms = true;
  const std::vector<FieldMeta> table = {builder::field_meta(body, FieldId(0)),
                                        builder::field_meta(vector, FieldId(1))};
  const std::vector<DocId> docs = {1, 2};
  struct Case {
    uint16_t field;
    const char* message;  // none: accepted
  };
  // A dense vector field is accepted, body with norms is refused, and field 2 is absent from the
  // table.
  const Case cases[] = {
      {1, nullptr},
      {0, "field presence component entry 0 names field 0 (body), whose presence is kept "
          "elsewhere"},
      {2, "field presence component entry 0 names field 2, which the segment's field table "
          "lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const PresenceList list{FieldId(c.field), docs};
    const std::vector<uint8_t> bytes = encode_field_presence({&list, 1}, 4);
    // Opening succeeds in every case: the field table is consulted only by check_fields.
    const Result<void> checked = FieldPresenceReader::open(bytes, 4).value().check_fields(table);
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(FieldPresence, DamagedDirectoriesAreRefused) {
  const std::vector<DocId> docs = {0, 3};
  const std::vector<PresenceList> lists = {{FieldId(1), docs}, {FieldId(2), docs}};
  const std::vector<uint8_t> good = encode_field_presence(lists, 4);
  // Every prefix from the 2-byte count up to one byte short of the whole encoding must be refused
  // as corrupted.
  for (size_t n = 2; n < good.size(); ++n) {  // every cut through the entries
    SCOPED_TRACE(n);
    Result<FieldPresenceReader> r = FieldPresenceReader::open(std::span(good).first(n), 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  }
  std::vector<uint8_t> huge_count = good;
  // A count of 65535 entries claims far more bytes than the encoding holds.
  store_le16(huge_count.data(), 0xffff);
  EXPECT_FALSE(FieldPresenceReader::open(huge_count, 4).has_value());
  std::vector<uint8_t> huge_length = good;
  // Offset 4 is the first entry's length, after the entry count and its field id.
  store_le32(huge_length.data() + 4, 0xffffffffu);
  EXPECT_FALSE(FieldPresenceReader::open(huge_length, 4).has_value());
  // An entry written for fewer documents than the segment has is too short.
  EXPECT_FALSE(FieldPresenceReader::open(good, 300).has_value());
}

TEST(FieldPresence, DamagedSetsFailWhenViewed) {
  const std::vector<DocId> docs = {0, 3};
  const PresenceList list{FieldId(1), docs};
  std::vector<uint8_t> bytes = encode_field_presence({&list, 1}, 4);
  // Offset 16 skips the 8 directory bytes and the set's present count and rank to reach the first
  // bitmap byte; 0x20 is bit 5.
  bytes[8 + 4 + 4] |= 0x20;  // a bit for document 5 of a 4-document segment
  // Opening still succeeds, because the bitmap's bits are checked only by view.
  const FieldPresenceReader reader = FieldPresenceReader::open(bytes, 4).value();
  Result<std::optional<columnar::PresenceSet>> view = reader.view(FieldId(1));
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), ErrorKind::IndexCorrupted);
}

TEST(FieldPresence, WhichFieldsRecordPresenceExplicitly) {
  struct Case {
    const char* name;
    FieldMapping field;
    bool recorded;
  };
  // Starts from the kind's defaults and overrides the three options that each case varies.
  auto with = [](FieldKind kind, bool index, bool doc_values, bool norms) {
    FieldMapping f = FieldMapping::with_defaults("f", kind);
    f.index = index;
    f.doc_values = doc_values;
    f.norms = norms;
    return f;
  };
  const Case cases[] = {
      {"text_norms", with(FieldKind::Text, true, false, true), false},
      {"text_no_norms", with(FieldKind::Text, true, false, false), true},
      {"text_not_indexed", with(FieldKind::Text, false, false, false), false},
      {"keyword_doc_values", with(FieldKind::Keyword, true, true, false), false},
      {"keyword_no_doc_values", with(FieldKind::Keyword, true, false, false), true},
      {"long_no_doc_values", with(FieldKind::Long, true, false, false), true},
      {"ip_not_indexed", with(FieldKind::Ip, false, false, false), false},
      {"dense_vector", with(FieldKind::DenseVector, false, false, false), true},
      {"geo_point", with(FieldKind::GeoPoint, true, false, false), false},
      {"nested", with(FieldKind::Nested, true, false, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_explicit_presence(c.field), c.recorded);
  }
}

}  // namespace
}  // namespace kest::segment
