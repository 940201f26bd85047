#pragma once

// Items of a fixed stride kept in pages of a power-of-two number of items,
// shared between the frozen states of one graph: a state made from another
// copies the page table, and a page only when it writes into it. Each page
// records the state (by its maker's token) that made it; only that maker
// writes into it, and only before it publishes the state.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "vector/huge_pages.h"

namespace kest::vector {

// A fresh token for a state being made: the pages it makes are its own.
inline uint64_t next_page_owner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Where the pages of one kind of one graph's states come from: blocks of one
// size carved from huge pages, so that a walk reading lists at random
// across a large graph misses the TLB no more than in one large buffer.
// Blocks freed by states that are gone are taken again first.
class PageArena {
 public:
  explicit PageArena(size_t block_bytes) : block_((block_bytes + 63) / 64 * 64) {}
  ~PageArena() {
    for (void* slab : slabs_) ::operator delete(slab, std::align_val_t{kSlabBytes});
  }
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;

  size_t block_bytes() const { return block_; }
  void* take() {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      void* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (slabs_.empty() || left_ < block_) {
      const size_t bytes = std::max(kSlabBytes, block_);
      void* slab = ::operator new(bytes, std::align_val_t{kSlabBytes});
      advise_huge_pages(slab, bytes);
      slabs_.push_back(slab);
      next_ = static_cast<char*>(slab);
      left_ = bytes;
    }
    void* p = next_;
    next_ += block_;
    left_ -= block_;
    return p;
  }
  void give(void* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }

 private:
  static constexpr size_t kSlabBytes = size_t{2} << 20;
  const size_t block_;
  std::mutex mu_;
  std::vector<void*> slabs_;
  std::vector<void*> free_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

template <typename T>
class CowPages {
 public:
  CowPages() : CowPages(1, 10) {}
  CowPages(uint64_t stride, unsigned page_shift)
      : stride_(std::max<uint64_t>(stride, 1)),
        shift_(page_shift),
        mask_((uint64_t{1} << page_shift) - 1) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      arena_ = std::make_shared<PageArena>((stride_ << shift_) * sizeof(T));
    }
  }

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
      auto copy = std::make_shared<Page>(owner, stride_ << shift_, arena_);
      std::copy(pages_[p]->items, pages_[p]->items + (stride_ << shift_), copy->items);
      pages_[p] = std::move(copy);
      raw_[p] = pages_[p]->items;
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
      pages_.push_back(std::make_shared<Page>(owner, stride_ << shift_, arena_));
      raw_.push_back(pages_.back()->items);
    }
    size_ = n;
  }

  // Whether item i of both is the same memory (tests and diagnostics).
  bool shares_item(const CowPages& other, uint64_t i) const {
    return i < size_ && i < other.size_ && at(i) == other.at(i);
  }

 private:
  struct Page {
    Page(uint64_t o, uint64_t n, std::shared_ptr<PageArena> a) : owner(o), arena(std::move(a)) {
      if (arena) {
        items = static_cast<T*>(arena->take());
        std::memset(static_cast<void*>(items), 0, n * sizeof(T));
      } else {
        items = new T[n]();
      }
    }
    ~Page() {
      if (arena) {
        arena->give(items);
      } else {
        delete[] items;
      }
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    uint64_t owner;
    std::shared_ptr<PageArena> arena;
    T* items = nullptr;
  };

  // Trivial items come from huge pages (null: each page on its own).
  std::shared_ptr<PageArena> arena_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::vector<T*> raw_;
  uint64_t size_ = 0;
  uint64_t stride_;
  unsigned shift_;
  uint64_t mask_;
};

}  // namespace kest::vector
