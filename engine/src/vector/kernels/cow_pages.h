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

#include "vector/kernels/held_alone.h"
#include "vector/kernels/huge_pages.h"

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
      // Room for the slab first, so that a slab made is never lost.
      if (slabs_.size() == slabs_.capacity()) {
        slabs_.reserve(std::max<size_t>(8, 2 * slabs_.size()));
      }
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
  // Called from a page's destructor, which memory running out must not end
  // the process from: a block that cannot be listed as free stays unused
  // until the arena goes.
  void give(void* p) noexcept {
    std::lock_guard lock(mu_);
    try {
      free_.push_back(p);
    } catch (const std::bad_alloc&) {
    }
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

  // at() for a maker whose threads copy pages (write_shared) while others read.
  const T* at_shared(uint64_t i) const {
    T*& page = const_cast<T*&>(raw_[i >> shift_]);
    return std::atomic_ref<T*>(page).load(std::memory_order_acquire) + (i & mask_) * stride_;
  }

  // Item i (below size()) to write, for the maker holding `owner`: its page
  // is copied first unless that maker made it.
  T* write(uint64_t i, uint64_t owner) {
    const uint64_t p = i >> shift_;
    if (owners_[p] != owner) take_page(p, owner, false);
    return raw_[p] + (i & mask_) * stride_;
  }

  // write() for a maker whose threads write items of one page at once, each
  // item under a lock of its own (readers of an item hold its lock too, and
  // read through at_shared). A page is copied once, under copy_mu, and its
  // new address published before its owner: a thread that finds the page
  // its own writes into the copy, and no thread writes into the page being
  // copied, which belongs to frozen states.
  T* write_shared(uint64_t i, uint64_t owner, std::mutex& copy_mu) {
    const uint64_t p = i >> shift_;
    if (std::atomic_ref<uint64_t>(owners_[p]).load(std::memory_order_acquire) != owner) {
      std::lock_guard lock(copy_mu);
      if (std::atomic_ref<uint64_t>(owners_[p]).load(std::memory_order_relaxed) != owner) {
        take_page(p, owner, true);
      }
    }
    return std::atomic_ref<T*>(raw_[p]).load(std::memory_order_acquire) + (i & mask_) * stride_;
  }

  // Keeps the first n items (n at most size()). The last page is shared
  // still: a maker that grows again copies it before writing its tail.
  void truncate(uint64_t n) {
    if (n >= size_) return;
    size_ = n;
    const uint64_t pages = (n + mask_) >> shift_;
    pages_.resize(pages);
    raw_.resize(pages);
    owners_.resize(pages);
  }

  // Frees the pages write_shared replaced, once no thread may still read
  // them through an address it loaded before.
  void release_retired() { retired_.clear(); }

  // A copy whose pages are all its own (owner's), sharing none with this.
  CowPages unshared(uint64_t owner) const {
    CowPages out = *this;
    for (uint64_t p = 0; p < out.pages_.size(); ++p) out.copy_page(p, owner);
    return out;
  }

  // Grows to n items; the new ones are value-initialised, in pages of the
  // maker holding `owner`.
  void grow(uint64_t n, uint64_t owner) {
    if (n <= size_) return;
    const uint64_t pages = (n + mask_) >> shift_;
    // The last page's unused tail may be written by another state made from
    // the same one: this maker takes its own copy before writing there.
    if (size_ & mask_) {
      T* last = write(size_ - 1, owner);
      // Items a truncation left behind in the tail are cleared.
      const uint64_t tail = std::min(n, (size_ | mask_) + 1) - size_;
      std::fill(last + stride_, last + stride_ + tail * stride_, T{});
    }
    while (pages_.size() < pages) {
      pages_.push_back(std::make_shared<Page>(owner, stride_ << shift_, arena_));
      raw_.push_back(pages_.back()->items);
      owners_.push_back(owner);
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

  // Makes page p owner's: a page no other table holds is taken as it is,
  // a shared one copied. `retire` keeps the page replaced until
  // release_retired, for threads that may be reading it still.
  void take_page(uint64_t p, uint64_t owner, bool retire) {
    // Only this table holds the page, and no other can come to hold it
    // before this maker publishes it again; the last reader that held it
    // has finished reading it.
    if (held_alone(pages_[p])) {
      pages_[p]->owner = owner;
      std::atomic_ref<uint64_t>(owners_[p]).store(owner, std::memory_order_release);
      return;
    }
    if (retire) retired_.push_back(pages_[p]);
    copy_page(p, owner);
  }

  void copy_page(uint64_t p, uint64_t owner) {
    auto copy = std::make_shared<Page>(owner, stride_ << shift_, arena_);
    std::copy(pages_[p]->items, pages_[p]->items + (stride_ << shift_), copy->items);
    pages_[p] = std::move(copy);
    std::atomic_ref<T*>(raw_[p]).store(pages_[p]->items, std::memory_order_release);
    std::atomic_ref<uint64_t>(owners_[p]).store(owner, std::memory_order_release);
  }

  // Trivial items come from huge pages (null: each page on its own).
  std::shared_ptr<PageArena> arena_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::vector<T*> raw_;
  // Each page's maker, as pages_ holds it, where write_shared reads it
  // while another thread replaces the page.
  std::vector<uint64_t> owners_;
  std::vector<std::shared_ptr<Page>> retired_;
  uint64_t size_ = 0;
  uint64_t stride_;
  unsigned shift_;
  uint64_t mask_;
};

}  // namespace kest::vector
