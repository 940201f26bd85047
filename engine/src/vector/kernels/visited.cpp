#include "vector/kernels/visited.h"

#include <new>

namespace kest::vector {

std::unique_ptr<VisitedTracker> VisitedPool::take(size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<VisitedTracker> t = std::move(free_.back());
      free_.pop_back();
      t->reset();
      // The graphs of one field's commits share a pool: a tracker of an
      // earlier, smaller one grows.
      if (t->size() < size) t->grow(size);
      return t;
    }
  }
  return std::make_unique<VisitedTracker>(size);
}

void VisitedPool::give_back(std::unique_ptr<VisitedTracker> tracker) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() >= kPoolSize) return;
  try {
    free_.push_back(std::move(tracker));
  } catch (const std::bad_alloc&) {
    // Called from a guard's destructor, which memory running out must not
    // end the process from: the tracker is freed rather than kept.
  }
}

}  // namespace kest::vector
