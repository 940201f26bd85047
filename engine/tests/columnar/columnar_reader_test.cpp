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

// Lookups would take the first of two columns for a field and a merge
// both; columns left out by the count would be read by neither.
TEST(ColumnarReader, ColumnsThatContradictTheirCountOrOrderAreCorruption) {
  const std::vector<uint8_t> a = testing::write_column(FieldId(1), 2, {{0, i64(4)}});
  const std::vector<uint8_t> b = testing::write_column(FieldId(1), 2, {{1, i64(9)}});
  const std::vector<uint8_t> c = testing::write_column(FieldId(0), 2, {{1, i64(9)}});
  for (const std::vector<uint8_t>& bytes :
       {component({a, b}, 2), component({a, c}, 2), component({a, b}, 1), component({a}, 0)}) {
    const Result<ColumnarReader> r = ColumnarReader::open(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted) << r.error().message();
  }
  EXPECT_TRUE(ColumnarReader::open(component({c, a}, 2)).has_value());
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

// The directory walked lazily through a copy of the bytes it reads (as a
// reader of a component not yet verified peeks at them) finds what the
// eager walk over readable bytes finds: a lookup of a field that has no
// column walks all of it, to the same entries or the same error. The
// copy's own error ends the walk.
TEST(ColumnarReader, LazyWalkFindsTheSameDirectory) {
  std::vector<ColumnValue> many;
  for (int i = 0; i < 300; ++i) many.push_back(kw("k" + std::to_string(i % 37)));
  testing::DocValues dense_kw;
  for (uint32_t d = 0; d < 300; ++d) dense_kw.emplace_back(d, many[d]);
  const std::vector<uint8_t> a = testing::write_column(FieldId(1), 300, {{0, i64(4)}, {299, i64(-2)}});
  const std::vector<uint8_t> b = testing::write_column(FieldId(2), 300, dense_kw);
  const std::vector<uint8_t> c = testing::write_column(FieldId(3), 300, {{7, kw("z")}});
  std::vector<uint8_t> truncated = component({a, b, c}, 3);
  truncated.resize(2 + a.size() + 9);
  const std::vector<std::vector<uint8_t>> cases = {
      component({a, b, c}, 3),
      component({c, a}, 5),
      truncated,
      component({{0, 0, 9, 0xe8, 0x03, 0, 0}}, 1),
      component({{0, 0, 1, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 'x'}}, 1),
      component({a, {1, 0, 141, 1, 0, 0, 0, 0}}, 2),
      {7},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& bytes = cases[i];
    size_t copies = 0;
    const RangeCheck check = [&](uint64_t offset, uint64_t length) -> Result<void> {
      EXPECT_LE(offset + length, bytes.size());
      return ok();
    };
    const RangeCopy copy = [&](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
      ++copies;
      EXPECT_LE(offset + out.size(), bytes.size());
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
      return ok();
    };
    const Result<ColumnarReader> plain = ColumnarReader::open(bytes);
    const ColumnarReader lazy = ColumnarReader::open(bytes, check, copy).value();
    EXPECT_TRUE(lazy.entries().empty());
    const Result<std::optional<ColumnEntry>> missing = lazy.find(FieldId(99));
    ASSERT_EQ(missing.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(missing.error().message(), plain.error().message());
      continue;
    }
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(copies > 0, bytes.size() >= 2);
    ASSERT_EQ(lazy.entries().size(), plain->entries().size());
    for (size_t e = 0; e < plain->entries().size(); ++e) {
      EXPECT_EQ(lazy.entries()[e].start, plain->entries()[e].start);
      EXPECT_EQ(lazy.entries()[e].field, plain->entries()[e].field);
      EXPECT_EQ(lazy.entries()[e].end, plain->entries()[e].end);
    }
  }
  const RangeCopy failing = [](uint64_t, std::span<uint8_t>) -> Result<void> {
    return KestError::corrupted("block 3 is damaged");
  };
  EXPECT_EQ(ColumnarReader::open(cases[0], RangeCheck(), failing).error().message(),
            "block 3 is damaged");
}

// A lookup walks only as far as its field: damage past a column leaves the
// column readable, and fails each lookup that walks over it, again on every
// call, while the columns before stay readable. The bytes opening the
// sought column reads again are checked (kept), the others only copied.
TEST(ColumnarReader, LookupsWalkOnlyAsFarAsTheirField) {
  testing::DocValues dense_kw;
  for (uint32_t d = 0; d < 300; ++d) dense_kw.emplace_back(d, kw("k" + std::to_string(d % 37)));
  const std::vector<uint8_t> a = testing::write_column(FieldId(1), 300, {{0, i64(4)}, {299, i64(-2)}});
  const std::vector<uint8_t> b = testing::write_column(FieldId(2), 300, dense_kw);
  const std::vector<uint8_t> damaged = {3, 0, 141, 1, 0, 0, 0, 0};
  const std::vector<uint8_t> bytes = component({a, b, damaged, b}, 4);
  const uint64_t b_start = 2 + a.size();
  const uint64_t b_end = b_start + b.size();
  std::vector<std::pair<uint64_t, uint64_t>> checked;
  size_t copies = 0;
  const RangeCheck check = [&](uint64_t offset, uint64_t length) -> Result<void> {
    checked.emplace_back(offset, length);
    return ok();
  };
  const RangeCopy copy = [&](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    ++copies;
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    return ok();
  };
  const ColumnarReader r = ColumnarReader::open(bytes, check, copy).value();
  EXPECT_EQ(r.find(FieldId(1)).value()->end, b_start);
  EXPECT_EQ(r.entries().size(), 1u);
  // The sparse column's counts that give its end: inside the column.
  ASSERT_FALSE(checked.empty());
  for (const auto& [offset, length] : checked) {
    EXPECT_GT(offset, 2u);
    EXPECT_LE(offset + length, b_start);
  }
  checked.clear();

  // The dense keyword column: its header by copy, the dictionary header
  // that gives its end by check, as opening reads both.
  const size_t copies_before = copies;
  const ColumnEntry e = r.find(FieldId(2)).value().value();
  EXPECT_EQ(e.start, b_start);
  EXPECT_EQ(e.end, b_end);
  EXPECT_EQ(copies, copies_before + 1);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_GT(checked[0].first, b_start);
  EXPECT_LE(checked[0].first + checked[0].second, b_end);
  const std::optional<ColumnReader> column = r.lookup_column(FieldId(2)).value();
  ASSERT_TRUE(column.has_value());
  ASSERT_TRUE(r.check_doc(*column, 40).has_value());
  EXPECT_EQ(column->ordinal_to_string(column->keyword_ordinal(40).value()), "k3");

  for (int call = 0; call < 2; ++call) {
    for (const FieldId f : {FieldId(3), FieldId(4)}) {
      const Result<std::optional<ColumnEntry>> past = r.find(f);
      ASSERT_FALSE(past.has_value());
      EXPECT_EQ(past.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_EQ(past.error().message(), "unknown columnar type tag 141: file corruption");
      EXPECT_FALSE(r.column(f).has_value());
    }
    EXPECT_EQ(r.entries().size(), 2u);
    EXPECT_TRUE(r.column(FieldId(1)).value().has_value());
  }

  // The last column's header is checked: a lookup that walks that far has
  // most likely come for it.
  const std::vector<uint8_t> two = component({a, b}, 2);
  checked.clear();
  const RangeCopy copy_two = [&](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    std::copy_n(two.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
    return ok();
  };
  const ColumnarReader last = ColumnarReader::open(two, check, copy_two).value();
  ASSERT_TRUE(last.find(FieldId(2)).value().has_value());
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked[0], std::make_pair(b_start, uint64_t{7}));
}

}  // namespace
}  // namespace kest::columnar
