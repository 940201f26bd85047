/*
 * Pools VisitedTracker objects for reuse. take drops pooled trackers of another size, resets and
 * returns a matching one, or makes a new one; give_back keeps at most kPoolSize trackers.
 */
#include "vector/visited.h"

namespace kest::vector {

std::unique_ptr<VisitedTracker> VisitedPool::take(size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!free_.empty() && free_.back()->size() != size) free_.pop_back();
    if (!free_.empty()) {
      std::unique_ptr<VisitedTracker> t = std::move(free_.back());
      free_.pop_back();
      t->reset();
      return t;
    }
  }
  return std::make_unique<VisitedTracker>(size);
}

void VisitedPool::give_back(std::unique_ptr<VisitedTracker> tracker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.size() < kPoolSize) free_.push_back(std::move(tracker));
}

}  // namespace kest::vector
