#include "agg/bucket/counts.h"

#include <algorithm>
#include <cstdint>

#include "core/check.h"

namespace kest::agg::bucket {

uint64_t IntCountMap::get(int64_t key) const noexcept {
  if (size_ == 0) return 0;
  const size_t mask = keys_.size() - 1;
  for (size_t i = static_cast<size_t>(int_key_hash(key)) & mask; counts_[i] != 0;
       i = (i + 1) & mask) {
    if (keys_[i] == key) return counts_[i];
  }
  return 0;
}

void IntCountMap::grow() {
  const size_t capacity = keys_.empty() ? 16 : keys_.size() * 2;
  std::vector<int64_t> keys(capacity);
  std::vector<uint64_t> counts(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (counts_[j] == 0) continue;
    size_t i = static_cast<size_t>(int_key_hash(keys_[j])) & mask;
    while (counts[i] != 0) i = (i + 1) & mask;
    keys[i] = keys_[j];
    counts[i] = counts_[j];
  }
  keys_ = std::move(keys);
  counts_ = std::move(counts);
}

namespace {

// LSD radix sort of distinct keys, 11 bits a pass on the key with its sign
// bit flipped (so unsigned order is signed order); a pass whose digit is the
// same for every key moves nothing and is skipped, so keys of a narrow range
// take two or three passes. A map of many keys (a column with about as many
// values as documents) sorts several times faster than by comparison.
void sort_by_key(std::vector<KeyCount>& pairs) {
  const size_t n = pairs.size();
  if (n < 1024) {
    // Keys are unique, so an unstable sort gives the one order.
    std::sort(pairs.begin(), pairs.end(),
              [](const KeyCount& a, const KeyCount& b) { return a.first < b.first; });
    return;
  }
  constexpr size_t kBits = 11;
  constexpr size_t kRadix = size_t{1} << kBits;
  constexpr size_t kPasses = (64 + kBits - 1) / kBits;
  const auto digit = [](int64_t key, size_t pass) {
    const uint64_t u = static_cast<uint64_t>(key) ^ (uint64_t{1} << 63);
    return static_cast<size_t>((u >> (pass * kBits)) & (kRadix - 1));
  };
  std::vector<size_t> counts(kRadix * kPasses, 0);
  for (const KeyCount& p : pairs) {
    for (size_t pass = 0; pass < kPasses; ++pass) ++counts[pass * kRadix + digit(p.first, pass)];
  }
  std::vector<KeyCount> other(n);
  for (size_t pass = 0; pass < kPasses; ++pass) {
    size_t* c = counts.data() + pass * kRadix;
    if (c[digit(pairs[0].first, pass)] == n) continue;
    size_t at = 0;
    for (size_t d = 0; d < kRadix; ++d) {
      const size_t k = c[d];
      c[d] = at;
      at += k;
    }
    for (const KeyCount& p : pairs) other[c[digit(p.first, pass)]++] = p;
    pairs.swap(other);
  }
}

}  // namespace

std::vector<KeyCount> IntCountMap::into_pairs() {
  std::vector<KeyCount> out;
  out.reserve(size_);
  for (size_t j = 0; j < keys_.size(); ++j) {
    if (counts_[j] != 0) out.emplace_back(keys_[j], counts_[j]);
  }
  keys_.clear();
  counts_.clear();
  size_ = 0;
  sort_by_key(out);
  return out;
}

DenseCounts::DenseCounts(int64_t base, uint64_t n) : base_(base) {
  KEST_CHECK(n >= 1 && n <= kMaxDenseCounts);
  KEST_CHECK(base <= INT64_MAX - static_cast<int64_t>(n - 1));
  slots_.assign(static_cast<size_t>(n), 0);
}

std::vector<KeyCount> DenseCounts::into_pairs() {
  std::vector<KeyCount> out;
  for (size_t p = 0; p < slots_.size(); ++p) {
    if (slots_[p] == 0) continue;
    // base + p stays in range: the constructor checked the last key fits.
    out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(base_) + p), slots_[p]);
    slots_[p] = 0;
  }
  return out;
}

std::vector<KeyCount> into_pairs(IndexCounts& counts) {
  return std::visit([](auto& c) { return c.into_pairs(); }, counts);
}

}  // namespace kest::agg::bucket
