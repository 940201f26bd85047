#pragma once

// A stable sort of items by a 32-bit key, digit by digit from the lowest
// (a least significant digit first radix sort).
//
// A union of term postings gathers its matches list after list and sorts
// them by document: hundreds of thousands of entries whose keys are bounded
// by the segment's document count. A comparison sort spent half of such a
// query's time there; two counting passes over 10-bit digits cover a
// million documents. The digits are sized by the largest key present, so
// any key sorts right, in as many passes as its width needs. Stability is
// what keeps a document's scores in the order they were added, so that
// their float sum is the same every time.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest::core {

// Below this many items a comparison sort is cheaper than the counting
// passes, whose tables alone take 2,048 slots each.
inline constexpr size_t kRadixSortMinItems = 256;
inline constexpr unsigned kRadixDigitBits = 11;

// Sorts items by key(item), keeping the order of items with equal keys.
// scratch is working room, resized as needed; the sorted items end in items.
template <typename T, typename Key>
void stable_radix_sort(std::vector<T>& items, std::vector<T>& scratch, const Key& key) {
  if (items.size() < kRadixSortMinItems) {
    std::stable_sort(items.begin(), items.end(),
                     [&key](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  uint32_t largest = 0;
  for (const T& item : items) largest = std::max<uint32_t>(largest, key(item));
  const unsigned bits = std::max(1u, static_cast<unsigned>(std::bit_width(largest)));
  const unsigned passes = (bits + kRadixDigitBits - 1) / kRadixDigitBits;
  const unsigned digit = (bits + passes - 1) / passes;
  const uint32_t mask = (uint32_t{1} << digit) - 1;
  scratch.resize(items.size());
  std::array<uint32_t, (size_t{1} << kRadixDigitBits) + 1> start{};
  std::vector<T>* from = &items;
  std::vector<T>* to = &scratch;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * digit;
    std::fill(start.begin(), start.begin() + mask + 2, 0u);
    for (const T& item : *from) ++start[((key(item) >> shift) & mask) + 1];
    // A pass whose digit is the same for every item moves nothing.
    if (start[((key(from->front()) >> shift) & mask) + 1] == from->size()) continue;
    for (uint32_t d = 1; d <= mask + 1; ++d) start[d] += start[d - 1];
    T* out = to->data();
    for (const T& item : *from) out[start[(key(item) >> shift) & mask]++] = item;
    std::swap(from, to);
  }
  if (from != &items) items.swap(*from);
}

}  // namespace kest::core
