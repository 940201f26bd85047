#pragma once

// Visited sets for graph walks: one 16-bit mark per ordinal and a generation,
// so that starting a new walk costs a counter increment rather than a clear.
// Trackers are pooled so that concurrent walks each get their own.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kest::vector {

class VisitedTracker {
 public:
  explicit VisitedTracker(size_t size) : marks_(size, 0) {}

  // Forgets every mark; the marks are cleared in full only when the
  // generation wraps.
  void reset() {
    if (generation_ == UINT16_MAX) {
      std::fill(marks_.begin(), marks_.end(), uint16_t{0});
      generation_ = 1;
    } else {
      ++generation_;
    }
  }
  bool visited(uint32_t i) const { return marks_[i] == generation_; }
  void mark(uint32_t i) { marks_[i] = generation_; }
  // Marks i and says whether it was unmarked before.
  bool insert(uint32_t i) {
    if (marks_[i] == generation_) return false;
    marks_[i] = generation_;
    return true;
  }
  // Marks every id of [ids, ids + n) and writes those unmarked before to
  // out, in order; returns how many. Without a branch on the marks, so that
  // the reads of a list's scattered marks overlap instead of waiting on each
  // guess. out must have room for n.
  size_t insert_all(const uint32_t* ids, size_t n, uint32_t* out) {
    uint16_t* marks = marks_.data();
    const uint16_t g = generation_;
    size_t fresh = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint32_t id = ids[j];
      out[fresh] = id;
      fresh += marks[id] != g;
      marks[id] = g;
    }
    return fresh;
  }
  size_t size() const { return marks_.size(); }
  // Room for ordinals below size, unmarked.
  void grow(size_t size) {
    if (size > marks_.size()) marks_.resize(size, 0);
  }

 private:
  std::vector<uint16_t> marks_;
  uint16_t generation_ = 1;
};

// Keeps at most kPoolSize trackers for reuse.
class VisitedPool {
 public:
  static constexpr size_t kPoolSize = 16;

  // A tracker with no marks for ordinals below size: a pooled one reset
  // (and grown), or a new one.
  std::unique_ptr<VisitedTracker> take(size_t size);
  void give_back(std::unique_ptr<VisitedTracker> tracker) noexcept;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<VisitedTracker>> free_;
};

// Owns one tracker of a pool for the length of a walk.
class VisitedGuard {
 public:
  VisitedGuard(VisitedPool& pool, size_t size) : pool_(pool), tracker_(pool.take(size)) {}
  ~VisitedGuard() { pool_.give_back(std::move(tracker_)); }
  VisitedGuard(const VisitedGuard&) = delete;
  VisitedGuard& operator=(const VisitedGuard&) = delete;

  VisitedTracker& operator*() { return *tracker_; }
  VisitedTracker* operator->() { return tracker_.get(); }

 private:
  VisitedPool& pool_;
  std::unique_ptr<VisitedTracker> tracker_;
};

}  // namespace kest::vector
