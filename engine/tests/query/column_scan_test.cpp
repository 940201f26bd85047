// The column scans of the column-answered queries on hand-made columns: the
// rules a random model would rarely hit (multi-valued documents straddling a
// range, constant columns, real equality, keyword byte order) and a damaged
// dictionary reported rather than read as "no match".

#include "query/column_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "columnar/column_ranks.h"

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
  EXPECT_FALSE(i64_interval_matcher(dense.reader, 7, 7)->reads_far());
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
  // Opened whole, the column refuses it; opened for lookups, a scan does.
  const Result<ColumnReader> whole = ColumnReader::open(c.bytes);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind(), ErrorKind::IndexCorrupted);
  const columnar::RangeCheck any = [](uint64_t, uint64_t) -> Result<void> { return ok(); };
  ColumnReader damaged = ColumnReader::open_checked(c.bytes, any).value();
  const Result<Docs> docs = keyword_docs(damaged, "cd");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().kind(), ErrorKind::IndexCorrupted);
}

}  // namespace
}  // namespace kest::query::column_scan

namespace kest::query::column_scan {
namespace {

// Dense integer columns take a fused decode-and-test path: every width of
// bit-packing and the plain encoding, over random document ranges, against
// brute force over the values written.
TEST(ColumnScan, DenseIntegerIntervalsMatchBruteForce) {
  std::mt19937_64 rng(17);
  for (const int bits : {1, 7, 20, 33, 57, 58, 63, 64}) {
    SCOPED_TRACE(bits);
    const uint32_t docs = 700 + static_cast<uint32_t>(rng() % 3000);
    const int64_t base = static_cast<int64_t>(rng() % 1000) - 500;
    std::vector<int64_t> values;
    DocValues written;
    for (DocId d = 0; d < docs; ++d) {
      const uint64_t r = bits == 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1);
      values.push_back(static_cast<int64_t>(static_cast<uint64_t>(base) + r));
      written.emplace_back(d, i64(values.back()));
    }
    const std::vector<uint8_t> bytes = columnar::testing::write_column(FieldId(1), docs, written);
    const ColumnReader r = ColumnReader::open(bytes).value();
    ASSERT_TRUE(r.kind() == ColumnType::BitpackedI64 || r.kind() == ColumnType::I64);
    for (int q = 0; q < 30; ++q) {
      int64_t lo = values[rng() % docs];
      int64_t hi = values[rng() % docs];
      if (lo > hi) std::swap(lo, hi);
      if (q == 0) lo = std::numeric_limits<int64_t>::min();
      if (q == 1) hi = std::numeric_limits<int64_t>::max();
      DocId begin = static_cast<DocId>(rng() % docs);
      DocId end = static_cast<DocId>(rng() % (docs + 100));
      if (q < 3) begin = 0, end = docs;
      Docs want;
      for (DocId d = begin; d < std::min(end, docs); ++d) {
        if (values[d] >= lo && values[d] <= hi) want.push_back(d);
      }
      Docs got;
      if (auto m = i64_interval_matcher(r, lo, hi)) m->collect(begin, end, got);
      ASSERT_EQ(got, want) << lo << ".." << hi << " over [" << begin << ", " << end << ")";
    }
  }
}

}  // namespace
}  // namespace kest::query::column_scan

namespace kest::query::column_scan {
namespace {

// Checks answered from the value order against brute force over the values
// written: ties across the range's edges, bounds on stored values and just
// beside them, documents without a value (or NaN) among the ordered ones,
// documents past the column, and both zeros. A range holding more documents
// than the candidates keeps reading values; either way every answer stays.
struct OrderCase {
  const char* name;
  bool real;
  // Values drawn from a small domain (many ties) or a wide one.
  int64_t domain;
  // One document in this many has no value (0: none missing); for reals,
  // one in `nan` holds NaN.
  uint32_t missing;
  uint32_t nan;
};

TEST(ColumnScan, ChecksFromTheValueOrderMatchBruteForce) {
  const OrderCase cases[] = {
      {"dense ties", false, 12, 0, 0},
      {"dense wide", false, 0, 0, 0},
      {"few missing", false, 40, 20, 0},
      {"reals with ties", true, 9, 0, 0},
      {"reals missing and NaN", true, 30, 50, 50},
  };
  std::mt19937_64 rng(23);
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t docs = 300 + static_cast<uint32_t>(rng() % 900);
    std::vector<std::optional<double>> reals(docs);
    std::vector<std::optional<int64_t>> ints(docs);
    DocValues written;
    for (DocId d = 0; d < docs; ++d) {
      if (c.missing != 0 && rng() % c.missing == 0) continue;
      const uint64_t r = rng();
      if (c.real) {
        double v = c.domain != 0 ? static_cast<double>(r % static_cast<uint64_t>(c.domain)) / 2 - 2 : 0.0;
        if (v == 0.0 && (r >> 32) % 2 == 1) v = -0.0;
        if (c.nan != 0 && (r >> 40) % c.nan == 0) v = std::nan("");
        reals[d] = v;
        written.emplace_back(d, f64(v));
      } else {
        const int64_t v = c.domain != 0 ? static_cast<int64_t>(r % static_cast<uint64_t>(c.domain)) - 5
                                        : static_cast<int64_t>(r);
        ints[d] = v;
        written.emplace_back(d, i64(v));
      }
    }
    const std::vector<uint8_t> bytes = columnar::testing::write_column(FieldId(1), docs, written);
    const ColumnReader column = ColumnReader::open(bytes).value();
    const std::optional<columnar::ColumnRanks> ranks = columnar::summarize_ranks(column);
    ASSERT_TRUE(ranks.has_value() && ranks->ordered());
    // A bound on a stored value, beside one, or past them all.
    const auto pick_real = [&]() -> double {
      const std::optional<double> stored = reals[rng() % docs];
      const double v = stored && !std::isnan(*stored) ? *stored : 0.0;
      switch (rng() % 5) {
        case 0: return v - 1;
        case 1: return v + 0.25;
        case 2: return (rng() % 2 == 0 ? -1 : 1) * 1e300;
        default: return v;
      }
    };
    const auto pick_int = [&]() -> int64_t {
      const std::optional<int64_t> stored = ints[rng() % docs];
      const int64_t v = stored.value_or(0);
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      switch (rng() % 5) {
        case 0: return v == kMin ? v : v - 1;
        case 1: return v == kMax ? v : v + 1;
        case 2: return rng() % 2 == 0 ? kMin : kMax;
        default: return v;
      }
    };
    for (int q = 0; q < 60; ++q) {
      std::function<std::unique_ptr<ColumnMatcher>()> make;
      std::vector<bool> want(docs + 70, false);
      bool unbounded = false;
      if (c.real) {
        RealBounds b;
        if (rng() % 3 != 0) (rng() % 2 == 0 ? b.gte : b.gt) = pick_real();
        if (rng() % 3 != 0) (rng() % 2 == 0 ? b.lte : b.lt) = pick_real();
        unbounded = !b.gte && !b.gt && !b.lte && !b.lt;
        for (DocId d = 0; d < docs; ++d) {
          const std::optional<double> v = reals[d];
          // NaN matches only a range without bounds, as any value does.
          want[d] = v && (unbounded || !std::isnan(*v)) && (!b.gte || *v >= *b.gte) &&
                    (!b.gt || *v > *b.gt) && (!b.lte || *v <= *b.lte) && (!b.lt || *v < *b.lt);
        }
        make = [&column, b] { return f64_range_matcher(column, b); };
      } else {
        int64_t lo = pick_int();
        int64_t hi = pick_int();
        if (lo > hi && q % 4 != 0) std::swap(lo, hi);
        for (DocId d = 0; d < docs; ++d) want[d] = ints[d] && *ints[d] >= lo && *ints[d] <= hi;
        make = [&column, lo, hi] { return i64_interval_matcher(column, lo, hi); };
      }
      std::unique_ptr<ColumnMatcher> plain = make();
      std::unique_ptr<ColumnMatcher> ordered = make();
      const uint64_t count = static_cast<uint64_t>(std::count(want.begin(), want.end(), true));
      if (ordered == nullptr) {
        EXPECT_EQ(count, 0u);
        continue;
      }
      // Too few candidates for the range: the values answer. So do they
      // for a range that NaN matches, which the order leaves out.
      if (count > 0) {
        EXPECT_FALSE(plain->check_by_order(*ranks, count - 1));
      }
      const uint64_t room = count + rng() % 3;
      EXPECT_EQ(ordered->check_by_order(*ranks, room), !unbounded);
      // Marked documents are one bit each; values are read a line apart.
      EXPECT_TRUE(plain->reads_far());
      EXPECT_EQ(ordered->reads_far(), unbounded);
      // A check is asked about rising documents only (scoring/scorer.h):
      // each way of asking below takes a matcher of each kind of its own.
      const auto both = [&] {
        std::vector<std::unique_ptr<ColumnMatcher>> out;
        out.push_back(make());
        out.push_back(make());
        out.back()->check_by_order(*ranks, room);
        return out;
      };
      for (const std::unique_ptr<ColumnMatcher>& m : both()) {
        for (DocId d = 0; d < docs + 70; ++d) ASSERT_EQ(m->matches(d), want[d]) << d;
      }
      const auto batched = both();
      const auto batched_with = both();
      for (size_t i = 0; i < batched.size(); ++i) {
        // A batch of ascending documents, some past the column, with a
        // value carried along each.
        Docs batch;
        std::vector<uint32_t> tags;
        for (DocId d = 0; d < docs + 70; ++d) {
          if (rng() % 3 == 0) continue;
          batch.push_back(d);
          tags.push_back(d * 3 + 1);
        }
        Docs kept;
        for (const DocId d : batch) {
          if (want[d]) kept.push_back(d);
        }
        Docs copy = batch;
        copy.resize(batched[i]->keep_matching(copy));
        EXPECT_EQ(copy, kept);
        batched_with[i]->will_check(batch);
        batch.resize(batched_with[i]->keep_matching_with(batch, tags));
        EXPECT_EQ(batch, kept);
        for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(tags[i], kept[i] * 3 + 1);
      }
    }
  }
}

// An order made of other values (integer ranks for a real test, or the
// reverse) is never used.
TEST(ColumnScan, ChecksIgnoreAnOrderOfAnotherKind) {
  const Column ints = make(3, {{0, i64(4)}, {1, i64(2)}, {2, i64(9)}}, ColumnType::BitpackedI64);
  const Column reals = make(3, {{0, f64(4)}, {1, f64(2)}, {2, f64(9)}}, ColumnType::F64);
  const std::optional<columnar::ColumnRanks> int_ranks = columnar::summarize_ranks(ints.reader);
  const std::optional<columnar::ColumnRanks> real_ranks = columnar::summarize_ranks(reals.reader);
  ASSERT_TRUE(int_ranks && real_ranks);
  EXPECT_FALSE(f64_range_matcher(ints.reader, {3.0, {}, {}, {}})->check_by_order(*int_ranks, 9));
  EXPECT_FALSE(i64_interval_matcher(reals.reader, 3, 5)->check_by_order(*real_ranks, 9));
  EXPECT_TRUE(i64_interval_matcher(ints.reader, 3, 5)->check_by_order(*int_ranks, 9));
}

}  // namespace
}  // namespace kest::query::column_scan
