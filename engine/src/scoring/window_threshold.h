#pragma once

// The threshold h a disjunction's window kernels prune against: the least
// score a document must reach to enter the full collector, 0 while nothing
// may be passed over.
//
// A search's total says "eq" only when no match was passed over, so every
// match a kernel leaves out must be told to the collector. Kernels leave
// documents out only through this object, and it tells the collector each
// time it leaves out a match: no path can drop one and forget the note.

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/check.h"
#include "core/ids.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {

// The tests lanes() makes of a word's 64 floats against a value h.
enum class LaneTest {
  NotBelow,  // !(v[j] < h): a NaN counts as reaching
  Above,     // v[j] > h: a NaN does not
};

// Bit j set where v[j] passes the test, for the 64 floats of a word of
// slots. Four lanes a compare: the optimised build's flags leave the scalar
// loop a compare, a flag and a shift per slot, a quarter of a window
// kernel's time.
template <LaneTest kTest>
KEST_ALWAYS_INLINE uint64_t lanes(const float* v, float h) {
  uint64_t out = 0;
#if defined(__SSE2__)
  const __m128 t = _mm_set1_ps(h);
  for (size_t j = 0; j < 64; j += 4) {
    const __m128 x = _mm_loadu_ps(v + j);
    const __m128 pass = kTest == LaneTest::NotBelow ? _mm_cmpnlt_ps(x, t) : _mm_cmpgt_ps(x, t);
    out |= uint64_t{static_cast<uint32_t>(_mm_movemask_ps(pass))} << j;
  }
#else
  for (size_t j = 0; j < 64; ++j) {
    const bool pass = kTest == LaneTest::NotBelow ? !(v[j] < h) : v[j] > h;
    out |= uint64_t{pass} << j;
  }
#endif
  return out;
}

KEST_ALWAYS_INLINE uint64_t lanes_reaching(const float* v, float h) {
  return lanes<LaneTest::NotBelow>(v, h);
}
KEST_ALWAYS_INLINE uint64_t lanes_above_zero(const float* v) {
  return lanes<LaneTest::Above>(v, 0.0f);
}

class Threshold {
 public:
  // prune: whether documents that cannot enter the full collector may go
  // uncounted; without it h stays 0.
  Threshold(TopDocsCollector& collector, SegmentId segment, bool prune)
      : collector_(collector), segment_(segment), prune_(prune) {}

  // Takes the collector's minimum for the next window.
  void start_window() {
    h_ = 0.0f;
    if (prune_ && collector_.full()) {
      const float m = collector_.min_competitive_score();
      if (m > 0.0f) h_ = m;
    }
  }
  float h() const noexcept { return h_; }
  bool pruning() const noexcept { return h_ > 0.0f; }
  bool skipped() const noexcept { return collector_.skipped(); }

  // Matches left out on their bounds, whichever: a window or a part of one
  // whose bounds stay below h, a clause's entries passed over.
  void drop() { collector_.note_skipped(); }

  // Whether a match bounded by bound may reach h; one that may not is
  // left out.
  KEST_ALWAYS_INLINE bool admits(float bound) {
    if (h_ > 0.0f && bound < h_) {
      collector_.note_skipped();
      return false;
    }
    return true;
  }

  // Offers doc at score s unless it is left out below h, and raises h to
  // the minimum of a full collector. Answers 1 when offered.
  KEST_ALWAYS_INLINE uint64_t offer(DocId doc, float s) {
    if (!admits(s)) return 0;
    const float m = collector_.offer(doc, segment_, s);
    if (prune_ && collector_.full() && m > h_) h_ = m;
    return 1;
  }

  // The slots of a word of 64 whose bounds (bounds[0..63]) reach h, among
  // those that may be matches (possible); those of them that are matches
  // (matched() & possible, asked only when some slot falls below) and fall
  // below are left out.
  template <typename Matched>
  KEST_ALWAYS_INLINE uint64_t keep(const float* bounds, uint64_t possible, const Matched& matched) {
    const uint64_t kept = lanes_reaching(bounds, h_) & possible;
    const uint64_t below = possible & ~kept;
    if (below != 0 && !collector_.skipped() && (matched() & below) != 0) {
      collector_.note_skipped();
    }
    return kept;
  }
  // keep where every possible slot is a match.
  KEST_ALWAYS_INLINE uint64_t keep(const float* bounds, uint64_t matched) {
    return keep(bounds, matched, [] { return ~uint64_t{0}; });
  }

 private:
  TopDocsCollector& collector_;
  SegmentId segment_;
  bool prune_;
  float h_ = 0.0f;
};

}  // namespace kest::scoring
