/*
 * Checks the inverted component container. InvertedComponentWriter joins per-field entries behind
 * a field count, and decode_inverted_component splits them back into InvertedField views whose
 * dictionary, postings and optional norms are checked against each other. The golden test spells
 * the layout out byte by byte. The other tests cover the empty component, rejected inputs and the
 * writer's limit on entries.
 */
#include "inverted/inverted_component.h"

#include <gtest/gtest.h>

#include "inverted/norms.h"
#include "inverted/term_dict.h"
#include "inverted/transducer/term_dict_builder.h"
#include "support/test_support.h"

namespace kest::inverted {
namespace {

using kest::testing::from_hex;

TEST(InvertedComponent, GoldenLayout) {
  // Field 2 without norms: dictionary "a" -> 0, one 12-byte positions list.
  // Field 4 with norms for three documents.
  const auto dict = from_hex("0300000000000000 0000000000000000 07 00 00 00 62 61 11 02"
                             "0200000000000000 1700000000000000 873482ca");
  const auto postings = from_hex("02000000 03 03 02 02 07 07 01 00");
  const auto norms = from_hex("0400 03000000 03 00 21");
  InvertedComponentWriter writer;
  writer.add_field(FieldId(2), dict, postings, std::nullopt).value();
  writer.add_field(FieldId(4), dict, postings, norms).value();
  const auto bytes = std::move(writer).finish();

  // Built by hand from the layout: a two-byte field count, then for each field a two-byte id, a
  // four-byte dictionary length and the dictionary, a four-byte postings length and the postings,
  // and a flag byte. When the flag is 1, a four-byte norms length and the norms run follow it.
  std::vector<uint8_t> expected = from_hex("0200");
  for (uint16_t field : std::initializer_list<uint16_t>{2, 4}) {
    expected.push_back(static_cast<uint8_t>(field));
    expected.push_back(0);
    for (uint8_t b : from_hex("2c000000")) expected.push_back(b);  // 44
    expected.insert(expected.end(), dict.begin(), dict.end());
    for (uint8_t b : from_hex("0c000000")) expected.push_back(b);  // 12
    expected.insert(expected.end(), postings.begin(), postings.end());
    if (field == 2) {
      expected.push_back(0);
    } else {
      expected.push_back(1);
      for (uint8_t b : from_hex("09000000")) expected.push_back(b);
      expected.insert(expected.end(), norms.begin(), norms.end());
    }
  }
  EXPECT_EQ(bytes, expected);

  const auto fields = decode_inverted_component(bytes).value();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].field, FieldId(2));
  EXPECT_FALSE(fields[0].norms.has_value());
  EXPECT_EQ(fields[1].field, FieldId(4));
  ASSERT_TRUE(fields[1].norms.has_value());
  EXPECT_TRUE(std::ranges::equal(*fields[1].norms, norms));
  EXPECT_TRUE(std::ranges::equal(fields[1].postings, postings));
  // The dictionary maps each term to the offset where its list starts within the field's postings.
  const auto d = term_dict::TermDict::open(fields[1].dictionary).value();
  EXPECT_EQ(d.get("b").value(), std::optional<uint64_t>(7));
  // Offset 7 of the 12 postings bytes leaves 5 bytes to the end. Offset 12 gives an empty list,
  // and offset 13 lies past the end, so no list is given.
  EXPECT_EQ(fields[1].list_at(7)->size(), 5u);
  EXPECT_TRUE(fields[1].list_at(12)->empty());
  EXPECT_FALSE(fields[1].list_at(13).has_value());
}

TEST(InvertedComponent, NoFieldsIsZeroBytes) {
  // A component with no fields is written as zero bytes rather than as a zero count, and zero
  // bytes decode to no fields.
  EXPECT_TRUE(InvertedComponentWriter().finish().empty());
  EXPECT_TRUE(decode_inverted_component({}).value().empty());
}

TEST(InvertedComponent, DecoderChecks) {
  const auto dict = from_hex("0300000000000000 0000000000000000 07 00 00 00 62 61 11 02"
                             "0200000000000000 1700000000000000 873482ca");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message_part;
  };
  // Builds a one-field component for field 1 around the given dictionary and postings, with their
  // sizes as four little-endian bytes. The raw tail follows and holds the norms flag and any
  // norms.
  auto entry = [&](std::vector<uint8_t> d, std::vector<uint8_t> postings,
                   std::vector<uint8_t> tail) {
    std::vector<uint8_t> out = from_hex("0100 0100");
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(d.size() >> (8 * k)));
    out.insert(out.end(), d.begin(), d.end());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(postings.size() >> (8 * k)));
    out.insert(out.end(), postings.begin(), postings.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::vector<uint8_t> postings(12, 0);
  // Each case fails a different check. A count of 65535 entries with only two bytes after it
  // cannot fit. A dictionary holding two terms is refused beside a single postings byte. A norms
  // run of three bytes cannot hold even the field id and count that a run starts with.
  const Case cases[] = {
      {"count beyond bytes", from_hex("ffff 0100"), "cannot fit"},
      {"bad dictionary", entry(from_hex("01"), postings, from_hex("00")), "invalid FST data"},
      {"more keys than postings bytes", entry(dict, from_hex("00"), from_hex("00")),
       "counts 2 terms"},
      {"norms truncated", entry(dict, postings, from_hex("01 03000000 010203")),
       "field norms truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_inverted_component(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
  }
}

TEST(InvertedComponent, WriterRefusesTheSixtyFiveThousandSixHundredThirtySixthField) {
  InvertedComponentWriter writer;
  const std::vector<uint8_t> empty;
  // Fills the writer to kMaxFieldEntries with empty entries, so the next entry is refused as an
  // invalid value.
  for (uint32_t f = 0; f < kMaxFieldEntries; ++f) {
    writer.add_field(FieldId(static_cast<uint16_t>(f)), empty, empty, std::nullopt).value();
  }
  auto r = writer.add_field(FieldId(65535), empty, empty, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidValue);
}

}  // namespace
}  // namespace kest::inverted
