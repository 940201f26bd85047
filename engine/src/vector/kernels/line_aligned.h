#pragma once

// Buffers that start on a cache line. A walk reads whole rows in random
// order; a row whose size is a multiple of 64 bytes then spans exactly its
// own lines, where from an ordinary heap buffer (16 bytes past a line) every
// row would pull in one line more: a 512-byte float row nine lines, a
// 128-byte int8 row three instead of two.

#include <cstddef>
#include <new>
#include <vector>

namespace kest::vector {

inline constexpr size_t kCacheLine = 64;

template <typename T>
struct LineAllocator {
  using value_type = T;

  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kCacheLine}));
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t{kCacheLine}); }

  template <typename U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace kest::vector
