#pragma once

// Rows of one width kept in chunks of a fixed power-of-two number of rows,
// so that any number of stores (a writer's builder and the frozen graphs of
// the commits it made) can share the rows they have in common: a row never
// changes once written, and a store reads only the rows below its own size.
//
// A chunk records how far it has been written. A store appends into its
// last chunk only when it is the one whose next row that is; when another
// store sharing the chunk has written past it (or the chunk is full), the
// chunk's first rows are copied into a new chunk of its own. So two stores
// never write one row, and a row a store reads was written before the store
// got it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "vector/kernels/huge_pages.h"

namespace kest::vector {

namespace detail {

// A full chunk is about this large: a huge page, where the machine has them.
inline constexpr uint64_t kChunkBytes = uint64_t{2} << 20;
// A store's first chunk starts with room for this many rows and doubles.
inline constexpr uint64_t kFirstChunkRows = 64;

}  // namespace detail

template <typename T>
class ChunkedRows {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ChunkedRows() : ChunkedRows(1) {}
  explicit ChunkedRows(uint64_t width) : width_(std::max<uint64_t>(width, 1)) {
    const uint64_t rows = std::max<uint64_t>(detail::kChunkBytes / (width_ * sizeof(T)), 1);
    shift_ = 0;
    while ((uint64_t{2} << shift_) <= rows) ++shift_;
    mask_ = (uint64_t{1} << shift_) - 1;
  }

  uint64_t size() const { return size_; }
  uint64_t width() const { return width_; }
  unsigned shift() const { return shift_; }
  uint64_t mask() const { return mask_; }
  // The chunk table the walk reads: row i is table()[i >> shift()] + (i & mask()) × width().
  const T* const* table() const { return raw_.data(); }

  const T* row(uint64_t i) const { return raw_[i >> shift_] + (i & mask_) * width_; }
  std::span<const T> row_span(uint64_t i) const { return {row(i), width_}; }

  // Appends one row of width() values.
  void append(const T* values) {
    T* slot = claim(size_);
    std::memcpy(slot, values, width_ * sizeof(T));
    ++size_;
  }

  // Keeps the first n rows (n at most size()).
  void truncate(uint64_t n) {
    if (n >= size_) return;
    size_ = n;
    const uint64_t chunks = (n + mask_) >> shift_;
    chunks_.resize(chunks);
    raw_.resize(chunks);
  }

  // The first n rows (n at most size()) of this store, sharing its chunks.
  ChunkedRows prefix(uint64_t n) const {
    ChunkedRows out = *this;
    out.truncate(n);
    return out;
  }

  // Whether row i of both stores is the same memory (tests and diagnostics).
  bool shares_row(const ChunkedRows& other, uint64_t i) const {
    return i < size_ && i < other.size_ && row(i) == other.row(i);
  }

 private:
  struct Chunk {
    Chunk(uint64_t rows, uint64_t width)
        : capacity(rows),
          align(std::align_val_t{rows * width * sizeof(T) >= detail::kChunkBytes ? detail::kChunkBytes
                                                                        : 64}),
          data(static_cast<T*>(::operator new(rows * width * sizeof(T), align))) {
      // A full chunk is walked at random like the rest of the graph: on huge
      // pages before it is first touched.
      if (static_cast<uint64_t>(align) == detail::kChunkBytes) {
        advise_huge_pages(data, rows * width * sizeof(T));
      }
    }
    ~Chunk() { ::operator delete(data, align); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    const uint64_t capacity;
    const std::align_val_t align;
    T* const data;
    // Rows written so far by whichever store sharing the chunk got there.
    std::atomic<uint64_t> filled{0};
  };

  // The memory of row r (= size_), which this store may write.
  T* claim(uint64_t r) {
    const uint64_t index = r >> shift_;
    const uint64_t at = r & mask_;
    const uint64_t full = mask_ + 1;
    if (index == chunks_.size()) {
      const uint64_t rows = index == 0 ? std::min(full, detail::kFirstChunkRows) : full;
      chunks_.push_back(std::make_shared<Chunk>(rows, width_));
      raw_.push_back(chunks_.back()->data);
    }
    Chunk* chunk = chunks_[index].get();
    uint64_t expected = at;
    if (at < chunk->capacity &&
        chunk->filled.compare_exchange_strong(expected, at + 1, std::memory_order_acq_rel)) {
      return chunk->data + at * width_;
    }
    // Someone else wrote past this store's end, or the chunk is full: the
    // rows this store has are copied into a chunk of its own.
    const uint64_t rows = at < chunk->capacity ? chunk->capacity : std::min(full, 2 * chunk->capacity);
    auto fresh = std::make_shared<Chunk>(rows, width_);
    std::memcpy(fresh->data, chunk->data, at * width_ * sizeof(T));
    fresh->filled.store(at + 1, std::memory_order_relaxed);
    chunks_[index] = std::move(fresh);
    raw_[index] = chunks_[index]->data;
    return raw_[index] + at * width_;
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<T*> raw_;
  uint64_t size_ = 0;
  uint64_t width_;
  unsigned shift_ = 0;
  uint64_t mask_ = 0;
};

}  // namespace kest::vector
