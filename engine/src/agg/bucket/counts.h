#pragma once

// Counts of documents per signed 64-bit key index, the common currency of
// the histogram, date-histogram and numeric terms collectors. Two containers
// with one shape: IntCountMap for any set of key indexes, DenseCounts for a
// small range known before counting starts. A collector picks one up front
// and keeps it; collectors are templates over the container, so the choice
// costs no branch per value.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace kest::agg::bucket {

// The most slots a DenseCounts may have (128 KiB of counts).
inline constexpr uint64_t kMaxDenseCounts = 16384;

using KeyCount = std::pair<int64_t, uint64_t>;

// Seedless: equal keys hash equally in every map and every process, so
// per-segment maps can be compared and merged without rehashing surprises.
constexpr uint64_t int_key_hash(int64_t key) noexcept {
  uint64_t h = static_cast<uint64_t>(key);
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  return h ^ (h >> 32);
}

// Open addressing with linear probing. A slot is empty while its count is 0:
// every entry is made by adding at least 1, so no key needs to be reserved
// as a marker and every i64 can be counted.
class IntCountMap {
 public:
  IntCountMap() = default;

  void increment(int64_t key) { add(key, 1); }
  // Adds n (n == 0 adds nothing and makes no entry).
  void add(int64_t key, uint64_t n) {
    if (n == 0) return;
    if ((size_ + 1) * 2 > keys_.size()) grow();
    const size_t mask = keys_.size() - 1;
    size_t i = static_cast<size_t>(int_key_hash(key)) & mask;
    while (counts_[i] != 0) {
      if (keys_[i] == key) {
        counts_[i] += n;
        return;
      }
      i = (i + 1) & mask;
    }
    keys_[i] = key;
    counts_[i] = n;
    ++size_;
  }
  // The count of key, 0 when it was never counted.
  uint64_t get(int64_t key) const noexcept;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Every (key, count), ascending by key; leaves the map empty.
  std::vector<KeyCount> into_pairs();

 private:
  void grow();

  std::vector<int64_t> keys_;
  std::vector<uint64_t> counts_;
  size_t size_ = 0;
};

// Counts of the key indexes [base, base + n); anything outside is ignored.
class DenseCounts {
 public:
  // REQUIRES: 1 <= n <= kMaxDenseCounts (the creator checked the range).
  DenseCounts(int64_t base, uint64_t n);

  void increment(int64_t key) noexcept {
    int64_t p = 0;
    if (__builtin_sub_overflow(key, base_, &p)) return;
    if (static_cast<uint64_t>(p) >= slots_.size()) return;  // negative p wraps high
    ++slots_[static_cast<size_t>(p)];
  }
  int64_t base() const noexcept { return base_; }
  uint64_t length() const noexcept { return slots_.size(); }
  // Direct access for collectors that have already range-checked.
  uint64_t* slots() noexcept { return slots_.data(); }
  // Every (key, count) with a count, ascending by key; leaves zeros behind.
  std::vector<KeyCount> into_pairs();

 private:
  int64_t base_;
  std::vector<uint64_t> slots_;
};

// One of the two, when the choice has to be carried as a value.
using IndexCounts = std::variant<IntCountMap, DenseCounts>;

inline void increment(IndexCounts& counts, int64_t key) {
  std::visit([key](auto& c) { c.increment(key); }, counts);
}
std::vector<KeyCount> into_pairs(IndexCounts& counts);

}  // namespace kest::agg::bucket
