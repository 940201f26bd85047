#pragma once

// The two heaps of a best-first walk of one graph layer: candidates to
// expand (nearest on top) and results (farthest on top, at most ef). Both
// order by distance alone, under the NaN-last total order.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "vector/kernels/distance.h"

namespace kest::vector {

class Beam {
 public:
  explicit Beam(uint64_t ef = 0) : ef_(ef) {}

  // Empties both heaps for a new walk of width ef, keeping their storage so
  // that a reused beam allocates nothing.
  void reset(uint64_t ef) {
    ef_ = ef;
    candidates_.clear();
    results_.clear();
  }

  // The farthest result, or the largest finite float while there is none.
  float worst() const {
    return results_.empty() ? std::numeric_limits<float>::max() : results_.front().distance;
  }
  // Whether a neighbour at distance d is worth a place in the beam.
  bool admits(float d) const { return distance_less(d, worst()) || results_.size() < ef_; }

  // The candidate next() would give now, or null when there is none.
  const Hit* nearest_candidate() const { return candidates_.empty() ? nullptr : &candidates_.front(); }

  void push_candidate(const Hit& hit) {
    candidates_.push_back(hit);
    std::push_heap(candidates_.begin(), candidates_.end(), Farther{});
  }
  // Adds a result, dropping the farthest when there are more than ef.
  void push_result(const Hit& hit) {
    results_.push_back(hit);
    std::push_heap(results_.begin(), results_.end(), Closer{});
    if (results_.size() > ef_) {
      std::pop_heap(results_.begin(), results_.end(), Closer{});
      results_.pop_back();
    }
  }
  // The nearest candidate into `out`; false when none is left or the
  // nearest is farther than every result of a full beam (the walk ends).
  bool next(Hit& out) {
    if (candidates_.empty()) return false;
    std::pop_heap(candidates_.begin(), candidates_.end(), Farther{});
    out = candidates_.back();
    candidates_.pop_back();
    return !(distance_less(worst(), out.distance) && results_.size() >= ef_);
  }
  // The results sorted in place by ascending distance (stable); they stay
  // the beam's until the next reset.
  const std::vector<Hit>& sorted() {
    std::stable_sort(results_.begin(), results_.end(), hit_closer);
    return results_;
  }

 private:
  // Comparators as types rather than function pointers, so that the heap
  // operations compare inline instead of calling through a pointer.
  struct Closer {
    bool operator()(const Hit& a, const Hit& b) const { return hit_closer(a, b); }
  };
  struct Farther {
    bool operator()(const Hit& a, const Hit& b) const { return hit_closer(b, a); }
  };

  uint64_t ef_;
  std::vector<Hit> candidates_;
  std::vector<Hit> results_;
};

}  // namespace kest::vector
