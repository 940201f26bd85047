#include "columnar/columnar_reader.h"

#include <gtest/gtest.h>

#include "column_test_util.h"
#include "columnar/columnar_writer.h"

namespace kest::columnar {
namespace {

using testing::i64;
using testing::kw;

std::vector<uint8_t> component(const std::vector<std::vector<uint8_t>>& columns, uint16_t count) {
  ByteWriter w;
  w.u16_le(count);
  for (const auto& c : columns) w.bytes(c);
  return w.take();
}

TEST(ColumnarReader, KeepsTheColumnsThatFitTheCount) {
  const std::vector<uint8_t> a = testing::write_column(FieldId(1), 3, {{0, i64(4)}});
  const std::vector<uint8_t> b = testing::write_column(FieldId(2), 3, {{2, kw("z")}});
  const std::vector<uint8_t> bytes = component({a, b}, 3);
  const ColumnarReader r = ColumnarReader::open(bytes).value();
  ASSERT_EQ(r.entries().size(), 2u);
  EXPECT_EQ(r.entries()[0].end, 2 + a.size());
  EXPECT_EQ(r.entries()[1].end, bytes.size());
  EXPECT_EQ(r.column(FieldId(2)).value()->keyword_value_sparse(2), "z");

  EXPECT_TRUE(ColumnarReader::open(std::vector<uint8_t>{7}).value().entries().empty());
  EXPECT_TRUE(ColumnarReader::open(std::vector<uint8_t>{}).value().entries().empty());
}

TEST(ColumnarReader, FirstEntryOfAFieldWins) {
  const std::vector<uint8_t> a = testing::write_column(FieldId(1), 2, {{0, i64(4)}});
  const std::vector<uint8_t> b = testing::write_column(FieldId(1), 2, {{1, i64(9)}});
  const std::vector<uint8_t> bytes = component({a, b}, 2);
  const std::optional<ColumnReader> c = ColumnarReader::open(bytes).value().column(FieldId(1)).value();
  EXPECT_EQ(c->i64_value_sparse(0), 4);
}

TEST(ColumnarReader, UnknownTypeTagsAreCorruption) {
  for (const uint8_t tag : {uint8_t{16}, uint8_t{136}, uint8_t{141}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const std::vector<uint8_t> col = {1, 0, tag, 1, 0, 0, 0, 0};
    const KestError e = ColumnarReader::open(component({col}, 1)).error();
    EXPECT_EQ(e.kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(e.message(), "unknown columnar type tag " + std::to_string(tag) + ": file corruption");
    EXPECT_EQ(ColumnReader::open(col).error().message(), e.message());
  }
}

TEST(ColumnarReader, CountsNeededForTheEndMustBeInside) {
  // A sparse column of 1,000 documents whose present count would sit at byte 9.
  const std::vector<uint8_t> header = {0, 0, 9, 0xe8, 0x03, 0, 0};
  const KestError e = ColumnarReader::open(component({header}, 1)).error();
  EXPECT_EQ(e.message(), "columnar component truncated: need 13 bytes, got 9");

  // A plain keyword list whose second term length lies beyond the component.
  const std::vector<uint8_t> plain = {0, 0, 1, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 'x'};
  EXPECT_EQ(ColumnarReader::open(component({plain}, 1)).error().message(),
            "columnar component truncated: need 19 bytes, got 17");
}

TEST(ColumnarReader, EntriesEndingBeyondTheComponentFailWhenOpened) {
  std::vector<uint8_t> col = testing::write_column(FieldId(4), 2, {{0, kw("a")}, {1, kw("b")}});
  std::vector<uint8_t> bytes = component({col}, 1);
  bytes.pop_back();
  const ColumnarReader r = ColumnarReader::open(bytes).value();
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.column(FieldId(4)).error().message(),
            "column 4 truncated: need " + std::to_string(bytes.size() + 1) + " bytes, got " +
                std::to_string(bytes.size()));

  // A terms length near 2^64 saturates instead of wrapping to a small end.
  const size_t length_at = 2 + 7 + 1 + 4;
  store_le64(bytes.data() + length_at, ~uint64_t{0} - 4);
  const ColumnarReader s = ColumnarReader::open(bytes).value();
  EXPECT_EQ(s.entries()[0].end, ~uint64_t{0});
  EXPECT_EQ(s.column(FieldId(4)).error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::columnar
