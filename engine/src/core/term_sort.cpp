#include "core/term_sort.h"

#include <algorithm>
#include <cstring>

namespace kest {
namespace {

// Eight bytes of a term from `from`, big-endian and zero-padded: comparing
// the words of two terms from the start orders them as their bytes do,
// unless all compared words are equal.
uint64_t order_word(std::string_view term, size_t from) {
  uint8_t bytes[8] = {};
  if (term.size() > from) {
    std::memcpy(bytes, term.data() + from, std::min<size_t>(term.size() - from, 8));
  }
  uint64_t key = 0;
  for (uint8_t b : bytes) key = (key << 8) | b;
  return key;
}

}  // namespace

// Sorting on two integer words first, with the bytes compared only when both
// are equal, takes about a quarter of the time of comparing the views
// throughout (100k English words: 9 ms against 40 ms). A merge sort:
// std::sort fell back to heapsort on terms that arrive in runs already in
// order (117k WordNet ids: 4 ms against 10 ms).
void sort_terms(std::span<const std::string_view> terms, std::vector<uint32_t>& order) {
  struct Keyed {
    uint64_t first;
    uint64_t second;
    uint32_t term;
  };
  std::vector<Keyed> keyed(terms.size());
  for (uint32_t t = 0; t < terms.size(); ++t) {
    keyed[t] = Keyed{order_word(terms[t], 0), order_word(terms[t], 8), t};
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    return terms[a.term] < terms[b.term];
  });
  order.resize(terms.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].term;
}

}  // namespace kest
