#pragma once

// Items of a fixed stride kept in pages of a power-of-two number of items,
// shared between the frozen states of one graph: a state made from another
// copies the page table, and a page only when it writes into it. Each page
// records the state (by its maker's token) that made it; only that maker
// writes into it, and only before it publishes the state.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kest::vector {

// A fresh token for a state being made: the pages it makes are its own.
inline uint64_t next_page_owner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

template <typename T>
class CowPages {
 public:
  CowPages() : CowPages(1, 10) {}
  CowPages(uint64_t stride, unsigned page_shift)
      : stride_(std::max<uint64_t>(stride, 1)),
        shift_(page_shift),
        mask_((uint64_t{1} << page_shift) - 1) {}

  uint64_t size() const { return size_; }
  uint64_t stride() const { return stride_; }
  unsigned shift() const { return shift_; }
  uint64_t mask() const { return mask_; }
  uint64_t page_count() const { return pages_.size(); }
  // The page table the walk reads: item i is table()[i >> shift()] + (i & mask()) × stride().
  const T* const* table() const { return raw_.data(); }

  const T* at(uint64_t i) const { return raw_[i >> shift_] + (i & mask_) * stride_; }

  // Item i (below size()) to write, for the maker holding `owner`: its page
  // is copied first unless that maker made it.
  T* write(uint64_t i, uint64_t owner) {
    const uint64_t p = i >> shift_;
    if (pages_[p]->owner != owner) {
      auto copy = std::make_shared<Page>(owner, stride_ << shift_);
      std::copy(pages_[p]->items.get(), pages_[p]->items.get() + (stride_ << shift_),
                copy->items.get());
      pages_[p] = std::move(copy);
      raw_[p] = pages_[p]->items.get();
    }
    return raw_[p] + (i & mask_) * stride_;
  }

  // Grows to n items; the new ones are value-initialised, in pages of the
  // maker holding `owner`.
  void grow(uint64_t n, uint64_t owner) {
    if (n <= size_) return;
    const uint64_t pages = (n + mask_) >> shift_;
    // The last page's unused tail may be written by another state made from
    // the same one: this maker takes its own copy before writing there.
    if (size_ & mask_) write(size_ - 1, owner);
    while (pages_.size() < pages) {
      pages_.push_back(std::make_shared<Page>(owner, stride_ << shift_));
      raw_.push_back(pages_.back()->items.get());
    }
    size_ = n;
  }

  // Whether item i of both is the same memory (tests and diagnostics).
  bool shares_item(const CowPages& other, uint64_t i) const {
    return i < size_ && i < other.size_ && at(i) == other.at(i);
  }

 private:
  struct Page {
    Page(uint64_t o, uint64_t n) : owner(o), items(new T[n]()) {}
    uint64_t owner;
    std::unique_ptr<T[]> items;
  };

  std::vector<std::shared_ptr<Page>> pages_;
  std::vector<T*> raw_;
  uint64_t size_ = 0;
  uint64_t stride_;
  unsigned shift_;
  uint64_t mask_;
};

}  // namespace kest::vector
