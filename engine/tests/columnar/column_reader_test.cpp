/*
 * Tests ColumnReader against columns from the test writer and against hand-built bytes (Crafted).
 * Those bytes put layouts the writer never emits, out-of-range ordinals, damaged dictionaries and
 * bad headers in front of the reader. Each test opens bytes either whole with open(), which
 * validates and fails with IndexCorrupted, or for lookups with open_checked() and a RangeCheck. In
 * the lookup case, damage surfaces through check_doc() and accessors read it as no value. Damaged
 * copies start from a clean column: a field is located through reader offsets such as
 * values_offset() or ordinals(), then one byte or one little-endian u32 there is overwritten.
 */
#include "columnar/column_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "column_test_util.h"
#include "support/test_support.h"

namespace kest::columnar {
namespace {

using testing::boolean;
using testing::f64;
using testing::i64;
using testing::kw;
using testing::write_column;

// Column bytes built field by field, for layouts the writer never makes.
struct Crafted {
  // The constructor writes the seven-byte header (u16 field, u8 type code, u32 document count),
  // and each chained call appends one little-endian field after it.
  ByteWriter w;
  Crafted(uint16_t field, ColumnType type, uint32_t doc_count) {
    w.u16_le(field);
    w.u8(column_type_code(type));
    w.u32_le(doc_count);
  }
  // The comma operator performs the write and then yields *this, which lets calls chain.
  Crafted& u8(uint8_t v) { return w.u8(v), *this; }
  Crafted& u16(uint16_t v) { return w.u16_le(v), *this; }
  Crafted& u32(uint32_t v) { return w.u32_le(v), *this; }
  // A term is written as a u16 byte length followed by its bytes.
  Crafted& term(std::string_view t) {
    w.u16_le(static_cast<uint16_t>(t.size()));
    w.bytes(t);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return w.data(); }
};

// Used only where the open must fail. If the open succeeds anyway, the EXPECT fails and io(0) is
// returned, so the caller still has an error to read.
KestError open_error(const std::vector<uint8_t>& bytes) {
  Result<ColumnReader> r = ColumnReader::open(bytes);
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? KestError::io(0) : r.error();
}

TEST(ColumnReader, ShortOrEmptyColumnsOpenAsEmptyReaders) {
  // Six bytes are one short of the seven-byte header that Crafted writes. The reader opens them as
  // Empty, with field 0 and no documents, rather than failing.
  const std::vector<uint8_t> six = {5, 0, 9, 3, 0, 0};
  const ColumnReader a = ColumnReader::open(six).value();
  EXPECT_EQ(a.field(), FieldId(0));
  EXPECT_EQ(a.kind(), ColumnType::Empty);
  EXPECT_EQ(a.num_docs(), 0u);

  // A sparse column with no documents keeps its field and type.
  const std::vector<uint8_t> zero_docs = Crafted(5, ColumnType::SparseI64, 0).bytes();
  const ColumnReader b = ColumnReader::open(zero_docs).value();
  EXPECT_EQ(b.field(), FieldId(5));
  EXPECT_EQ(b.kind(), ColumnType::SparseI64);
  EXPECT_EQ(b.num_present(), 0u);
  EXPECT_EQ(b.i64_value_sparse(0), std::nullopt);
  EXPECT_EQ(b.numeric_value_encoded(0), std::nullopt);
  int calls = 0;
  b.for_each_present_numeric_where([](DocId) { return true; }, [&](DocId, double) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ColumnReader, DenseAbsentBitsWinOverValueBits) {
  // Readers honour absent bits although the writer never sets them.
  const std::vector<uint8_t> bytes = Crafted(1, ColumnType::Bool, 3).u8(0x02).u8(0x07).bytes();
  const ColumnReader r = ColumnReader::open(bytes).value();
  EXPECT_EQ(r.bool_value(0), 1);
  EXPECT_EQ(r.bool_value(1), 2);
  EXPECT_EQ(r.bool_value(2), 1);
  EXPECT_EQ(r.bool_value(3), 2);
  EXPECT_EQ(r.numeric_value_encoded(1), std::nullopt);
  std::vector<DocId> walked;
  // The walk skips document 1 as well, so absent bits govern walks, not only single reads.
  r.for_each_present_i64_where([](DocId) { return true; },
                               [&](DocId d, int64_t) { walked.push_back(d); });
  EXPECT_EQ(walked, (std::vector<DocId>{0, 2}));

  // Absent byte 0x01 marks document 0. Whatever its slot holds, document 0 must read as no value,
  // while document 1 reads 2.0.
  Crafted ints(1, ColumnType::I64, 2);
  ints.u8(0x01).u32(1);
  ints.w.f64_le(2.0);
  ints.w.f64_le(2.0);
  ints.w.u64_le(7);
  ints.w.u64_le(2);
  const std::vector<uint8_t> ib = ints.bytes();
  const ColumnReader ir = ColumnReader::open(ib).value();
  EXPECT_EQ(ir.numeric_value_encoded(0), std::nullopt);
  EXPECT_EQ(ir.numeric_value_encoded(1), 2.0);
}

TEST(ColumnReader, DenseEncodedAccessorsAnswerOnlyTheirTypes) {
  // A spread from 1 to 2^62 makes the writer choose plain I64, as the assert checks. Plain arrays
  // answer through word_i64 and not through the dense-encoded accessor.
  const std::vector<uint8_t> ints = write_column(FieldId(0), 2, {{0, i64(1)}, {1, i64(int64_t{1} << 62)}});
  const ColumnReader r = ColumnReader::open(ints).value();
  ASSERT_EQ(r.kind(), ColumnType::I64);
  EXPECT_EQ(r.i64_value_dense_encoded(0), std::nullopt);  // plain arrays go through the words
  EXPECT_EQ(r.word_i64(1), int64_t{1} << 62);

  // Plain F64 behaves the same way: its dense-encoded accessor gives none, while
  // numeric_value_encoded still reads the value.
  const std::vector<uint8_t> floats = write_column(FieldId(0), 2, {{0, f64(1)}, {1, f64(2)}});
  const ColumnReader f = ColumnReader::open(floats).value();
  ASSERT_EQ(f.kind(), ColumnType::F64);
  EXPECT_EQ(f.f64_value_dense_encoded(1), std::nullopt);
  EXPECT_EQ(f.numeric_value_encoded(1), 2.0);
}

TEST(ColumnReader, SparseConstantAnswersEveryPresentDocument) {
  // Three equal values among 600 documents give SparseConstantF64. The loop also runs two
  // documents past the end, which must read as none.
  const std::vector<uint8_t> bytes =
      write_column(FieldId(0), 600, {{1, f64(2.5)}, {300, f64(2.5)}, {599, f64(2.5)}});
  const ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::SparseConstantF64);
  for (DocId d = 0; d < 602; ++d) {
    const bool present = d == 1 || d == 300 || d == 599;
    ASSERT_EQ(r.f64_value_sparse(d), present ? std::optional<double>(2.5) : std::nullopt) << d;
  }
}

// An ordinal past the dictionary is damage: a column opened whole refuses
// it, and one opened for lookups refuses the document that holds it when
// check_doc makes that document readable. The accessors, which have no
// error path, read it as no keyword. kNoOrdinal, the no-keyword mark, is
// damage too in the types the writer writes, which give a document without
// a value no slot (the plain list, only ever read, keeps it: below).
TEST(ColumnReader, OrdinalsOutsideTheDictionaryAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ColumnType type;
    size_t slot;  // of the ordinal made bad
    DocId doc;    // that holds it
  };
  // Sparse columns give slots only to present documents, so document 2 holds slot 1. In the dense
  // column, document 1 is slot 1. In the multi column, document 0 takes slots 0 and 1 for its two
  // keywords, so document 2's keyword sits in slot 2.
  const Case cases[] = {
      {"sparse", write_column(FieldId(6), 4, {{0, kw("a")}, {2, kw("b")}}),
       ColumnType::SparseKeywordBlocked, 1, 2},
      {"dense", write_column(FieldId(6), 3, {{0, kw("a")}, {1, kw("b")}, {2, kw("a")}}),
       ColumnType::KeywordBlocked, 1, 1},
      {"multi", write_column(FieldId(6), 3, {{0, kw("a")}, {0, kw("b")}, {2, kw("b")}}),
       ColumnType::MultiKeyword, 2, 2},
  };
  // A range check that allows every read, so only the ordinal itself can fail.
  const RangeCheck readable = [](uint64_t, uint64_t) { return ok(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnReader good = ColumnReader::open(c.bytes).value();
    ASSERT_EQ(good.kind(), c.type);
    ASSERT_EQ(good.dict().term_count(), 2u);
    // Ordinals take four bytes each, so the slot's position is the ordinal array's offset into the
    // column plus 4 per slot.
    const size_t at = static_cast<size_t>(good.ordinals().bytes().data() - c.bytes.data()) +
                      4 * c.slot;
    // Three bad values: the no-keyword mark, 2 (equal to the term count, so the first ordinal past
    // the two-term dictionary), and the largest ordinal below the mark.
    for (const uint32_t bad : {kNoOrdinal, 2u, kNoOrdinal - 1}) {
      SCOPED_TRACE(bad);
      std::vector<uint8_t> bytes = c.bytes;
      store_le32(bytes.data() + at, bad);
      const Result<ColumnReader> whole = ColumnReader::open(bytes);
      // The lookup open must still succeed, and document 0, whose slots are intact, must still
      // check. Only the damaged document fails.
      const ColumnReader lookups = ColumnReader::open_checked(bytes, readable).value();
      ASSERT_TRUE(lookups.check_doc(0, readable).has_value());
      if (c.type != ColumnType::MultiKeyword) {
        // keyword_ordinal reads the bad slot as no keyword. It is not called on the multi column,
        // whose single-valued accessors raise InternalError.
        EXPECT_EQ(lookups.keyword_ordinal(c.doc), std::nullopt);
      }
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(whole.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_EQ(whole.error().message(), "column 6 holds an ordinal outside its keyword dictionary");
      const Result<void> doc = lookups.check_doc(c.doc, readable);
      ASSERT_FALSE(doc.has_value());
      // check_doc and check_ordinals must both fail, and check_doc must carry the same message as
      // the whole open.
      EXPECT_EQ(doc.error().message(), whole.error().message());
      EXPECT_FALSE(lookups.check_ordinals().has_value());
    }
  }
}

TEST(ColumnReader, SeeksFindTermsByBlockOffset) {
  testing::DocValues values;
  // The suffixes 1000 to 1129 all have four digits, so sorted order equals add order and ordinal o
  // is "term" followed by 1000 + o. The 130 terms fill blocks 0 to 63, 64 to 127 and 128 to 129.
  for (uint32_t d = 0; d < 130; ++d) values.push_back({d, kw("term" + std::to_string(1000 + d))});
  const std::vector<uint8_t> bytes = write_column(FieldId(0), 130, values);
  const ColumnReader r = ColumnReader::open(bytes).value();
  EXPECT_EQ(r.ordinal_to_string_seek(63), "term1063");   // block 0, 63 skips
  EXPECT_EQ(r.ordinal_to_string_seek(64), "term1064");   // block 1, no skip
  EXPECT_EQ(r.ordinal_to_string_seek(129), "term1129");  // block 2, 1 skip
  // An ordinal past the 130 terms and the no-keyword mark both read as none.
  EXPECT_EQ(r.ordinal_to_string(130), std::nullopt);
  EXPECT_EQ(r.ordinal_to_string(kNoOrdinal), std::nullopt);
}

// A column opened whole has its dictionary checked, since walks read terms
// through accessors without an error path; one opened for lookups reads a
// damaged term as none, and its check_doc() and the full decode report it.
TEST(ColumnReader, DamagedBlockedTermsFailTheWholeOpenAndTheFullDecode) {
  const std::vector<uint8_t> clean = write_column(FieldId(0), 2, {{0, kw("ab")}, {1, kw("cd")}});
  const size_t terms_at = ColumnReader::open(clean).value().values_offset() + 12;
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    const char* opening;  // the whole open's message
    const char* decoding;  // the full decode's
  };
  const Case cases[] = {
      {"not_utf8", terms_at + 6, 0xff,
       "keyword dictionary damaged: a term holds a byte that UTF-8 text never holds",
       "keyword dict bytes are valid UTF-8 by construction"},
      {"length_past_terms", terms_at + 4, 0x09, "keyword dictionary damaged: term 1 runs past",
       "keyword dictionary damaged: term 1 runs past"},
      {"block_offset_past_terms", terms_at + 8, 0x40, "keyword dictionary damaged: block offset",
       "keyword dictionary damaged: block offset"},
  };
  const RangeCheck any = [](uint64_t, uint64_t) -> Result<void> { return ok(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    // Each case overwrites one byte. The whole open must fail with a message that starts with the
    // case's opening text.
    bytes[c.at] = c.value;
    const Result<ColumnReader> whole = ColumnReader::open(bytes);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(whole.error().message().rfind(c.opening, 0), 0u) << whole.error().message();

    // The lookup reader still opens. It reads term 0 unless the block offset was the damaged byte,
    // and reads term 1 as none in all three cases. It reports the damage through check_doc(1) and
    // through the full decode, whose UTF-8 message differs from the open's.
    ColumnReader r = ColumnReader::open_checked(bytes, any).value();
    EXPECT_EQ(r.ordinal_to_string(0), c.at == terms_at + 8 ? std::nullopt
                                                            : std::optional<std::string_view>("ab"));
    EXPECT_EQ(r.ordinal_to_string(1), std::nullopt);
    const Result<void> doc = r.check_doc(1, any);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().kind(), ErrorKind::IndexCorrupted);
    const Result<std::span<const std::string_view>> terms = r.dict().terms();
    ASSERT_FALSE(terms.has_value());
    EXPECT_EQ(terms.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(terms.error().message().rfind(c.decoding, 0), 0u) << terms.error().message();
  }
}

TEST(ColumnReader, PlainKeywordListIsDecodedWhenOpened) {
  // A plain keyword list: an absent byte of zero, a term count of 2, the two terms, then one
  // ordinal per document, with the no-keyword mark for document 1.
  const std::vector<uint8_t> bytes = Crafted(1, ColumnType::Keyword, 3)
                                         .u8(0x00)
                                         .u32(2)
                                         .term("x")
                                         .term("yz")
                                         .u32(1)
                                         .u32(kNoOrdinal)
                                         .u32(0)
                                         .bytes();
  ColumnReader r = ColumnReader::open(bytes).value();
  EXPECT_EQ(r.dict().form(), KeywordDict::Form::Plain);
  EXPECT_EQ(r.keyword_ordinal(0), 1u);
  EXPECT_EQ(r.keyword_ordinal(1), std::nullopt);
  EXPECT_EQ(r.keyword_ordinal(2), 0u);
  EXPECT_EQ(r.ordinal_to_string(1), "yz");
  EXPECT_EQ(r.ordinal_to_string(2), std::nullopt);
  EXPECT_EQ(r.dict().terms().value().size(), 2u);
  // The plain form has no blocks, so a seek raises InternalError with the unreachable-code
  // message; reaching ADD_FAILURE means it returned instead.
  try {
    (void)r.ordinal_to_string_seek(0);
    ADD_FAILURE() << "seek on a plain list must not return";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: ordinal_to_string_seek is only "
                 "reached from the Blocked arm");
  }

  // A single term that fails UTF-8 validation makes the open itself fail, and the message names
  // the column's field.
  const std::vector<uint8_t> bad = Crafted(4, ColumnType::Keyword, 1)
                                       .u8(0x00)
                                       .u32(1)
                                       .term("\xc3\x28")
                                       .u32(0)
                                       .bytes();
  EXPECT_EQ(open_error(bad).message(),
            "keyword dictionary of column 4 holds a term that is not valid UTF-8");
}

TEST(ColumnReader, SingleValuedAccessorsRefuseMultiValuedColumns) {
  // Two values for document 0 make the column MultiI64.
  const std::vector<uint8_t> bytes = write_column(FieldId(0), 1, {{0, i64(1)}, {0, i64(2)}});
  const ColumnReader r = ColumnReader::open(bytes).value();
  ASSERT_EQ(r.kind(), ColumnType::MultiI64);
  // Each single-valued accessor and walk tried here raises InternalError instead of returning a
  // value.
  try {
    (void)r.i64_value_non_plain(0);
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "multi-valued column read through a single-valued accessor");
  }
  EXPECT_THROW((void)r.bool_value(0), InternalError);
  EXPECT_THROW((void)r.keyword_ordinal_sparse(0), InternalError);
  EXPECT_THROW(r.for_each_present_numeric_where([](DocId) { return true; }, [](DocId, double) {}),
               InternalError);
}

TEST(ColumnReader, WalksAndAccessorsReadEveryPackedWidth) {
  std::mt19937_64 rng(11);
  // Widths from 1 to 63, crowded toward the top, each tried dense and sparse.
  for (const uint8_t width : std::initializer_list<uint8_t>{1, 7, 20, 56, 57, 58, 60, 63}) {
    for (const bool sparse : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int{width} << (sparse ? " sparse" : " dense"));
      const uint64_t mask = (uint64_t{1} << width) - 1;
      // The base is negative, drawn from 62 bits, so adding a field below 2^63 keeps the sum
      // within int64.
      const int64_t base = -static_cast<int64_t>(rng() >> 2);
      testing::DocValues values;
      std::vector<std::pair<DocId, int64_t>> want;
      for (DocId d = 0; d < 300; ++d) {
        // Sparse columns drop every third document, so the walk must skip them.
        if (sparse && d % 3 == 2) continue;
        // The first value takes field 0 and the second takes the full mask, so the spread is
        // exactly mask and must need exactly width bits. Later values are random within that
        // spread.
        const uint64_t field = values.size() == 1 ? mask : values.empty() ? 0 : rng() & mask;
        const int64_t v = static_cast<int64_t>(static_cast<uint64_t>(base) + field);
        values.push_back({d, i64(v)});
        want.push_back({d, v});
      }
      const std::vector<uint8_t> bytes = write_column(FieldId(0), 300, values);
      const ColumnReader r = ColumnReader::open(bytes).value();
      ASSERT_EQ(r.kind(), sparse ? ColumnType::SparseBitpackedI64 : ColumnType::BitpackedI64);
      ASSERT_EQ(r.bitpacked_header().width, width);
      std::vector<std::pair<DocId, int64_t>> walked;
      r.for_each_present_i64_where([](DocId) { return true; },
                                   [&](DocId d, int64_t v) { walked.push_back({d, v}); });
      EXPECT_EQ(walked, want);
      // Single reads must agree value by value with what the walk produced.
      for (const auto& [d, v] : want) ASSERT_EQ(r.i64_value_non_plain(d), v) << d;
    }
  }
}

TEST(ColumnReader, OpeningRefusesWhatTheWriterNeverWrites) {
  const std::vector<uint8_t> packed = write_column(FieldId(3), 2, {{0, i64(3)}, {1, i64(4)}});
  // Width cases overwrite the byte 8 past the packed column's values offset; offset cases
  // overwrite a u32 in the multi column's offsets.
  const size_t width_at = ColumnReader::open(packed).value().values_offset() + 8;
  const std::vector<uint8_t> multi = write_column(FieldId(3), 2, {{0, i64(1)}, {0, i64(2)}, {1, i64(3)}});
  const ColumnReader mr = ColumnReader::open(multi).value();
  // V, then offsets 0, 2, 3 right before the 20-byte numeric header.
  const size_t offsets_at = mr.values_offset() - 20 - 12;

  struct Case {
    const char* name;
    const std::vector<uint8_t>* clean;
    size_t at;
    uint32_t value;
    bool whole_u32;
    const char* message;
  };
  // Widths 0, 64 and 255 fall outside 1 to 63. Offsets must start at 0, never fall, and end at the
  // value count, which is 3 here. Each message is matched as a prefix.
  const Case cases[] = {
      {"width_zero", &packed, width_at, 0, false, "column 3 has bit width 0; a packed run holds 1 to 63"},
      {"width_64", &packed, width_at, 64, false, "column 3 has bit width 64"},
      {"width_255", &packed, width_at, 255, false, "column 3 has bit width 255"},
      {"offsets_not_from_zero", &multi, offsets_at, 1, true, "column 3 has value offsets that do not start at 0"},
      {"offsets_falling", &multi, offsets_at + 4, 4, true, "column 3 has falling value offsets at rank 2"},
      {"offsets_short_of_count", &multi, offsets_at + 8, 2, true, "column 3 has value offsets ending at 2 for 3 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = *c.clean;
    if (c.whole_u32) {
      store_le32(bytes.data() + c.at, c.value);
    } else {
      bytes[c.at] = static_cast<uint8_t>(c.value);
    }
    const KestError e = open_error(bytes);
    EXPECT_EQ(e.kind(), ErrorKind::IndexCorrupted);
    // rfind(message, 0) == 0 holds exactly when the error text starts with the expected message.
    EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace kest::columnar
