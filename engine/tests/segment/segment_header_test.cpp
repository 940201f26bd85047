/*
 * Pins down the segment header's binary layout and its failure modes. Expected bytes come from
 * annotated hex, with the checksum computed separately by XXH3-64, so encoding is compared byte
 * for byte and decoding runs on the same bytes. error_of requires a decode failure of kind
 * IndexCorrupted and returns its message for exact comparison. The cases cover short buffers, bad
 * magic, unknown kinds, every truncation and flipped byte, and checksum mismatch. They also check
 * length fields too narrow for the data and a nested field left out of the table.
 */
#include "segment/segment_header.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "core/bytes.h"
#include "segment/nested_paths.h"
#include "support/test_support.h"

namespace kest::segment {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;
using mapping::FieldKind;

// XXH3-64 of the header without its checksum field, computed here from the
// bytes themselves rather than through the code under test.
uint64_t independent_checksum(const std::vector<uint8_t>& header) {
  // The checksum covers bytes 0 to 19 (magic, segment id and the two document counts) and
  // everything from byte 28 on. It skips its own eight bytes at 20 to 27.
  std::vector<uint8_t> covered(header.begin(), header.begin() + 20);
  covered.insert(covered.end(), header.begin() + 28, header.end());
  return XXH3_64bits(covered.data(), covered.size());
}

// Hex of a header whose checksum bytes are left as 16 zero digits, with the
// checksum then filled in from the other bytes.
std::vector<uint8_t> golden(const std::string& hex) {
  std::vector<uint8_t> bytes = from_hex(hex);
  // Those eight bytes lie outside the covered range, so writing the checksum over the zeros does
  // not change it.
  store_le64(bytes.data() + 20, independent_checksum(bytes));
  return bytes;
}

std::string error_of(std::span<const uint8_t> bytes) {
  Result<SegmentHeader> h = SegmentHeader::from_bytes(bytes);
  EXPECT_FALSE(h.has_value());
  if (h.has_value()) return "";
  EXPECT_EQ(h.error().kind(), ErrorKind::IndexCorrupted);
  return h.error().message();
}

// A header with every table in use: two components, three fields (one of
// them nested) and a nested-paths table over three documents.
SegmentHeader rich_header() {
  SegmentHeader h;
  h.segment_id = SegmentId(7);
  h.doc_count = 3;
  h.doc_count_again = 3;
  h.components = {{2, 0x60, 0x10, 0x1122334455667788ull}, {3, 0x70, 8, 0xaabbull}};
  h.fields = {{"_id", FieldKind::Keyword, FieldId(0), kFlagIndex | kFlagDocValues},
              {"title", FieldKind::Text, FieldId(1), kFlagStore | kFlagIndex | kFlagNorms},
              {"c", FieldKind::Nested, FieldId(2), kFlagStore | kFlagIndex}};
  // With owners {0, 1, 1}, document 0 is a root, and documents 1 and 2 belong to the one nested
  // field, id 2.
  h.nested_paths = NestedPaths::create({FieldId(2)}, std::span<const FieldMeta>(h.fields),
                                       {0, 1, 1})
                       .value();
  return h;
}

// All values are little-endian. The fixed part is magic, an 8-byte id, two 4-byte counts and an
// 8-byte checksum. Next come a component count byte and 25-byte entries, each a kind byte plus
// three 64-bit values, then a 2-byte field count. The table's leading 01 marks it present. The
// flags read as store 1, index 2, doc values 4 and norms 8, so title's 0x0b is 1 + 2 + 8.
const char* kRichHeaderHex =
    "4d 53 45 47  07 00 00 00 00 00 00 00  03 00 00 00  03 00 00 00"  // magic id counts
    "00 00 00 00 00 00 00 00"                                         // checksum
    "02"                                                              // two components
    "02 60 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 88 77 66 55 44 33 22 11"
    "03 70 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 bb aa 00 00 00 00 00 00"
    "03 00"                                         // three fields
    "00 00 03 00 5f 69 64 01 06"                    // 0 "_id" keyword index|doc_values
    "01 00 05 00 74 69 74 6c 65 00 0b"              // 1 "title" text store|index|norms
    "02 00 01 00 63 0a 03"                          // 2 "c" nested store|index
    "01 01 00 02 00 03 00 00 00 01 06";             // table: n 1, id 2, D 3, W 1, 0b110

TEST(SegmentHeader, EncodesTheRichHeaderToGoldenBytesAndBack) {
  const SegmentHeader h = rich_header();
  const std::vector<uint8_t> expected = golden(kRichHeaderHex);
  const std::vector<uint8_t> bytes = h.to_bytes().value();
  EXPECT_EQ(to_hex(bytes), to_hex(expected));
  EXPECT_EQ(h.encoded_size(), bytes.size());

  // A payload behind the header is not looked at.
  std::vector<uint8_t> segment = bytes;
  segment.insert(segment.end(), {0xde, 0xad, 0xbe, 0xef});
  const SegmentHeader back = SegmentHeader::from_bytes(segment).value();
  EXPECT_EQ(back.segment_id, SegmentId(7));
  EXPECT_EQ(back.doc_count, 3u);
  EXPECT_EQ(back.doc_count_again, 3u);
  EXPECT_EQ(back.components, h.components);
  EXPECT_EQ(back.fields, h.fields);
  ASSERT_NE(back.nested_paths, nullptr);
  EXPECT_EQ(*back.nested_paths, *h.nested_paths);
  // header_len is the header's own size and leaves out the four appended bytes.
  EXPECT_EQ(back.header_len, bytes.size());
}

TEST(SegmentHeader, EmptyHeaderIsThirtyTwoBytes) {
  SegmentHeader h;
  h.segment_id = SegmentId(0x0102030405060708ull);
  const std::vector<uint8_t> bytes = h.to_bytes().value();
  // The 32 bytes are the 28-byte fixed part, a zero component count, a zero 2-byte field count and
  // a final 00 for no nested table.
  EXPECT_EQ(to_hex(bytes), to_hex(golden("4d 53 45 47  08 07 06 05 04 03 02 01  00 00 00 00"
                                         "00 00 00 00  00 00 00 00 00 00 00 00  00  00 00  00")));
  const SegmentHeader back = SegmentHeader::from_bytes(bytes).value();
  EXPECT_EQ(back.header_len, 32u);
  EXPECT_EQ(back.segment_id, h.segment_id);
  EXPECT_TRUE(back.components.empty());
  EXPECT_TRUE(back.fields.empty());
  EXPECT_EQ(back.nested_paths, nullptr);
}

TEST(SegmentHeader, FieldEntryGoldenBytes) {
  const FieldMeta meta{"title", FieldKind::Text, FieldId(0x0102), 0x0b};
  // The id 0x0102 is stored low byte first. The entry is 2 id bytes, 2 length bytes, 5 name bytes,
  // 1 type byte and 1 flags byte, which is the 11 checked below.
  EXPECT_EQ(to_hex(meta.to_bytes()), to_hex(from_hex("02 01 05 00 74 69 74 6c 65 00 0b")));
  std::vector<uint8_t> bytes = meta.to_bytes();
  bytes.push_back(0xff);  // the next entry's first byte
  const auto [back, size] = FieldMeta::from_bytes(bytes).value();
  EXPECT_EQ(back, meta);
  EXPECT_EQ(size, 11u);
}

TEST(SegmentHeader, DenseVectorDecodesWithoutItsParameters) {
  const FieldMeta meta{"v", mapping::FieldType::dense_vector(384, mapping::QuantizationType::None),
                       FieldId(4), 0};
  const FieldMeta back = FieldMeta::from_bytes(meta.to_bytes()).value().first;
  // Only the type byte is written, so decoding loses the dimension and quantization and returns
  // dimension 0 with Int8.
  EXPECT_EQ(back.field_type, mapping::FieldType::dense_vector(0, mapping::QuantizationType::Int8));
}

struct FieldErrorCase {
  const char* name;
  const char* hex;
  const char* message;
};
// An entry with an empty name needs six bytes, so five is too short. In name_past_end the three
// name bytes fit, but the flags byte that must follow them does not.
const FieldErrorCase kFieldErrors[] = {
    {"five_bytes", "00 00 00 00 00", "field meta too short"},
    {"name_past_end", "00 00 03 00 61 62 00 00", "field meta name truncated"},
    {"bad_utf8", "00 00 01 00 ff 00 00",
     "invalid field name UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_cut_short", "00 00 02 00 61 e2 00 00",
     "invalid field name UTF-8: incomplete utf-8 byte sequence from index 1"},
    {"type_14", "00 00 01 00 61 0e 00", "unknown field type byte: 14"},
    {"type_255", "00 00 01 00 61 ff 00", "unknown field type byte: 255"},
};
class FieldMetaErrorTest : public ::testing::TestWithParam<FieldErrorCase> {};

TEST_P(FieldMetaErrorTest, FailsWithItsMessage) {
  const Result<std::pair<FieldMeta, size_t>> r = FieldMeta::from_bytes(from_hex(GetParam().hex));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_EQ(r.error().message(), GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(Golden, FieldMetaErrorTest, ::testing::ValuesIn(kFieldErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentHeader, ShortBuffersAndMagic) {
  const std::vector<uint8_t> good = rich_header().to_bytes().value();
  // 27 bytes stop short of the 28-byte fixed part. 28 bytes hold that part but not the component
  // count byte.
  EXPECT_EQ(error_of(std::span(good).first(27)), "segment header too short");
  EXPECT_EQ(error_of(std::span(good).first(28)), "segment header truncated at components");
  std::vector<uint8_t> bad = good;
  bad[0] = 0x4c;
  EXPECT_EQ(error_of(bad),
            "invalid segment magic: expected [77, 83, 69, 71], got [76, 83, 69, 71]");
}

TEST(SegmentHeader, ComponentKindsOneToSevenDecode) {
  for (int kind = 0; kind <= 8; ++kind) {
    SCOPED_TRACE(kind);
    SegmentHeader h;
    // Offset 57 is 32 + 25, the size of a header with one component. Kinds 0 and 8 sit on either
    // side of the accepted range and must be refused.
    h.components = {{static_cast<uint8_t>(kind), 32 + 25, 0, 0}};
    const std::vector<uint8_t> bytes = h.to_bytes().value();
    if (kind >= 1 && kind <= 7) {
      EXPECT_EQ(SegmentHeader::from_bytes(bytes).value().components[0].kind, kind);
    } else {
      EXPECT_EQ(error_of(bytes), "unknown component type: " + std::to_string(kind));
    }
  }
}

TEST(SegmentHeader, EveryTruncationFails) {
  const std::vector<uint8_t> good = rich_header().to_bytes().value();
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string message = error_of(std::span(good).first(n));
    // Cuts at 29 to 78 fall inside the two 25-byte component entries, and all give the same
    // message. At 79 and 80 the 2-byte field count is missing or only half there. Every other cut
    // only has to fail.
    if (n >= 29 && n < 29 + 50) {
      EXPECT_EQ(message, "component offset too short");
    } else if (n == 79 || n == 80) {
      EXPECT_EQ(message, "segment header truncated at fields");
    }
  }
}

TEST(SegmentHeader, EveryFlippedByteFails) {
  const std::vector<uint8_t> good = rich_header().to_bytes().value();
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bad = good;
    // Every byte outside the checksum field is covered by it, and flipping a checksum byte breaks
    // the match, so a flipped high bit anywhere must be rejected.
    bad[i] ^= 0x80;
    error_of(bad);
  }
}

TEST(SegmentHeader, ChecksumMismatchShowsBothValuesInHex) {
  std::vector<uint8_t> bytes = rich_header().to_bytes().value();
  const uint64_t computed = independent_checksum(bytes);
  // Both values are printed in lowercase hex without padding.
  store_le64(bytes.data() + 20, 1);
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "segment header checksum mismatch: stored=0x1, computed=0x%llx",
                static_cast<unsigned long long>(computed));
  EXPECT_EQ(error_of(bytes), expected);
  store_le64(bytes.data() + 20, 0xab);
  EXPECT_NE(error_of(bytes).find("stored=0xab, computed="), std::string::npos);
}

TEST(SegmentHeader, RefusesWhatTheWidthsCannotHold) {
  SegmentHeader h;
  // Name lengths take two bytes, so 65535 is the longest name that can be encoded, and 65536 is
  // refused.
  h.fields.push_back({std::string(65535, 'a'), FieldKind::Keyword, FieldId(0), 0});
  EXPECT_TRUE(h.to_bytes().has_value());
  h.fields.push_back({std::string(65536, 'b'), FieldKind::Keyword, FieldId(1), 0});
  Result<std::vector<uint8_t>> r = h.to_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);

  SegmentHeader many;
  // The field count also takes two bytes: 65536 fields fail and 65535 pass.
  many.fields.resize(65536);
  EXPECT_EQ(many.to_bytes().error().kind(), ErrorKind::InvalidValue);
  many.fields.resize(65535);
  EXPECT_TRUE(many.to_bytes().has_value());

  SegmentHeader components;
  // The single component count byte caps components at 255, so 256 fail.
  components.components.resize(256, ComponentEntry{3, 0, 0, 0});
  EXPECT_EQ(components.to_bytes().error().kind(), ErrorKind::InvalidValue);
}

TEST(SegmentHeader, NestedTableErrorsPassUp) {
  SegmentHeader h = rich_header();
  // Encoding accepts the missing entry. Only decoding checks the nested fields against the table.
  h.fields.push_back({"d", FieldKind::Nested, FieldId(3), 0});  // not in the table
  EXPECT_EQ(error_of(h.to_bytes().value()),
            "nested field \"d\" is missing from the nested-paths table");
  // Without a table nothing is asked of the nested fields: a segment without
  // documents has none.
  h.nested_paths = nullptr;
  h.doc_count = h.doc_count_again = 0;
  EXPECT_TRUE(SegmentHeader::from_bytes(h.to_bytes().value()).has_value());
}

}  // namespace
}  // namespace kest::segment
