/*
 * Checks how bucket keys are ordered and the count sort built on that order. key_cmp is tested as
 * a three-way comparison over a table of key pairs, and each pair is checked in both directions.
 * sort_buckets_by_count is tested on hand-built lists for count-descending, key-ascending and
 * stable order. It is then tested on seeded random mixes of every key kind, NaNs and signed zeros
 * included, where each adjacent pair is checked against key_less.
 */
#include "agg/bucket/bucket_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kest::agg::bucket {
namespace {

// Builds a bucket with the given key and count and an empty third member.
Bucket bucket(BucketKey key, uint64_t count) { return Bucket{std::move(key), count, {}}; }

TEST(KeyCmp, OrdersEachKindAndKindsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    BucketKey a, b;
    int want;  // sign of key_cmp(a, b)
  };
  // Checking each row both ways also holds key_cmp antisymmetric. The RangeKey row shows that two
  // ranges with different bounds compare equal.
  const Row rows[] = {
      {std::string("a"), std::string("b"), -1},
      {std::string("a"), std::string("ab"), -1},
      {std::string("Z"), std::string("a"), -1},  // bytewise: upper case first
      {std::string("\xc3\xa9"), std::string("z"), 1},  // bytes above 0x7f after ASCII
      {std::string("x"), std::string("x"), 0},
      {int64_t{-5}, int64_t{3}, -1},
      {int64_t{std::numeric_limits<int64_t>::min()}, int64_t{0}, -1},
      {false, true, -1},
      {true, true, 0},
      {-0.0, 0.0, 0},
      {-1.5, 2.0, -1},
      {-std::numeric_limits<double>::infinity(), -1e308, -1},
      {std::numeric_limits<double>::infinity(), nan, -1},  // NaN after every number
      {nan, -nan, 0},
      {std::string("a"), 1.0, -1},  // kinds: range, text, float, integer, boolean
      {int64_t{3}, 3.0, 1},
      {true, int64_t{9}, 1},
      {RangeKey{1.0, 2.0, std::nullopt}, RangeKey{0.0, 5.0, std::nullopt}, 0},
  };
  for (const Row& r : rows) {
    const auto c = key_cmp(r.a, r.b);
    // Only the sign of key_cmp is compared; its magnitude is not.
    const int got = c < 0 ? -1 : (c > 0 ? 1 : 0);
    EXPECT_EQ(got, r.want) << "row " << (&r - rows);
    const auto back = key_cmp(r.b, r.a);
    EXPECT_EQ(back < 0 ? -1 : (back > 0 ? 1 : 0), -r.want) << "row " << (&r - rows);
  }
}

TEST(SortBucketsByCount, CountDescendingThenKeyAndStable) {
  std::vector<Bucket> b;
  b.push_back(bucket(std::string("b"), 2));
  b.push_back(bucket(std::string("a"), 1));
  b.push_back(bucket(std::string("c"), 2));
  b.push_back(bucket(std::string("a"), 2));
  // The count-2 buckets come first in key order a, b, c, and the count-1 a follows, giving a, b,
  // c, a.
  sort_buckets_by_count(b);
  std::vector<std::string> keys;
  for (const Bucket& x : b) keys.push_back(std::get<std::string>(x.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "a"}));

  // 0.0 and -0.0 are equal keys: they keep their input order either way.
  for (double first : {0.0, -0.0}) {
    // With first = 0.0 the list is 0.0, -0.0, -1.0. -1.0 sorts first and the two equal zeros keep
    // their order, so z[1] has the sign of first.
    std::vector<Bucket> z = {bucket(first, 1), bucket(-first, 1), bucket(-1.0, 1)};
    sort_buckets_by_count(z);
    EXPECT_EQ(std::get<double>(z[0].key), -1.0);
    EXPECT_EQ(std::signbit(std::get<double>(z[1].key)), std::signbit(first));
  }
}

// Random mixes of every kind, NaNs included, sort without fault (a
// comparator that is not a strict weak order is undefined behaviour in
// std::stable_sort) and come out ordered pairwise.
TEST(SortBucketsByCount, MixedKindsWithNaNsSortConsistently) {
  // A fixed seed makes every round reproducible.
  std::mt19937_64 rng(5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int round = 0; round < 20; ++round) {
    std::vector<Bucket> b;
    for (int i = 0; i < 300; ++i) {
      const uint64_t count = rng() % 4;
      switch (rng() % 5) {
        case 0: b.push_back(bucket(std::string(1, static_cast<char>('a' + rng() % 5)), count)); break;
        // About one float key in three is NaN; the rest are whole values from -3 to 3.
        case 1: b.push_back(bucket(rng() % 3 == 0 ? nan : static_cast<double>(rng() % 7) - 3, count)); break;
        case 2: b.push_back(bucket(static_cast<int64_t>(rng() % 9) - 4, count)); break;
        case 3: b.push_back(bucket((rng() & 1) != 0, count)); break;
        default: b.push_back(bucket(rng() % 2 ? -0.0 : 0.0, count)); break;
      }
    }
    sort_buckets_by_count(b);
    for (size_t i = 1; i < b.size(); ++i) {
      ASSERT_GE(b[i - 1].doc_count, b[i].doc_count);
      if (b[i - 1].doc_count == b[i].doc_count) {
        // Within one count, a later key may equal the earlier one but must not be less than it.
        ASSERT_FALSE(key_less(b[i].key, b[i - 1].key));
      }
    }
  }
}

}  // namespace
}  // namespace kest::agg::bucket
