// Damaged columns: every truncation, flipped bytes and huge counts, for a
// small column of every type. Opening must report IndexCorrupted or give a
// reader whose every accessor stays inside the bytes (run under ASan).

#include <gtest/gtest.h>

#include "column_test_util.h"
#include "columnar/columnar_reader.h"

namespace kest::columnar {
namespace {

using testing::boolean;
using testing::f64;
using testing::i64;
using testing::kw;

// A test parameter: the name becomes each test's suffix and the bytes hold one encoded column.
struct SmallColumn {
  const char* name;
  std::vector<uint8_t> bytes;
};

// One small column per type and layout, plus a hand-built column of type 1. Dense columns span n =
// 260 documents; sparse ones hold every fifth document, 52 in all; multi-valued ones skip
// documents with d % 4 == 1 and give the rest d % 3 + 1 values, from 1 to 3.
std::vector<SmallColumn> small_columns() {
  const uint32_t n = 260;  // two presence blocks
  testing::DocValues dense_i64, narrow, sparse_i64, sparse_narrow, multi_i64, dense_f64,
      sparse_f64, multi_f64, bools, sparse_bools, multi_bools, words, sparse_words, multi_words;
  for (DocId d = 0; d < n; ++d) {
    // Alternating INT64_MIN and INT64_MAX spans the whole i64 range, so no narrow encoding fits.
    dense_i64.push_back({d, i64(d % 2 ? INT64_MIN : INT64_MAX)});
    // Values 0 to 60 fit a small bit width.
    narrow.push_back({d, i64(d % 61)});
    dense_f64.push_back({d, f64(d * 0.5)});
    bools.push_back({d, boolean(d % 3 == 0)});
    words.push_back({d, kw("w" + std::to_string(d % 70))});
    if (d % 5 == 0) {
      sparse_i64.push_back({d, i64(d % 2 ? INT64_MIN : INT64_MAX)});
      sparse_narrow.push_back({d, i64(d)});
      sparse_f64.push_back({d, f64(-1.0 * d)});
      sparse_bools.push_back({d, boolean(d % 2 == 0)});
      sparse_words.push_back({d, kw(std::to_string(d % 7))});
    }
    if (d % 4 != 1) {
      for (DocId k = 0; k <= d % 3; ++k) {
        multi_i64.push_back({d, i64(d * k)});
        multi_f64.push_back({d, f64(d / (k + 1.0))});
        multi_bools.push_back({d, boolean(k == 1)});
        multi_words.push_back({d, kw("m" + std::to_string((d + k) % 9))});
      }
    }
  }
  // Every column is written as field 2 for n documents.
  const auto col = [&](const char* name, const testing::DocValues& v) {
    return SmallColumn{name, testing::write_column(FieldId(2), n, v)};
  };
  std::vector<SmallColumn> out = {
      col("i64", dense_i64),
      col("constant_i64", {{0, i64(5)}, {1, i64(5)}}),
      col("bitpacked", narrow),
      col("sparse_i64", sparse_i64),
      col("sparse_constant_i64", {{3, i64(5)}, {200, i64(5)}}),
      col("sparse_bitpacked", sparse_narrow),
      col("multi_i64", multi_i64),
      col("f64", dense_f64),
      col("constant_f64", {{0, f64(1)}, {1, f64(1)}}),
      col("sparse_f64", sparse_f64),
      col("sparse_constant_f64", {{7, f64(2)}}),
      col("multi_f64", multi_f64),
      col("bool", bools),
      col("sparse_bool", sparse_bools),
      col("multi_bool", multi_bools),
      col("keyword", words),
      col("sparse_keyword", sparse_words),
      col("multi_keyword", multi_words),
  };
  // constant_i64 and constant_f64 were written for 260 documents but hold two
  // values: make them dense by writing for two documents.
  out[1].bytes = testing::write_column(FieldId(2), 2, {{0, i64(5)}, {1, i64(5)}});
  out[8].bytes = testing::write_column(FieldId(2), 2, {{0, f64(1)}, {1, f64(1)}});
  // Laid out as field 2, type byte 1, document count 3 at offset 3, a zero byte, the value 2, then
  // the terms "x" and "yz" each after a 16-bit length, then one 32-bit ordinal per document.
  ByteWriter plain;  // type 1, which only a reader meets
  plain.u16_le(2);
  plain.u8(1);
  plain.u32_le(3);
  plain.u8(0);
  plain.u32_le(2);
  plain.u16_le(1);
  plain.bytes(std::string_view("x"));
  plain.u16_le(2);
  plain.bytes(std::string_view("yz"));
  // Documents 0 and 1 get ordinals 1 and 0; document 2 gets kNoOrdinal.
  for (uint32_t o : {1u, 0u, kNoOrdinal}) plain.u32_le(o);
  out.push_back({"plain_keyword", plain.take()});
  return out;
}

// Calls every accessor that applies to the reader's type, for every document
// and slot; under ASan any read outside the bytes fails the test.
uint64_t exercise(ColumnReader& r) {
  uint64_t sink = 0;
  const ColumnType t = r.kind();
  const uint32_t docs = r.num_docs();
  if (is_multi_valued(t)) {
    // Two ids past num_docs are probed too, so out-of-range documents must be answered without
    // reading outside the bytes.
    for (DocId d = 0; d < docs + 2; ++d) {
      const SlotRange s = r.doc_slots(d);
      for (uint32_t i = s.begin; i < s.end; ++i) {
        // Each array is read only when this reader has it.
        if (!r.fixed_values().empty()) sink += r.fixed_values()[i];
        if (r.bit_count() > 0) sink += r.value_bit(i);
        if (!r.ordinals().empty()) sink += r.ordinal_to_string(r.ordinal(i)).has_value();
      }
    }
  } else {
    for (DocId d = 0; d < docs + 2; ++d) {
      // On a single-valued reader each single-value accessor is called whatever the column's kind;
      // sink folds in every result so each read is used.
      sink += r.numeric_value_encoded(d).value_or(0) != 0;
      sink += r.bool_value(d);
      sink += r.keyword_ordinal(d).value_or(0);
      sink += r.keyword_value_sparse(d).has_value();
      sink += static_cast<uint64_t>(r.i64_value_non_plain(d).value_or(0));
      sink += r.f64_value_non_plain(d).has_value();
    }
    // Visits every present value, then only the even documents, through the callback forms.
    r.for_each_present_i64_where([](DocId) { return true; },
                                 [&](DocId d, int64_t v) { sink += d + static_cast<uint64_t>(v); });
    r.for_each_present_numeric_where([](DocId d) { return d % 2 == 0; },
                                     [&](DocId d, double) { sink += d; });
  }
  // Runs two ordinals past the dictionary, term_count and term_count + 1.
  for (uint32_t o = 0; o <= r.dict().term_count() + 1; ++o) {
    sink += r.ordinal_to_string(o).has_value();
  }
  (void)r.check_ordinals();
  const Result<std::span<const std::string_view>> terms = r.dict().terms();
  // A dictionary whose terms fail to load must report IndexCorrupted; one that loads must map
  // every ordinal below term_count to a string, dereferenced here.
  if (!terms.has_value()) {
    EXPECT_EQ(terms.error().kind(), ErrorKind::IndexCorrupted);
  } else {
    for (uint32_t o = 0; o < r.dict().term_count(); ++o) sink += r.ordinal_to_string(o)->size();
  }
  return sink;
}

// Runs each test below once per column from small_columns.
class ColumnDamage : public ::testing::TestWithParam<SmallColumn> {};

// Lets gtest print the column's name instead of its bytes.
void PrintTo(const SmallColumn& c, std::ostream* os) { *os << c.name; }

TEST_P(ColumnDamage, EveryTruncationIsCorruption) {
  const std::vector<uint8_t>& bytes = GetParam().bytes;
  // The undamaged column must open, so any failure below comes from the cut.
  ASSERT_TRUE(ColumnReader::open(bytes).has_value());
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const Result<ColumnReader> r = ColumnReader::open(std::span<const uint8_t>(bytes.data(), n));
    // Prefixes shorter than 7 bytes open as an Empty column; every longer proper prefix must fail
    // with IndexCorrupted.
    if (n < 7) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->kind(), ColumnType::Empty);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "a column ends at its last region";
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  }
}

TEST_P(ColumnDamage, FlippedBytesGiveCorruptionOrASafeReader) {
  const std::vector<uint8_t>& clean = GetParam().bytes;
  for (size_t i = 0; i < clean.size(); ++i) {
    // Each byte is damaged three ways: lowest bit, highest bit and all eight bits.
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::vector<uint8_t> bytes = clean;
      bytes[i] ^= mask;
      Result<ColumnReader> r = ColumnReader::open(bytes);
      if (!r.has_value()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted) << r.error().display();
        continue;
      }
      // A reader that opens need only get through exercise; its values may be wrong.
      exercise(*r);
    }
  }
}

TEST_P(ColumnDamage, HugeCountsAreRefusedBeforeAnyAllocation) {
  const std::vector<uint8_t>& clean = GetParam().bytes;
  const ColumnReader r = ColumnReader::open(clean).value();
  // 32-bit counts to overwrite: the document count at 3, offset 7 when the type has a presence
  // set, the value count after presence_set_size(num_docs) bytes for multi-valued types, and
  // values_offset for a Blocked or Plain keyword dictionary.
  std::vector<size_t> count_offsets = {3};  // the document count
  if (has_presence_set(r.kind())) count_offsets.push_back(7);
  if (is_multi_valued(r.kind())) {
    count_offsets.push_back(7 + presence_set_size(r.num_docs()));  // value count
  }
  if (r.dict().form() == KeywordDict::Form::Blocked) count_offsets.push_back(r.values_offset());
  if (r.dict().form() == KeywordDict::Form::Plain) count_offsets.push_back(r.values_offset());
  for (const size_t at : count_offsets) {
    // Each huge value goes over each count in turn, and none may open.
    for (const uint32_t huge : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x40000000u}) {
      SCOPED_TRACE(at);
      std::vector<uint8_t> bytes = clean;
      store_le32(bytes.data() + at, huge);
      const Result<ColumnReader> bad = ColumnReader::open(bytes);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().kind(), ErrorKind::IndexCorrupted);
    }
  }
  if (r.dict().form() == KeywordDict::Form::Blocked) {
    std::vector<uint8_t> bytes = clean;
    // A Blocked dictionary must also refuse a terms length of all ones.
    store_le64(bytes.data() + r.values_offset() + 4, ~uint64_t{0});  // terms length
    EXPECT_FALSE(ColumnReader::open(bytes).has_value());
  }
}

TEST_P(ColumnDamage, DirectoryOfADamagedComponentNeverReadsOutside) {
  const std::vector<uint8_t>& col = GetParam().bytes;
  ByteWriter w;
  // Two copies of the column after a leading u16 of 2, as a directory of two columns.
  w.u16_le(2);
  w.bytes(col);
  w.bytes(col);
  const std::vector<uint8_t> clean = w.take();
  // Byte positions are sampled densely at first, then every 1 + i / 64 bytes: steps of 1 below 64,
  // 2 from 64, and so on. For each i the full directory gets byte i flipped, while the i-byte
  // prefix is only cut, since i is then not below its size.
  for (size_t i = 0; i < clean.size(); i += 1 + i / 64) {
    for (size_t n : {clean.size(), i}) {
      std::vector<uint8_t> bytes(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(n));
      if (i < bytes.size()) bytes[i] ^= 0xA5;
      const Result<ColumnarReader> dir = ColumnarReader::open(bytes);
      if (!dir.has_value()) {
        EXPECT_EQ(dir.error().kind(), ErrorKind::IndexCorrupted);
        continue;
      }
      // Each listed column that opens is exercised; a column that fails to open is allowed.
      for (const ColumnEntry& e : dir->entries()) {
        Result<std::optional<ColumnReader>> c = dir->column(e.field);
        if (c.has_value() && c->has_value()) exercise(**c);
      }
    }
  }
}

// Names each instantiation after its column.
INSTANTIATE_TEST_SUITE_P(Types, ColumnDamage, ::testing::ValuesIn(small_columns()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kest::columnar
