#include "core/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kest::core {
namespace {

struct Item {
  uint32_t key;
  uint32_t added;  // position before sorting: equal keys must keep its order
  bool operator==(const Item&) const = default;
};

// Against std::stable_sort: sizes on both sides of the comparison-sort
// cut-off, keys of every width from one bit to 32 (one, two and three
// passes, a digit that is the same for every item, keys crowded on a few
// values so that ties are many), and a scratch vector that already holds
// items of an earlier sort.
TEST(RadixSort, EqualsAStableComparisonSort) {
  std::mt19937 gen(11);
  const auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
  std::vector<Item> scratch(17, Item{7, 7});
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, kRadixSortMinItems - 1,
                         kRadixSortMinItems, size_t{5000}, size_t{70000}}) {
    for (const unsigned width : {0u, 1u, 5u, 10u, 11u, 12u, 20u, 21u, 22u, 31u, 32u}) {
      for (const uint32_t distinct : {0u, 3u}) {
        SCOPED_TRACE(std::to_string(n) + " items of " + std::to_string(width) + " bits" +
                     (distinct ? ", few keys" : ""));
        const uint32_t mask = width == 32 ? ~uint32_t{0} : (uint32_t{1} << width) - 1;
        std::vector<uint32_t> keys(distinct == 0 ? 0 : distinct);
        for (uint32_t& k : keys) k = rng() & mask;
        std::vector<Item> items(n);
        for (size_t i = 0; i < n; ++i) {
          items[i] = Item{distinct == 0 ? rng() & mask : keys[rng() % distinct],
                          static_cast<uint32_t>(i)};
        }
        // A digit above the keys' lowest is the same for every item.
        if (width == 22 && distinct == 0) {
          for (Item& item : items) item.key = (item.key & 0x3ff) | (uint32_t{1} << 21);
        }
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Item& a, const Item& b) { return a.key < b.key; });
        stable_radix_sort(items, scratch, [](const Item& item) { return item.key; });
        ASSERT_EQ(items, expected);
      }
    }
  }
}

}  // namespace
}  // namespace kest::core
