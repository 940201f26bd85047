#pragma once

// The inverted tests' operator new notes the largest single allocation while
// a watch is armed, so that a decoder that sizes a buffer from a damaged
// count is seen even when the allocation succeeds. Not for use by two
// threads at once.

#include <cstddef>

namespace kest::testing {

class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // The largest size asked of operator new since the watch was armed.
  size_t largest() const;
};

}  // namespace kest::testing
