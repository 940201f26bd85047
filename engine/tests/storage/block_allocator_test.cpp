#include "storage/block_allocator.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace kest::storage {
namespace {

using Extents = std::vector<FreeExtent>;

TEST(BlockAllocator, FreeJoinsTheNextExtentThenThePrevious) {
  auto a = BlockAllocator::from_state(20, {{12, 3}, {5, 5}});
  a.free(10, 2);
  EXPECT_EQ(a.free_extents(), (Extents{{5, 10}}));
}

TEST(BlockAllocator, AllocatesFirstFitElseFromTheHighWaterMark) {
  auto a = BlockAllocator::from_state(30, {{4, 2}, {9, 3}, {20, 8}});
  EXPECT_EQ(a.allocate(3).value(), 9u);
  EXPECT_EQ(a.free_extents(), (Extents{{4, 2}, {20, 8}}));
  EXPECT_EQ(a.allocate(9).value(), 30u);
  EXPECT_EQ(a.next_block(), 39u);
  EXPECT_EQ(a.allocate(1).value(), 4u);
  EXPECT_EQ(a.free_extents(), (Extents{{5, 1}, {20, 8}}));

  auto zero = a.allocate(0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(zero.error().message(), "cannot allocate zero blocks");
}

TEST(BlockAllocator, FromStateSortsStablyByStart) {
  auto a = BlockAllocator::from_state(50, {{30, 1}, {10, 2}, {20, 3}});
  EXPECT_EQ(a.free_extents(), (Extents{{10, 2}, {20, 3}, {30, 1}}));
  EXPECT_EQ(a.next_block(), 50u);
}

// Model: one flag per block below the high-water mark. The extents are
// always the maximal runs of free blocks, and first fit takes the lowest run
// long enough.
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
        uint64_t expect = free_model.size();
        for (uint64_t s = 0; s < free_model.size();) {
          if (!free_model[s]) {
            ++s;
            continue;
          }
          uint64_t e = s;
          while (e < free_model.size() && free_model[e]) ++e;
          if (e - s >= n) {
            expect = s;
            break;
          }
          s = e;
        }
        const uint64_t got = a.allocate(n).value();
        ASSERT_EQ(got, expect) << step;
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
          ASSERT_LT(got[i - 1].end, got[i].start + 1);
        }
        for (uint64_t x = got[i].start; x < got[i].end; ++x) seen[x] = true;
      }
      ASSERT_EQ(seen, model);
    }
  }
}

}  // namespace
}  // namespace kest::storage
