/*
 * Checks the integer count containers and the bucket limits used by bucket aggregations.
 * IntCountMap and DenseCounts are driven through increment or add and read back with into_pairs,
 * whose ascending (key, count) pairs are compared with a std::map model. IndexCounts holds either
 * container and is reached through free functions. BucketBudget is checked for its threshold,
 * error text and saturation. SubAggRows is checked for how it hands out dense rows from a fixed
 * cell budget and falls back to sparse rows.
 */
#include "agg/bucket/counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "agg/bucket/budget.h"
#include "agg/bucket/sub_agg_rows.h"

namespace kest::agg::bucket {
namespace {

using Pairs = std::vector<KeyCount>;

TEST(IntKeyHash, FixedValues) {
  // Fixed outputs, so any change to int_key_hash fails here. A zero key hashes to zero.
  EXPECT_EQ(int_key_hash(0), 0u);
  EXPECT_EQ(int_key_hash(1), 0x4179b061e0c0e0d0ULL);
}

TEST(IntCountMap, EmptyGivesNothing) {
  IntCountMap m;
  EXPECT_TRUE(m.into_pairs().empty());
  // A key that was never counted reads back as 0.
  EXPECT_EQ(m.get(7), 0u);
}

TEST(IntCountMap, AscendingSignedOrderAndExtremes) {
  IntCountMap m;
  for (int64_t k : {int64_t{5}, int64_t{-1}, int64_t{5}, INT64_MIN}) m.increment(k);
  EXPECT_EQ(m.into_pairs(), (Pairs{{INT64_MIN, 1}, {-1, 1}, {5, 2}}));
  // into_pairs drains the map, so the map is empty afterwards.
  EXPECT_TRUE(m.empty());
}

TEST(IntCountMap, MatchesAnOrderedMapUnderGrowth) {
  std::mt19937_64 rng(42);
  IntCountMap m;
  std::map<int64_t, uint64_t> model;
  // Descending keys, random keys and repeats, across many growth steps.
  for (int64_t k = 999; k >= 0; --k) {
    // Keys go in descending order, 7919 apart, from 7911081 down to 0.
    m.increment(k * 7919);
    ++model[k * 7919];
  }
  for (int i = 0; i < 20000; ++i) {
    const int64_t k = static_cast<int64_t>(rng() % 3000) - 1500;
    const uint64_t n = rng() % 3;
    // n may be 0. The model skips those adds, and the size check below shows that adding 0 creates
    // no entry.
    m.add(k, n);
    if (n != 0) model[k] += n;
  }
  for (const auto& [k, c] : model) EXPECT_EQ(m.get(k), c);
  EXPECT_EQ(m.size(), model.size());
  EXPECT_EQ(m.into_pairs(), Pairs(model.begin(), model.end()));
}

// Large maps sort by radix: keys over the whole i64 range (every digit
// differs), and keys that share their high digits (passes skipped), both
// against an ordered map.
TEST(IntCountMap, LargeMapsAscendOverEveryKeyRange) {
  std::mt19937_64 rng(7);
  for (const uint64_t mask : {~uint64_t{0}, uint64_t{0xFFFFF}, uint64_t{0xFF00FF}}) {
    IntCountMap m;
    std::map<int64_t, uint64_t> model;
    // The four extremes go into every map, so the signed order at both ends and around zero is
    // always exercised.
    for (int64_t k : {INT64_MIN, INT64_MAX, int64_t{-1}, int64_t{0}}) {
      m.increment(k);
      ++model[k];
    }
    for (int i = 0; i < 5000; ++i) {
      // With the full mask the keys cover the whole i64 range. The narrower masks give keys from
      // -1000 up that share their high digits.
      const auto k = static_cast<int64_t>(rng() & mask) - (mask == ~uint64_t{0} ? 0 : 1000);
      m.increment(k);
      ++model[k];
    }
    EXPECT_EQ(m.into_pairs(), Pairs(model.begin(), model.end())) << std::hex << mask;
  }
}

TEST(DenseCounts, CountsOnlyItsRange) {
  // Counts keys from -3 up to, but not including, -3 + 4 = 1, so -4 and 1 are dropped.
  DenseCounts d(-3, 4);
  for (int64_t k : {int64_t{-3}, int64_t{0}, int64_t{0}, int64_t{-4}, int64_t{1}}) d.increment(k);
  EXPECT_EQ(d.into_pairs(), (Pairs{{-3, 1}, {0, 2}}));
}

TEST(DenseCounts, OverflowingDifferenceIsNotCounted) {
  DenseCounts d(-5, 16);
  // INT64_MAX - (-5) overflows and INT64_MIN lies below the base, so neither key is counted.
  d.increment(INT64_MAX);
  d.increment(INT64_MIN);
  EXPECT_TRUE(d.into_pairs().empty());
}

TEST(DenseCounts, LastKeyAtTheTopOfTheRange) {
  // The range holds INT64_MAX - 1 and INT64_MAX, so its end lies one past the largest i64.
  DenseCounts d(INT64_MAX - 1, 2);
  d.increment(INT64_MAX);
  EXPECT_EQ(d.into_pairs(), (Pairs{{INT64_MAX, 1}}));
}

TEST(IndexCounts, EitherContainerThroughTheVariant) {
  IndexCounts map = IntCountMap{};
  IndexCounts dense = DenseCounts(0, 8);
  for (int64_t k : {int64_t{3}, int64_t{1}, int64_t{3}}) {
    increment(map, k);
    increment(dense, k);
  }
  EXPECT_EQ(into_pairs(map), (Pairs{{1, 1}, {3, 2}}));
  EXPECT_EQ(into_pairs(dense), (Pairs{{1, 1}, {3, 2}}));
}

TEST(BucketBudget, RefusesOncePastTheLimit) {
  BucketBudget budget(10);
  EXPECT_TRUE(budget.charge(6, "terms on 'a'").has_value());
  // With 6 of 10 used, 4 more reaches the limit exactly and is allowed; 5 more would make 11.
  EXPECT_FALSE(budget.would_exceed(4));
  EXPECT_TRUE(budget.would_exceed(5));
  EXPECT_TRUE(budget.charge(4, "terms on 'a'").has_value());
  auto over = budget.charge(1, "terms on 'b'");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "terms on 'b' would bring the request to 11 buckets, more than the limit of 10; "
            "lower size or narrow the aggregation");
  // Saturates instead of wrapping back under the limit.
  EXPECT_FALSE(budget.charge(UINT64_MAX, "x").has_value());
  // Even a charge of 1 is still refused after the overflowing charge.
  EXPECT_FALSE(budget.charge(1, "x").has_value());
}

TEST(SubAggRows, DenseRowsUntilTheCellBudgetThenSparse) {
  // 12-key span: 16384 / 12 = 1365 dense rows, every later one sparse.
  SubAggRows rows(KeySpan{-2, 12});
  // Rows 0 to 1364 take 12 cells each, 16380 cells in all. Row 1365 would need 16392, past 16384,
  // so it and every later row is sparse.
  for (uint32_t o = 0; o < 1400; ++o) rows.ensure_row(o);
  EXPECT_TRUE(rows.is_dense(0));
  EXPECT_TRUE(rows.is_dense(1364));
  EXPECT_FALSE(rows.is_dense(1365));
  EXPECT_EQ(rows.cells_used(), 1365u * 12);
  for (uint32_t o : {0u, 1399u}) {
    for (int64_t k : {int64_t{-2}, int64_t{9}, int64_t{9}, int64_t{3}}) rows.increment(o, k);
  }
  // Outside the span: a dense row ignores it, a sparse row counts it.
  rows.increment(0, 10);
  // The span runs from -2 to 9, so key 10 is the first key outside it.
  rows.increment(1399, 10);
  EXPECT_EQ(rows.take(0), (Pairs{{-2, 1}, {3, 1}, {9, 2}}));
  EXPECT_EQ(rows.take(1399), (Pairs{{-2, 1}, {3, 1}, {9, 2}, {10, 1}}));
  // Taken rows are absent; their cells are not handed out again.
  EXPECT_TRUE(rows.take(0).empty());
  EXPECT_TRUE(rows.take(5000).empty());
  // Row 0 is ensured again after its take and comes back sparse.
  rows.ensure_row(0);
  EXPECT_FALSE(rows.is_dense(0));
}

TEST(SubAggRows, NoSpanMeansSparseRows) {
  SubAggRows rows;
  rows.ensure_row(3);
  rows.increment(3, INT64_MIN);
  rows.increment(3, INT64_MAX);
  EXPECT_FALSE(rows.is_dense(3));
  // Row 1 was never ensured, so taking it gives an empty list.
  EXPECT_TRUE(rows.take(1).empty());
  EXPECT_EQ(rows.take(3), (Pairs{{INT64_MIN, 1}, {INT64_MAX, 1}}));
}

TEST(SubAggRows, WholeBudgetSpanServesOneRow) {
  // This one row uses the whole cell budget, leaving no dense cells for row 1.
  SubAggRows rows(KeySpan{0, kSubAggRowCells});
  rows.ensure_row(0);
  rows.ensure_row(1);
  EXPECT_TRUE(rows.is_dense(0));
  EXPECT_FALSE(rows.is_dense(1));
}

}  // namespace
}  // namespace kest::agg::bucket
