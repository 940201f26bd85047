/*
 * Tests the single-column writer by encoding one field's values and comparing the result with
 * expected bytes, then reopening those bytes with ColumnReader to confirm the chosen column type,
 * the field and the values read back. Expected bytes are written as spaced hex text with '|'
 * between parts, which golden() strips before from_hex parses it. The other tests cover when
 * bit-packing is chosen, when a column becomes multi-valued, sorting of long per-document runs,
 * keyword dictionary layout and byte ordering, ColumnarWriter's field ordering, the keyword length
 * limit, and InternalError on misuse.
 */
#include "columnar/column_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "column_test_util.h"
#include "columnar/column_reader.h"
#include "columnar/columnar_writer.h"
#include "support/test_support.h"

namespace kest::columnar {
namespace {

using kest::testing::from_hex;
using testing::boolean;
using testing::f64;
using testing::i64;
using testing::kw;
using testing::write_column;

// Repeats hex_byte n times, each followed by a space, so the pieces can be joined without adding
// separators; rep("00", 3) gives "00 00 00 ", and n <= 0 gives an empty string.
std::string rep(const char* hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(hex_byte) + " ";
  return s;
}
// A presence set of one block whose single bitmap byte 0 is `bits`.
std::string one_byte_presence(const char* count, const char* bits, const char* prefix_after) {
  // Lays out count plus three zero bytes, four zero bytes, a 32-byte bitmap whose first byte is
  // bits and whose other 31 bytes are zero, then one zero byte followed by 31 copies of
  // prefix_after.
  return std::string(count) + " 00 00 00 | 00 00 00 00 |" + bits + " " + rep("00", 31) + "| 00 " +
         rep(prefix_after, 31);
}
// The '|' marks are only visual separators, so removing them leaves the spaced hex that from_hex
// receives.
std::vector<uint8_t> golden(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '|') hex += c;
  }
  return from_hex(hex);
}

// One parameterized case: values pairs each document id with its value, type is the kind the
// reader must report, and field and doc_count are passed straight to write_column.
struct GoldenCase {
  const char* name;
  uint16_t field;
  uint32_t doc_count;
  testing::DocValues values;
  ColumnType type;
  std::string bytes;  // hex, '|' separates parts
};

const std::string kF5 = "00 00 00 00 00 00 14 40";  // 5.0
const std::string kF0 = "00 00 00 00 00 00 00 00";  // 0.0

// The two constant_f64 cases give 0.0 and -0.0 in opposite orders. The two compare equal under ==
// but differ in their bytes, so the expected bytes show that the first value seen is the one
// written.
std::vector<GoldenCase> golden_cases() {
  return {
      {"constant_i64", 3, 4, {{0, i64(5)}, {1, i64(5)}, {2, i64(5)}, {3, i64(5)}},
       ColumnType::ConstantI64,
       "03 00 | 05 | 04 00 00 00 | 00 | 00 00 00 00 |" + kF5 + "|" + kF5 +
           "| 05 00 00 00 00 00 00 00"},
      {"sparse_constant_i64", 3, 4, {{0, i64(5)}, {2, i64(5)}}, ColumnType::SparseConstantI64,
       "03 00 | 0d | 04 00 00 00 |" + one_byte_presence("02", "05", "02") + "| 02 00 00 00 |" +
           kF5 + "|" + kF5 + "| 05 00 00 00 00 00 00 00"},
      {"bitpacked_width_1", 0, 2, {{0, i64(3)}, {1, i64(4)}}, ColumnType::BitpackedI64,
       "00 00 | 07 | 02 00 00 00 | 00 | 00 00 00 00 | 00 00 00 00 00 00 08 40 |"
       " 00 00 00 00 00 00 10 40 | 03 00 00 00 00 00 00 00 | 01 | 02"},
      {"plain_i64_width_63", 0, 2, {{0, i64(0)}, {1, i64(int64_t{1} << 62)}}, ColumnType::I64,
       "00 00 | 02 | 02 00 00 00 | 00 | 00 00 00 00 |" + kF0 +
           "| 00 00 00 00 00 00 d0 43 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 40"},
      {"constant_f64_keeps_first_zero", 0, 2, {{0, f64(0.0)}, {1, f64(-0.0)}},
       ColumnType::ConstantF64, "00 00 | 06 | 02 00 00 00 | 00 | 00 00 00 00 |" + kF0 + "|" + kF0 +
                                    "|" + kF0},
      {"constant_f64_keeps_first_negative_zero", 0, 2, {{0, f64(-0.0)}, {1, f64(0.0)}},
       ColumnType::ConstantF64,
       "00 00 | 06 | 02 00 00 00 | 00 | 00 00 00 00 | 00 00 00 00 00 00 00 80 |"
       " 00 00 00 00 00 00 00 80 | 00 00 00 00 00 00 00 80"},
      {"multi_keyword_sorted_and_deduplicated", 2, 1, {{0, kw("b")}, {0, kw("a")}, {0, kw("b")}},
       ColumnType::MultiKeyword,
       "02 00 | 8b | 01 00 00 00 |" + one_byte_presence("01", "01", "01") +
           "| 02 00 00 00 | 00 00 00 00 02 00 00 00 | 02 00 00 00 | 06 00 00 00 00 00 00 00 |"
           " 01 00 61 01 00 62 | 00 00 00 00 00 00 00 00 | 00 00 00 00 01 00 00 00"},
      {"multi_i64_sorted_keeping_repeats", 2, 1, {{0, i64(3)}, {0, i64(1)}, {0, i64(3)}},
       ColumnType::MultiI64,
       "02 00 | 89 | 01 00 00 00 |" + one_byte_presence("01", "01", "01") +
           "| 03 00 00 00 | 00 00 00 00 03 00 00 00 | 00 00 00 00 |"
           " 00 00 00 00 00 00 f0 3f | 00 00 00 00 00 00 08 40 |"
           " 01 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"},
      {"dense_bool", 1, 3, {{0, boolean(true)}, {1, boolean(false)}, {2, boolean(true)}},
       ColumnType::Bool, "01 00 | 04 | 03 00 00 00 | 00 | 05"},
      {"sparse_bool", 1, 3, {{1, boolean(true)}}, ColumnType::SparseBool,
       "01 00 | 0c | 03 00 00 00 |" + one_byte_presence("01", "02", "01") + "| 01"},
      {"dense_keyword_byte_order", 1, 2, {{0, kw("b")}, {1, kw("a")}}, ColumnType::KeywordBlocked,
       "01 00 | 08 | 02 00 00 00 | 00 | 02 00 00 00 | 06 00 00 00 00 00 00 00 |"
       " 01 00 61 01 00 62 | 00 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00"},
      {"sparse_constant_f64", 4, 2, {{1, f64(1.5)}}, ColumnType::SparseConstantF64,
       "04 00 | 0e | 02 00 00 00 |" + one_byte_presence("01", "02", "01") +
           "| 01 00 00 00 | 00 00 00 00 00 00 f8 3f | 00 00 00 00 00 00 f8 3f |"
           " 00 00 00 00 00 00 f8 3f"},
      {"no_values_is_empty", 9, 5, {}, ColumnType::Empty, "09 00 | 00 | 00 00 00 00"},
  };
}

// The fixture holds no state; it exists only so TEST_P can receive each GoldenCase through
// GetParam().
class ColumnGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ColumnGolden, WritesGoldenBytesAndReadsThemBack) {
  const GoldenCase& c = GetParam();
  // Both sides go through to_hex so that a mismatch prints readable hex instead of two byte
  // vectors.
  const std::vector<uint8_t> bytes = write_column(FieldId(c.field), c.doc_count, c.values);
  EXPECT_EQ(kest::testing::to_hex(bytes), kest::testing::to_hex(golden(c.bytes)));

  // Reopening checks that the bytes parse. It also checks that the recorded kind and field match
  // the case, and prints the reader's error text only when opening fails.
  Result<ColumnReader> r = ColumnReader::open(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->kind(), c.type) << column_type_name(r->kind());
  EXPECT_EQ(r->field(), FieldId(c.field));
}

// Each instance is named after its case, so the names must stay unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Golden, ColumnGolden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnWriter, ChoosesBitpackingByTheSizeRule) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    ColumnType type;
    int width;  // -1 when not bit-packed
  };
  // For width_1, the values {3, 4} relative to base 3 become 0 and 1, which fit in one bit. For
  // negative_base, {-10, -3, -7} relative to -10 become 0, 7 and 3, and 7 needs 3 bits.
  const Case cases[] = {
      // width 63: ceil(126 / 8) + 9 = 25, not below 16.
      {"width_63_plain", {0, int64_t{1} << 62}, ColumnType::I64, -1},
      // The full i64 range needs 64 bits.
      {"width_64_plain",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
       ColumnType::I64,
       -1},
      {"width_1", {3, 4}, ColumnType::BitpackedI64, 1},
      // Negative values pack relative to the smallest.
      {"negative_base", {-10, -3, -7}, ColumnType::BitpackedI64, 3},
      // Width 57: 11 values take 79 + 9 bytes, not below 88; 12 take 86 + 9 < 96.
      {"width_57_eleven_plain", {0, int64_t{1} << 56, 1, 1, 1, 1, 1, 1, 1, 1, 1}, ColumnType::I64,
       -1},
      {"width_57_twelve_packed",
       {0, int64_t{1} << 56, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       ColumnType::BitpackedI64,
       57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DocValues values;
    // Each value goes to its own document i, so every column here is dense and doc_count equals
    // the number of values.
    for (size_t i = 0; i < c.values.size(); ++i) values.push_back({DocId(i), i64(c.values[i])});
    const std::vector<uint8_t> bytes =
        write_column(FieldId(0), static_cast<uint32_t>(c.values.size()), values);
    ColumnReader r = ColumnReader::open(bytes).value();
    EXPECT_EQ(r.kind(), c.type) << column_type_name(r.kind());
    // Only the packed cases carry a width to compare against the reader's header.
    if (c.width >= 0) {
      EXPECT_EQ(r.bitpacked_header().width, c.width);
    }
    // Every document is read back, so even the int64 extremes of width_64_plain must survive the
    // round trip.
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(testing::read_doc(r, DocId(i)), std::vector<ColumnValue>{i64(c.values[i])});
    }
  }
}

TEST(ColumnWriter, ThousandBytesPackAtWidthEight) {
  testing::DocValues values;
  // Document 0 stores 0, which sets the base at 0, and no value exceeds 255, so 8 bits suffice;
  // 1000 values at 8 bits each take exactly 1000 bytes.
  for (uint32_t d = 0; d < 1000; ++d) values.push_back({d, i64(d == 999 ? 255 : (d * 7) % 256)});
  const std::vector<uint8_t> bytes = write_column(FieldId(0), 1000, values);
  ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::BitpackedI64);
  const BitpackedHeader h = r.bitpacked_header();
  EXPECT_EQ(h.base, 0u);
  EXPECT_EQ(h.width, 8);
  EXPECT_EQ(bytes.size() - h.packed_start, 1000u);  // exactly the packed bytes, no padding
}

TEST(ColumnWriter, OneMultiValuedDocumentMakesTheColumnMultiValued) {
  // Document 2 holds two values, which is enough to make the whole column MultiI64. Documents 0, 2
  // and 4 are present (3 present, 4 values), documents 1 and 3 count as missing, and doc 2's {9,
  // 8} read back sorted as {8, 9}.
  const std::vector<uint8_t> bytes =
      write_column(FieldId(0), 5, {{0, i64(7)}, {2, i64(9)}, {2, i64(8)}, {4, i64(1)}});
  ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::MultiI64);
  EXPECT_EQ(r.num_present(), 3u);
  EXPECT_EQ(r.num_values(), 4u);
  EXPECT_TRUE(r.doc_slots(1).empty());
  EXPECT_TRUE(r.doc_slots(3).empty());
  EXPECT_EQ(testing::read_doc(r, 2), (std::vector<ColumnValue>{i64(8), i64(9)}));
  EXPECT_EQ(r.stats()->missing, 2u);
  EXPECT_EQ(r.stats()->min, 1.0);
  EXPECT_EQ(r.stats()->max, 9.0);
}

TEST(ColumnWriter, LongRunsSortStablyBeyondTheInsertionSortLimit) {
  // 41 values in one document exercise the merge path; keyword duplicates
  // collapse to one per document.
  testing::DocValues ints;
  testing::DocValues words;
  std::vector<int64_t> expected;
  for (int i = 0; i < 41; ++i) {
    // v runs over -11..11, and because i goes up to 40, past 23, i and i + 23 give equal values;
    // the integer column must keep all 41 entries, including these repeats.
    const int64_t v = (i * 17) % 23 - 11;
    ints.push_back({0, i64(v)});
    // In C++, v % 5 keeps the sign of v, so it ranges from -4 to 4 and the letters run from 'a' +
    // 1 to 'a' + 9, that is 'b' to 'j'.
    words.push_back({0, kw(std::string(1, static_cast<char>('a' + v % 5 + 5)))});
    expected.push_back(v);
  }
  // Equal integers cannot be told apart, so the fully sorted list of all 41 values is the exact
  // expected order.
  std::sort(expected.begin(), expected.end());
  const std::vector<uint8_t> ibytes = write_column(FieldId(0), 1, ints);
  ColumnReader ri = ColumnReader::open(ibytes).value();
  std::vector<ColumnValue> want;
  for (int64_t v : expected) want.push_back(i64(v));
  EXPECT_EQ(testing::read_doc(ri, 0), want);

  const std::vector<uint8_t> wbytes = write_column(FieldId(0), 1, words);
  ColumnReader rw = ColumnReader::open(wbytes).value();
  std::vector<ColumnValue> got = testing::read_doc(rw, 0);
  ASSERT_EQ(got.size(), 9u);  // letters 'b' to 'j' occur once each
  // A strictly increasing sequence shows the keywords are both sorted and deduplicated.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].keyword_text(), got[i].keyword_text());
}

TEST(ColumnWriter, KeywordDictionaryHasAnOffsetPerSixtyFourTerms) {
  testing::DocValues values;
  for (uint32_t d = 0; d < 130; ++d) {
    char name[8];
    // "%03u" zero-pads each name to four bytes, from "t129" down to "t000", which fits in name[8]
    // with its terminator.
    std::snprintf(name, sizeof name, "t%03u", 129 - d);
    values.push_back({d, kw(name)});
  }
  values.push_back({130, kw("B")});
  values.push_back({131, kw("a")});
  const std::vector<uint8_t> bytes = write_column(FieldId(0), 132, values);
  ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::KeywordBlocked);
  ASSERT_EQ(r.dict().term_count(), 132u);
  // term count, terms length, 132 x (2 + 4) bytes of terms except "B" and
  // "a" (2 + 1 each), then ceil(132 / 64) = 3 offsets before the ordinals.
  const size_t terms_len = 130 * 6 + 2 * 3;
  EXPECT_EQ(bytes.size(), r.values_offset() + 12 + terms_len + 3 * 8 + 132 * 4);
  // "B" (0x42) sorts before "a" (0x61), and both before "t...".
  EXPECT_EQ(*r.keyword_ordinal(130), 0u);
  EXPECT_EQ(*r.keyword_ordinal(131), 1u);
  // Document 0 holds "t129", the largest of the 132 terms, so it takes the last ordinal, 131.
  EXPECT_EQ(*r.keyword_ordinal(0), 131u);  // "t129"
  // "B" and "a" take ordinals 0 and 1, so "t000" is ordinal 2 and ordinal 66 is "t064".
  EXPECT_EQ(*r.ordinal_to_string(66), "t064");
}

TEST(ColumnWriter, KeywordsDifferingInAnyOneByteTakeTheirByteOrder) {
  // Keywords of 1 to 40 bytes, each beside every keyword of its length that
  // differs from it in one byte (long ones share their first 16 bytes), and
  // one that extends another with a zero byte.
  std::vector<std::string> texts;
  for (size_t length = 1; length <= 40; ++length) {
    texts.emplace_back(length, 'b');
    for (size_t i = 0; i < length; ++i) {
      texts.push_back(std::string(length, 'b'));
      // Odd positions get 'a', which sorts below 'b'. Even positions get byte 0xc3, which sorts
      // above 'b' when bytes are compared as unsigned.
      texts.back()[i] = static_cast<char>(i % 2 ? 'a' : '\xc3');
    }
  }
  // The explicit length keeps the trailing zero byte, so this text differs from "bb" and sorts
  // directly after it.
  texts.push_back(std::string("bb\0", 3));
  testing::DocValues values;
  for (uint32_t d = 0; d < texts.size(); ++d) values.push_back({d, kw(texts[d])});
  const auto doc_count = static_cast<uint32_t>(texts.size());
  const std::vector<uint8_t> bytes = write_column(FieldId(0), doc_count, values);
  ColumnReader r = ColumnReader::open(bytes).value();
  std::vector<std::string> sorted = texts;
  // std::string compares through char_traits<char>, which orders bytes as unsigned char, so this
  // sort matches byte order, including 0xc3.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  ASSERT_EQ(r.dict().term_count(), sorted.size());
  for (uint32_t d = 0; d < doc_count; ++d) {
    SCOPED_TRACE(d);
    // The position of the text in the sorted list of distinct texts is the ordinal the dictionary
    // must assign to it.
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), texts[d]) - sorted.begin();
    EXPECT_EQ(*r.keyword_ordinal(d), static_cast<uint32_t>(at));
  }
}

TEST(ColumnarWriter, WritesColumnsInFieldOrderAndNothingAsTwoZeroBytes) {
  // A writer with no columns finishes to just two zero bytes, whatever the document count.
  EXPECT_EQ(ColumnarWriter().finish(10), (std::vector<uint8_t>{0, 0}));

  ColumnarWriter w;
  // Field 7 is added before field 2, but the expected bytes put field 2's column first.
  w.add_for_doc(FieldId(7), 0, i64(1));
  w.add_for_doc(FieldId(2), 0, boolean(true));
  w.add_for_doc(FieldId(7), 1, i64(1));
  w.add_for_doc(FieldId(2), 1, boolean(false));
  const std::vector<uint8_t> bytes = std::move(w).finish(2);
  const std::vector<uint8_t> want = golden(
      "02 00 | 02 00 04 02 00 00 00 00 01 | 07 00 05 02 00 00 00 00 00 00 00 00 |" + std::string(
          "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 f0 3f 01 00 00 00 00 00 00 00"));
  EXPECT_EQ(kest::testing::to_hex(bytes), kest::testing::to_hex(want));
}

TEST(ColumnValue, KeywordRefusesTextsBeyondTheDictionaryLimit) {
  // 65535 bytes is the largest keyword accepted; one more byte is refused with InvalidValue and
  // this exact message.
  EXPECT_TRUE(ColumnValue::keyword(std::string(65535, 'x')).has_value());
  const Result<ColumnValue> too_long = ColumnValue::keyword(std::string(65536, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::InvalidValue);
  EXPECT_EQ(too_long.error().message(),
            "keyword value is 65536 bytes, exceeds the maximum of 65535 bytes");
}

TEST(ColumnWriter, LongestKeywordRoundTrips) {
  const std::string text(65535, 'q');
  // A single value in document 1 of 2 makes the column sparse, so it is read back with
  // keyword_value_sparse.
  const std::vector<uint8_t> bytes = write_column(FieldId(0), 2, {{1, kw(text)}});
  ColumnReader r = ColumnReader::open(bytes).value();
  EXPECT_EQ(r.kind(), ColumnType::SparseKeywordBlocked);
  EXPECT_EQ(r.keyword_value_sparse(1), text);
}

TEST(ColumnWriter, MixingValueKindsIsABrokenInvariant) {
  ColumnWriter w(FieldId(0));
  w.add_at(1, i64(1));
  // Once the column holds an i64, adding an f64 throws.
  EXPECT_THROW(w.add_at(2, f64(1.0)), InternalError);
  // A document id lower than the last one added also throws.
  EXPECT_THROW(w.add_at(0, i64(1)), InternalError) << "documents must not go backwards";
  ColumnWriter beyond(FieldId(0));
  beyond.add_at(3, i64(1));
  ByteWriter out;
  // A value at document 3 lies outside a finish count of 3, which allows only ids 0 to 2, so
  // finish throws.
  EXPECT_THROW(std::move(beyond).finish(3, out), InternalError);
}

}  // namespace
}  // namespace kest::columnar
