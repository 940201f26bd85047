#pragma once

// A little-endian array read in place: column and presence views hand these
// out so hot loops index stored counts and values as plain arrays, without
// copying and without type-punning the bytes.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace kest::columnar {

template <typename T>
class LeArray {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);

 public:
  LeArray() = default;
  // REQUIRES: `data` holds size * sizeof(T) bytes.
  LeArray(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // REQUIRES: i < size() (checked in debug builds only: callers index with
  // slots and ranks that opening the column has already bounded).
  T operator[](size_t i) const {
    assert(i < size_);
    if constexpr (sizeof(T) == 4) {
      return static_cast<T>(load_le32(data_ + 4 * i));
    } else {
      return static_cast<T>(load_le64(data_ + 8 * i));
    }
  }
  std::span<const uint8_t> bytes() const noexcept { return {data_, size_ * sizeof(T)}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using U32Array = LeArray<uint32_t>;
using U64Array = LeArray<uint64_t>;

}  // namespace kest::columnar
