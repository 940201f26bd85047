/*
 * Checks encode_user_metadata and parse_user_metadata, which write and read the committed blob.
 * The blob holds a 4-byte little-endian JSON length, the JSON of the mapping with any analysis
 * settings, then a 4-byte little-endian deletion map length and the map. The reader also accepts
 * an empty blob, bare JSON, and the prefixed JSON followed by nothing or by a zero length. Damaged
 * blobs must fail with ErrorKind::IndexCorrupted and a message whose start each case pins. The
 * last test covers analysis_of, which picks settings.analysis out of a JSON document.
 */
#include "writer/user_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "mapping/mapping_json.h"
#include "support/test_support.h"

namespace kest::writer {
namespace {

using kest::testing::from_hex;
using kest::testing::to_hex;

// The field order, title and then _id, matches kTitleJson, which the golden bytes and the short
// forms are built from.
mapping::Mapping title_mapping() {
  mapping::MappingBuilder b;
  b.fields.push_back(mapping::FieldMapping::with_defaults("title", mapping::FieldKind::Text));
  mapping::Mapping m = std::move(b).build();
  EXPECT_TRUE(m.ensure_id_field().has_value());
  return m;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The exact JSON text the encoder writes for title_mapping(). It is 92 bytes, which is 0x5c, hence
// the little-endian length prefix 5c000000 used throughout.
const char* kTitleJson =
    R"({"mappings":{"properties":{"title":{"type":"text"},)"
    R"("_id":{"type":"keyword","store":false}}}})";

TEST(UserMetadata, EncodesToGoldenBytesAndDecodesBack) {
  deletion::DeletionMap deletions;
  // Marks documents 5 to 7 of segment 7: the end bound is exclusive, as the one run of docs 5..7
  // in the golden bytes shows.
  deletions.mark_range(SegmentId(7), 5, 8);
  auto blob = encode_user_metadata(title_mapping(), nullptr, deletions);
  ASSERT_TRUE(blob.has_value());

  const std::string json = kTitleJson;
  ASSERT_EQ(json.size(), 92u);
  // The deletion map's 31 bytes are a 4-byte entry count, an 8-byte segment id, a 4-byte bitmap
  // length and the 15 bitmap bytes: 4 + 8 + 4 + 15 = 31.
  const std::vector<uint8_t> expected = concat(
      concat(from_hex("5c000000"), bytes_of(json)),
      from_hex("1f000000"                             // deletion map length 31
               "01000000 0700000000000000 0f000000"   // one entry: segment 7, 15 bytes
               "3b300000 01 0000 0200 0100 0500 0200"));  // docs 5..7 as one run
  // Comparing hex strings makes a mismatch print both blobs in readable form.
  EXPECT_EQ(to_hex(*blob), to_hex(expected));

  auto back = parse_user_metadata(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->mapping, title_mapping());
  EXPECT_FALSE(back->analysis.has_value());
  EXPECT_EQ(back->deletions, deletions);
}

TEST(UserMetadata, AnalysisSettingsRoundTripUnchanged) {
  auto analysis = json::parse(
      R"({"analyzer":{"folded":{"type":"custom","tokenizer":"standard","filter":["lowercase"]}}})");
  ASSERT_TRUE(analysis.has_value());
  // The settings are passed by pointer; nullptr, as in the test above, writes none.
  auto blob = encode_user_metadata(title_mapping(), &*analysis, deletion::DeletionMap());
  ASSERT_TRUE(blob.has_value());
  // Slices out the JSON text using the little-endian length held in the first 4 bytes.
  const std::string text(blob->begin() + 4, blob->begin() + 4 + load_le32(blob->data()));
  // The analysis settings follow the mappings, nested under settings.analysis.
  EXPECT_NE(text.find(R"(,"settings":{"analysis":{"analyzer":)"), std::string::npos) << text;

  auto back = parse_user_metadata(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_TRUE(back->analysis.has_value());
  EXPECT_EQ(*back->analysis, *analysis);
  EXPECT_TRUE(back->deletions.empty());
}

// Blobs that read as "nothing committed yet" or in one of the forms
// earlier writers left: the JSON alone, the JSON with its length and no
// deletions, and a deletion length of 0.
struct ShortFormCase {
  const char* name;
  std::vector<uint8_t> blob;
  // false only for the empty blob, whose mapping must then equal a default-constructed one.
  bool has_title;
};

TEST(UserMetadata, ShortAndLegacyFormsRead) {
  const std::vector<uint8_t> json = bytes_of(kTitleJson);
  const std::vector<uint8_t> prefixed = concat(from_hex("5c000000"), json);
  // Trailing blanks are accepted after bare JSON; a trailing "x" is not (see
  // json_only_with_garbage among the damage cases).
  const ShortFormCase cases[] = {
      {"empty", {}, false},
      {"json_only", json, true},
      {"json_only_trailing_blank", concat(json, bytes_of(" \n")), true},
      {"ends_after_json", prefixed, true},
      {"deletion_length_0", concat(prefixed, from_hex("00000000")), true},
  };
  for (const ShortFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_user_metadata(c.blob);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->mapping.find("title") != nullptr, c.has_title);
    EXPECT_FALSE(read->analysis.has_value());
    EXPECT_TRUE(read->deletions.empty());
    if (!c.has_title) {
      // An empty blob gives a mapping without even an _id field, unlike title_mapping().
      EXPECT_EQ(read->mapping, mapping::Mapping());
    }
  }
}

TEST(UserMetadata, DamageIsIndexCorruptedWithItsMessage) {
  const std::vector<uint8_t> json = bytes_of(kTitleJson);
  const std::vector<uint8_t> prefixed = concat(from_hex("5c000000"), json);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    std::string message_start;
  };
  // For example, 5d000000 declares 93 bytes, but only the 92 bytes of kTitleJson follow. In
  // bad_deletion_map, 0x0b = 11 bytes cover the entry count, the segment id and one more byte, so
  // the map ends inside its entry. The last cases show that the declared deletion length is what
  // gets read. Length 3 gives 3 bytes and fails on the 4-byte count, even when a full map follows.
  const Case cases[] = {
      {"declared_length_too_long", concat(from_hex("5d000000"), json),
       "invalid mapping metadata: declared length 93 exceeds the 92 bytes that follow"},
      {"json_only_with_garbage", concat(json, bytes_of("x")), "invalid mapping metadata: "},
      {"broken_json", concat(from_hex("05000000"), bytes_of("[1,2}")),
       "invalid mapping metadata: "},
      {"json_is_not_a_mapping", concat(from_hex("0e000000"), bytes_of(R"({"mappings":5})")),
       "invalid mapping metadata: "},
      {"bad_deletion_map",
       concat(concat(from_hex("5c000000"), json),
              from_hex("0b000000 01000000 0700000000000000 ff")),
       "deletion map truncated"},
      // No writer leaves a blob, or the part after its JSON, this short:
      // read as nothing they would drop the mapping or the deletions.
      {"one_byte", from_hex("00"),
       "invalid mapping metadata: 1 bytes hold neither a JSON document nor its length"},
      {"two_bytes_of_json", bytes_of("{}"), "invalid mapping metadata: 2 bytes"},
      {"three_bytes", from_hex("5c0000"), "invalid mapping metadata: 3 bytes"},
      // Bytes past the map's declared length: a map the length no longer
      // covers, whose deletions would be lost.
      {"bytes_after_an_empty_deletion_map", concat(prefixed, from_hex("00000000 ff")),
       "deletion map of 0 bytes followed by 1 bytes its length does not cover"},
      {"bytes_after_a_deletion_map", concat(prefixed, from_hex("04000000 00000000 00")),
       "deletion map of 4 bytes followed by 1 bytes its length does not cover"},
      {"one_byte_after_json", concat(concat(from_hex("5c000000"), json), from_hex("05")),
       "deletion map truncated: need 4 bytes, got 1"},
      {"three_bytes_after_json", concat(concat(from_hex("5c000000"), json), from_hex("050607")),
       "deletion map truncated: need 4 bytes, got 3"},
      {"deletion_length_1", concat(concat(from_hex("5c000000"), json), from_hex("01000000 01")),
       "deletion map truncated: need 4 bytes, got 1"},
      {"deletion_length_3_of_a_longer_map",
       concat(concat(from_hex("5c000000"), json),
              from_hex("03000000 01000000 0700000000000000 0f000000"
                       "3b300000 01 0000 0200 0100 0500 0200")),
       "deletion map truncated: need 4 bytes, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_user_metadata(c.blob);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << read.error().display();
    // rfind(message_start, 0) == 0 holds only when the message starts with message_start, so a
    // case can pin just the leading part.
    EXPECT_EQ(read.error().message().rfind(c.message_start, 0), 0u) << read.error().message();
  }
}

// A JSON length whose lowest byte is "{" must not send the reader to the
// JSON-only form.
TEST(UserMetadata, LengthWhoseLowByteIsABraceReadsAsPrefixedForm) {
  // Each pass lengthens the field name, and with it the JSON and its length, by one. Within 256
  // passes the length's low byte therefore reaches 0x7b; 300 leaves a margin.
  for (size_t pad = 0; pad < 300; ++pad) {
    mapping::MappingBuilder b;
    b.fields.push_back(mapping::FieldMapping::with_defaults(std::string(pad + 1, 'f'),
                                                            mapping::FieldKind::Keyword));
    mapping::Mapping m = std::move(b).build();
    deletion::DeletionMap deletions;
    deletions.mark_range(SegmentId(3), 1, 2);
    auto blob = encode_user_metadata(m, nullptr, deletions);
    ASSERT_TRUE(blob.has_value());
    // Only a blob whose first byte, the lowest byte of the length, equals '{' (0x7b) tests
    // anything, since a bare-JSON blob starts with that byte too.
    if ((*blob)[0] != '{') continue;
    auto back = parse_user_metadata(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back->mapping, m);
    EXPECT_EQ(back->deletions, deletions);
    // One such padding is enough.
    return;
  }
  FAIL() << "no padding gave a length with low byte 0x7b";
}

// Every truncation and every single-byte flip of a valid blob reads or fails
// cleanly, never crashes.
TEST(UserMetadata, EveryTruncationAndByteFlipFailsCleanly) {
  deletion::DeletionMap deletions;
  deletions.mark_range(SegmentId(7), 5, 8);
  auto blob = encode_user_metadata(title_mapping(), nullptr, deletions).value();
  // Every proper prefix is tried. Some read successfully, such as n = 0 (empty) and n = 96 (the
  // length plus the 92 JSON bytes), so only failures are checked.
  for (size_t n = 0; n < blob.size(); ++n) {
    auto read = parse_user_metadata(std::span(blob).first(n));
    if (!read) {
      EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << n;
    }
  }
  for (size_t i = 0; i < blob.size(); ++i) {
    std::vector<uint8_t> damaged = blob;
    // Flips the top bit of one byte at a time. A flipped blob may still parse, so only the kind of
    // any failure is checked.
    damaged[i] ^= 0x80;
    auto read = parse_user_metadata(damaged);
    if (!read) {
      EXPECT_EQ(read.error().kind(), ErrorKind::IndexCorrupted) << i;
    }
  }
}

TEST(UserMetadata, AnalysisOfLooksOnlyAtSettingsAnalysis) {
  struct Case {
    const char* doc;
    const char* expected;  // nullptr: none
  };
  // analysis_of returns settings.analysis whatever its JSON type, null included. It returns none
  // when analysis is missing, when settings is not an object, or when the document is not an
  // object.
  const Case cases[] = {
      {R"({"settings":{"analysis":{"a":1}}})", R"({"a":1})"},
      {R"({"settings":{"analysis":null}})", "null"},
      {R"({"settings":{}})", nullptr},
      {R"({"settings":[1]})", nullptr},
      {R"({"mappings":{}})", nullptr},
      {R"([1])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto found = analysis_of(json::parse(c.doc).value());
    if (c.expected == nullptr) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(json::to_string(*found), c.expected);
    }
  }
}

}  // namespace
}  // namespace kest::writer
