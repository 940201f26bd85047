/*
 * Checks the word-array bit counts against std::popcount: the total of one array, the total of two
 * arrays ANDed word by word, the count of ones before each word, and the count of a single word.
 * Run lengths and bit patterns vary together, so each loop of the implementation meets empty,
 * short and long inputs.
 */
#include "core/popcount.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace kest::bits {
namespace {

// Whichever loop the CPU gets, the counts are those of std::popcount, for
// empty, full, sparse and random words of any run length.
TEST(Popcount, CountsEqualTheWordByWordSum) {
  std::mt19937_64 rng(5);
  for (size_t n : {0u, 1u, 3u, 32u, 33u, 100u}) {
    for (int fill = 0; fill < 4; ++fill) {
      std::vector<uint64_t> a(n);
      std::vector<uint64_t> b(n);
      for (size_t i = 0; i < n; ++i) {
        // Fill 0 is all zeros, 1 is all ones, 2 is a single bit whose position moves with the
        // index (i % 64), and 3 is random.
        a[i] = fill == 0 ? 0 : fill == 1 ? ~uint64_t{0} : fill == 2 ? uint64_t{1} << (i % 64) : rng();
        b[i] = rng();
      }
      uint64_t want = 0;
      uint64_t want_and = 0;
      for (size_t i = 0; i < n; ++i) {
        want += static_cast<uint64_t>(std::popcount(a[i]));
        want_and += static_cast<uint64_t>(std::popcount(a[i] & b[i]));
      }
      EXPECT_EQ(count(a), want) << n << " words, fill " << fill;
      EXPECT_EQ(count_and(a, b.data()), want_and) << n << " words, fill " << fill;
      // Starting every slot at 0xffff makes a slot that prefix_counts never writes fail the check
      // below.
      std::vector<uint16_t> before(n, 0xffff);
      prefix_counts(a, before.data());
      uint32_t running = 0;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(before[i], running) << n << " words, fill " << fill << ", word " << i;
        EXPECT_EQ(count_word(a[i]), static_cast<uint32_t>(std::popcount(a[i])));
        running += static_cast<uint32_t>(std::popcount(a[i]));
      }
    }
  }
}

}  // namespace
}  // namespace kest::bits
