// The column scans of the column-answered queries on hand-made columns: the
// rules a random model would rarely hit (multi-valued documents straddling a
// range, constant columns, real equality, keyword byte order) and a damaged
// dictionary reported rather than read as "no match".

#include "query/column_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "../columnar/column_test_util.h"

namespace kest::query::column_scan {
namespace {

using columnar::ColumnReader;
using columnar::ColumnType;
using columnar::testing::boolean;
using columnar::testing::DocValues;
using columnar::testing::f64;
using columnar::testing::i64;
using columnar::testing::kw;
using Docs = std::vector<DocId>;

struct Column {
  std::vector<uint8_t> bytes;
  ColumnReader reader;
};

Column make(uint32_t docs, const DocValues& values, ColumnType expected) {
  Column c{columnar::testing::write_column(FieldId(1), docs, values), {}};
  c.reader = ColumnReader::open(c.bytes).value();
  EXPECT_EQ(c.reader.kind(), expected);
  return c;
}

TEST(ColumnScan, MultiValuedDocumentsMatchOnceWhenAnyValueDoes) {
  // Document 0 holds 1 and 50 (the range lies between them), 1 holds 1, 15
  // and 50, 3 holds 15 twice.
  const Column reals = make(4,
                            {{0, f64(1)}, {0, f64(50)}, {1, f64(1)}, {1, f64(15)}, {1, f64(50)},
                             {3, f64(15)}, {3, f64(15)}},
                            ColumnType::MultiF64);
  EXPECT_EQ(f64_range_docs(reals.reader, {10.0, {}, 20.0, {}}), (Docs{1, 3}));
  EXPECT_EQ(f64_range_docs(reals.reader, {{}, 50.0, {}, {}}), Docs{});
  EXPECT_EQ(f64_range_docs(reals.reader, {{}, {}, {}, 1.0}), Docs{});
  EXPECT_EQ(f64_range_docs(reals.reader, {}), (Docs{0, 1, 3}));
  EXPECT_EQ(f64_exact_docs(reals.reader, 50.0), (Docs{0, 1}));
  const Column ints = make(3, {{0, i64(1)}, {0, i64(50)}, {2, i64(1)}, {2, i64(15)}, {2, i64(50)}},
                           ColumnType::MultiI64);
  EXPECT_EQ(i64_interval_docs(ints.reader, 10, 20), Docs{2});
  EXPECT_EQ(i64_interval_docs(ints.reader, 50, 50), (Docs{0, 2}));
  EXPECT_EQ(f64_range_docs(ints.reader, {{}, 14.5, {}, 15.5}), Docs{2});
  const Column bools =
      make(3, {{0, boolean(false)}, {0, boolean(true)}, {1, boolean(false)}}, ColumnType::MultiBool);
  EXPECT_EQ(i64_interval_docs(bools.reader, 1, 1), Docs{0});
}

TEST(ColumnScan, ConstantColumnsAreDecidedOnce) {
  const Column dense = make(3, {{0, i64(7)}, {1, i64(7)}, {2, i64(7)}}, ColumnType::ConstantI64);
  EXPECT_EQ(i64_interval_docs(dense.reader, 7, 7), (Docs{0, 1, 2}));
  EXPECT_EQ(i64_interval_docs(dense.reader, 8, 9), Docs{});
  const Column sparse = make(600, {{5, f64(0.5)}, {300, f64(0.5)}}, ColumnType::SparseConstantF64);
  EXPECT_EQ(f64_range_docs(sparse.reader, {0.5, {}, {}, {}}), (Docs{5, 300}));
  EXPECT_EQ(f64_range_docs(sparse.reader, {{}, 0.5, {}, {}}), Docs{});
  EXPECT_EQ(i64_interval_docs(sparse.reader, 0, 1), Docs{});  // reals hold no integers
}

TEST(ColumnScan, ValuesConvertByEncoding) {
  const Column reals = make(3, {{0, f64(-0.0)}, {1, f64(2.0)}, {2, f64(2.5)}}, ColumnType::F64);
  EXPECT_EQ(f64_exact_docs(reals.reader, 0.0), Docs{0});  // 0.0 equals -0.0
  EXPECT_EQ(f64_exact_docs(reals.reader, 2.0), Docs{1});
  EXPECT_EQ(i64_interval_docs(reals.reader, 2, 2), Docs{});
  const Column ints =
      make(300, {{2, i64(-4)}, {250, i64(int64_t{1} << 62)}}, ColumnType::SparseI64);
  EXPECT_EQ(f64_exact_docs(ints.reader, 0x1p62), Docs{250});
  EXPECT_EQ(f64_range_docs(ints.reader, {{}, -4.5, {}, 0.0}), Docs{2});
  const Column bools = make(2, {{0, boolean(true)}, {1, boolean(false)}}, ColumnType::Bool);
  EXPECT_EQ(f64_range_docs(bools.reader, {0.5, {}, {}, {}}), Docs{0});
  EXPECT_EQ(i64_interval_docs(bools.reader, 0, 0), Docs{1});
}

TEST(ColumnScan, KeywordsCompareWholeTermsInByteOrder) {
  Column words = make(4, {{0, kw("ab")}, {1, kw("a")}, {2, kw("b")}, {3, kw("a")}},
                      ColumnType::KeywordBlocked);
  EXPECT_EQ(keyword_docs(words.reader, "a").value(), (Docs{1, 3}));
  EXPECT_EQ(keyword_docs(words.reader, "ab").value(), Docs{0});
  EXPECT_EQ(keyword_docs(words.reader, "A").value(), Docs{});
  EXPECT_EQ(keyword_docs(words.reader, "").value(), Docs{});
  Column multi = make(3, {{0, kw("x")}, {0, kw("y")}, {2, kw("y")}}, ColumnType::MultiKeyword);
  EXPECT_EQ(keyword_docs(multi.reader, "y").value(), (Docs{0, 2}));
  Column numbers = make(1, {{0, i64(1)}}, ColumnType::ConstantI64);
  EXPECT_EQ(keyword_docs(numbers.reader, "1").value(), Docs{});
}

TEST(ColumnScan, DamagedDictionaryIsReportedNotEmpty) {
  Column c = make(2, {{0, kw("ab")}, {1, kw("cd")}}, ColumnType::KeywordBlocked);
  // The first term's first byte: after the 12-byte dictionary header and the
  // term's 2-byte length. 0xFF is never UTF-8.
  c.bytes[c.reader.values_offset() + 14] = 0xFF;
  ColumnReader damaged = ColumnReader::open(c.bytes).value();
  const Result<Docs> docs = keyword_docs(damaged, "cd");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::query::column_scan
