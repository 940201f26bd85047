/*
 * Tests BlockAllocator, which hands out runs of blocks from a sorted list of free extents (start
 * block, block count). When no extent holds a run, it takes the run from a high-water mark,
 * next_block, and raises the mark. Fixed cases pin which extent is chosen and how freed runs join.
 * Randomized tests, one per seed from test_seeds, compare the allocator with a flag-per-block
 * model and bound file growth under churn. A last test checks subtract_ranges on normalized
 * half-open BlockRanges against a model.
 */
#include "storage/block_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>

#include "storage/header.h"
#include "support/test_support.h"

namespace kest::storage {
namespace {

using Extents = std::vector<FreeExtent>;

TEST(BlockAllocator, FreeJoinsTheNextExtentThenThePrevious) {
  // Extent {5, 5} covers blocks 5 to 9 and {12, 3} covers 12 to 14. Freeing 10 and 11 fills the
  // gap, so all three join into {5, 10}, even though from_state was given them out of order.
  auto a = BlockAllocator::from_state(20, {{12, 3}, {5, 5}});
  a.free(10, 2);
  EXPECT_EQ(a.free_extents(), (Extents{{5, 10}}));
}

struct AllocateCase {
  const char* name;
  uint64_t next_block;
  Extents free;
  uint32_t count;
  uint64_t start;
  Extents free_after;
  uint64_t next_after;
};

// Gives gtest the case name for failure messages instead of the struct's raw bytes.
void PrintTo(const AllocateCase& c, std::ostream* os) { *os << c.name; }

// Traced: a run of 3 from {4,2},{9,3},{20,8} takes all of {9,3}. A run of 2 from {4,8},{20,3}
// takes the front of {20,3}, leaving {22,1}. A run of 9 fits no extent, so it takes blocks 30 to
// 38 and the mark moves to 39. An extent ending at the mark is not extended: with mark 28 and
// {20,8}, a run of 9 starts at 28.
const AllocateCase kAllocateCases[] = {
    {"exact_fit", 30, {{4, 2}, {9, 3}, {20, 8}}, 3, 9, {{4, 2}, {20, 8}}, 30},
    {"smallest_that_holds_not_lowest", 30, {{4, 8}, {20, 3}}, 2, 20, {{4, 8}, {22, 1}}, 30},
    {"last_of_equally_small", 30, {{4, 3}, {10, 3}}, 2, 10, {{4, 3}, {12, 1}}, 30},
    {"none_holds_it_takes_the_mark", 30, {{4, 2}, {9, 3}, {20, 8}}, 9, 30,
     {{4, 2}, {9, 3}, {20, 8}}, 39},
    {"extent_ending_at_the_mark_too_small", 28, {{4, 2}, {20, 8}}, 9, 28, {{4, 2}, {20, 8}}, 37},
    {"empty_list_takes_the_mark", 7, {}, 1, 7, {}, 8},
};

class AllocateTest : public ::testing::TestWithParam<AllocateCase> {};

TEST_P(AllocateTest, TakesTheSmallestExtentThatHoldsTheRun) {
  const AllocateCase& c = GetParam();
  auto a = BlockAllocator::from_state(c.next_block, c.free);
  EXPECT_EQ(a.allocate(c.count).value(), c.start);
  EXPECT_EQ(a.free_extents(), c.free_after);
  EXPECT_EQ(a.next_block(), c.next_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocateTest, ::testing::ValuesIn(kAllocateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockAllocator, RefusesZeroBlocks) {
  auto a = BlockAllocator::from_state(30, {{4, 2}});
  auto zero = a.allocate(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(zero.error().message(), "cannot allocate zero blocks");
  EXPECT_EQ(a.free_extents(), (Extents{{4, 2}}));
}

TEST(BlockAllocator, RefusesToGrowPastTheAddressableBlocks) {
  // No extent holds 5 blocks, and kMaxBlocks - 4 + 5 passes kMaxBlocks, so the request fails and
  // the mark stays. Four blocks reach kMaxBlocks exactly and are granted.
  auto a = BlockAllocator::from_state(kMaxBlocks - 4, {{2, 3}});
  EXPECT_EQ(a.allocate(5).error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(a.next_block(), kMaxBlocks - 4);
  EXPECT_EQ(a.allocate(4).value(), kMaxBlocks - 4);
  EXPECT_EQ(a.next_block(), kMaxBlocks);
}

// Steady churn: one large run rewritten now and then (its new copy written
// while the old one is still in use, as a merged segment is) among single
// blocks taken and given back. The file may exceed the most blocks ever in
// use at once by a hole a single block leaves, but never by a whole large
// run: first fit let the single blocks split every freed large run, so that
// each copy needed fresh blocks until the file had grown by more than one.
TEST(BlockAllocator, SteadyChurnNeedsNoMoreBlocksThanThePeakInUse) {
  constexpr uint32_t kLarge = 8;
  constexpr size_t kSingles = 12;
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    BlockAllocator a;
    uint64_t in_use = 0;
    uint64_t peak = 0;
    // in_use counts a run before it is allocated, so peak includes a new large copy taken while
    // the old run is still held.
    auto take = [&](uint32_t n) {
      in_use += n;
      peak = std::max(peak, in_use);
      return a.allocate(n).value();
    };
    auto give_back = [&](uint64_t start, uint32_t n) {
      a.free(start, n);
      in_use -= n;
    };
    uint64_t large = take(kLarge);
    std::vector<uint64_t> singles;
    for (size_t i = 0; i < kSingles; ++i) singles.push_back(take(1));
    for (int step = 1; step <= 3000; ++step) {
      // The new single is taken before another is given back, so it cannot reuse the block freed
      // in the same step.
      const uint64_t single = take(1);
      const size_t gone = rng() % singles.size();
      give_back(singles[gone], 1);
      singles[gone] = single;
      if (step % 10 == 0) {
        const uint64_t copy = take(kLarge);
        give_back(large, kLarge);
        large = copy;
      }
    }
    EXPECT_LT(a.next_block(), peak + kLarge);
  }
}

TEST(BlockAllocator, FromStateSortsStablyByStart) {
  auto a = BlockAllocator::from_state(50, {{30, 1}, {10, 2}, {20, 3}});
  EXPECT_EQ(a.free_extents(), (Extents{{10, 2}, {20, 3}, {30, 1}}));
  EXPECT_EQ(a.next_block(), 50u);
}

// Model: one flag per block below the high-water mark. The extents are
// always the maximal runs of free blocks; a run goes to the smallest free run
// long enough (the last of equal ones), else to the mark.
TEST(BlockAllocator, MatchesABlockByBlockModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    BlockAllocator a;
    std::vector<bool> free_model;
    std::vector<std::pair<uint64_t, uint32_t>> taken;
    for (int step = 0; step < 2000; ++step) {
      if (taken.empty() || rng() % 2 == 0) {
        const auto n = static_cast<uint32_t>(1 + rng() % 6);
        // The default answer is the mark, which is the model's size. Any free run of at least n
        // blocks whose length is no more than the best so far replaces it, so among equally short
        // runs the last one scanned wins.
        uint64_t expect = free_model.size();
        uint64_t best_length = UINT64_MAX;
        for (uint64_t s = 0; s < free_model.size();) {
          if (!free_model[s]) {
            ++s;
            continue;
          }
          uint64_t e = s;
          while (e < free_model.size() && free_model[e]) ++e;
          if (e - s >= n && e - s <= best_length) {
            expect = s;
            best_length = e - s;
          }
          s = e;
        }
        const uint64_t got = a.allocate(n).value();
        ASSERT_EQ(got, expect) << step;
        // Taking from the mark grows the model with used blocks, and freeing never shrinks it, so
        // next_block must match the model's size after every step.
        if (got + n > free_model.size()) free_model.resize(got + n, false);
        for (uint64_t b = got; b < got + n; ++b) free_model[b] = false;
        taken.push_back({got, n});
      } else {
        const size_t i = rng() % taken.size();
        a.free(taken[i].first, taken[i].second);
        for (uint64_t b = taken[i].first; b < taken[i].first + taken[i].second; ++b) {
          free_model[b] = true;
        }
        taken.erase(taken.begin() + static_cast<long>(i));
      }
      ASSERT_EQ(a.next_block(), free_model.size());
      // The expected extents are the maximal free runs, built by extending the last run while free
      // blocks stay adjacent.
      Extents runs;
      for (uint64_t s = 0; s < free_model.size(); ++s) {
        if (!free_model[s]) continue;
        if (!runs.empty() && runs.back().start_block + runs.back().block_count == s) {
          ++runs.back().block_count;
        } else {
          runs.push_back({s, 1});
        }
      }
      ASSERT_EQ(a.free_extents(), runs) << step;
    }
  }
}

TEST(BlockRanges, SubtractMatchesABlockByBlockModel) {
  for (uint64_t seed : kest::testing::test_seeds()) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 200; ++round) {
      auto random_ranges = [&] {
        std::vector<BlockRange> r;
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
          // Ranges start below 60 and span 0 to 11 blocks, so all fit in the 80-flag model; a zero
          // span gives an empty range.
          const uint64_t s = rng() % 60;
          r.push_back({s, s + rng() % 12});
        }
        return r;
      };
      const auto a = random_ranges();
      const auto b = random_ranges();
      std::vector<bool> model(80, false);
      for (const auto& r : a) {
        for (uint64_t x = r.start; x < r.end; ++x) model[x] = true;
      }
      for (const auto& r : b) {
        for (uint64_t x = r.start; x < r.end; ++x) model[x] = false;
      }
      const auto got = subtract_ranges(normalize_ranges(a), normalize_ranges(b));
      std::vector<bool> seen(80, false);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_LT(got[i].start, got[i].end);
        if (i > 0) {
          // Results must be sorted and must not overlap. The check is end <= next start, so
          // touching ranges pass it.
          ASSERT_LT(got[i - 1].end, got[i].start + 1);
        }
        for (uint64_t x = got[i].start; x < got[i].end; ++x) seen[x] = true;
      }
      // The blocks covered by the result must be exactly those in a and not in b.
      ASSERT_EQ(seen, model);
    }
  }
}

}  // namespace
}  // namespace kest::storage
