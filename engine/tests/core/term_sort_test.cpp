#include "core/term_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

// Against a plain sort of the views: terms that differ only past the two
// words the fast path compares, prefixes of each other, bytes above 0x7f,
// empty terms and duplicates.
TEST(TermSort, OrdersAsTheBytesDoAndKeepsDuplicatesInIndexOrder) {
  std::mt19937 rng(7);
  const std::string shared(16, 'x');
  std::vector<std::string> owned = {"", "a", "B", "ab", "a", "\xff", "\x7f", "\x80\x01",
                                    shared, shared + "a", shared + "\xc3", shared, ""};
  for (int i = 0; i < 500; ++i) {
    std::string t = (rng() % 3 == 0) ? shared : "";
    for (size_t n = rng() % 20; n > 0; --n) t.push_back(static_cast<char>("az\x00\xff\x80"[rng() % 5]));
    owned.push_back(t);
  }
  const std::vector<std::string_view> terms(owned.begin(), owned.end());
  std::vector<uint32_t> expected(terms.size());
  for (uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](uint32_t a, uint32_t b) { return terms[a] < terms[b]; });
  std::vector<uint32_t> order = {99};  // replaced, not appended to
  sort_terms(terms, order);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace kest
