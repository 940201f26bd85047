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
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/check.h"
#include "core/ids.h"
#include "scoring/score_order.h"
#include "scoring/scorer.h"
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

// The threshold is the only way a window kernel leaves documents out, and
// each of its ways tells the collector in the same call:
//   - admits: a document (or a part of a window) bounded in the score's
//     order, or by a SumBound added in another order, whose bound falls
//     below h;
//   - keep, keep_each, keep_words: the documents of a word of window bits
//     (or of the whole window) that a kernel does not keep;
//   - a clause's window passed over: told when the window closes
//     (close_window), for every clause still standing below the window's end
//     whichever kernel left it there, so no kernel tells it by hand;
//   - passed_over: the entries a clause moved over without reading them;
//   - own_skips: the documents a clause told a least score skipped on its
//     own.
// h itself is not handed out: a kernel compares with it only through these.
// The window loop alone reads it, to split the clauses (start_window), and
// reaches classifies sets of clauses without leaving anything out.
class Threshold {
 public:
  // prune: whether documents that cannot enter the full collector may go
  // uncounted; without it h stays 0. clauses: how many clauses the
  // disjunction adds, for the rounding margin of a SumBound.
  Threshold(TopDocsCollector& collector, SegmentId segment, bool prune, size_t clauses)
      : collector_(collector), segment_(segment), prune_(prune), clauses_(clauses) {}

  // Takes the collector's minimum for the next window; answers it, h, for
  // the window loop to split the clauses at.
  float start_window() {
    h_ = 0.0f;
    if (prune_ && collector_.full()) {
      const float m = collector_.min_competitive_score();
      if (m > 0.0f) h_ = m;
    }
    bar_ = h_ > 0.0f ? h_ : -std::numeric_limits<float>::infinity();
    cut_ = SumCut(h_, clauses_);
    return h_;
  }
  // Ends the window [.., end): first is the least document a clause stands
  // on after it. A clause still standing below end passed its entries from
  // there to end over unread.
  void close_window(DocId first, DocId end) {
    if (first < end) note();
  }
  bool pruning() const noexcept { return h_ > 0.0f; }
  bool skipped() const noexcept { return collector_.skipped(); }
  // Whether a bound summed in the score's order reaches h: for choosing
  // which clauses or sets of them a kernel reads; it leaves nothing out.
  bool reaches(float bound) const noexcept { return !(bound < h_); }
  // reaches for a bound summed in another order than the score, compared
  // past the rounding margin; it too leaves nothing out.
  bool reaches(SumBound bound) const noexcept { return cut_.admits(bound); }

  // Whether a match bounded by bound, summed in the score's order, may
  // reach h; one that may not is left out.
  KEST_ALWAYS_INLINE bool admits(float bound) {
    if (bound < bar_) {
      note();
      return false;
    }
    return true;
  }
  // admits for documents of which may_match tells whether any may be a
  // match (a part of a window holding some clause's block): left out, they
  // are told only then.
  KEST_ALWAYS_INLINE bool admits(float bound, bool may_match) {
    if (bound < bar_) {
      if (may_match) note();
      return false;
    }
    return true;
  }
  // admits for a bound added in another order than the score, compared past
  // the rounding margin.
  KEST_ALWAYS_INLINE bool admits(SumBound bound) {
    if (cut_.admits(bound)) return true;
    note();
    return false;
  }

  // Offers doc at score s unless it is left out below h, and raises h to
  // the minimum of a full collector. Answers 1 when offered.
  KEST_ALWAYS_INLINE uint64_t offer(DocId doc, float s) {
    if (!admits(s)) return 0;
    const float m = collector_.offer(doc, segment_, s);
    if (prune_ && collector_.full() && m > h_) {
      h_ = m;
      bar_ = m;
      cut_ = SumCut(m, clauses_);
    }
    return 1;
  }

  // The slots of a word of 64 whose bounds (bounds[0..63], summed in the
  // score's order) reach h, among those that may be matches (possible);
  // those of them that are matches (matched() & possible, asked only when
  // some slot falls below) and fall below are left out.
  template <typename Matched>
  KEST_ALWAYS_INLINE uint64_t keep(const float* bounds, uint64_t possible, const Matched& matched) {
    const uint64_t kept = lanes_reaching(bounds, bar_) & possible;
    const uint64_t below = possible & ~kept;
    if (below != 0 && !collector_.skipped() && (matched() & below) != 0) note();
    return kept;
  }
  // keep where every possible slot is a match.
  KEST_ALWAYS_INLINE uint64_t keep(const float* bounds, uint64_t matched) {
    return keep(bounds, matched, [] { return ~uint64_t{0}; });
  }
  // The matches of a word of 64 (matched) whose SumBound (bound_of(j) for
  // bit j) may reach h; the others are left out.
  template <typename BoundOf>
  KEST_ALWAYS_INLINE uint64_t keep_each(uint64_t matched, const BoundOf& bound_of) {
    uint64_t kept = 0;
    for (uint64_t bits = matched; bits != 0; bits &= bits - 1) {
      const int j = std::countr_zero(bits);
      if (cut_.admits(bound_of(j))) kept |= uint64_t{1} << j;
    }
    if (kept != matched) note();
    return kept;
  }
  // A kernel keeps the window's documents in kept; the matches outside it
  // (matched(x): word x's matches, asked word by word until one is found)
  // are left out.
  template <typename Matched>
  KEST_ALWAYS_INLINE void keep_words(const WindowWords& kept, const Matched& matched) {
    for (size_t x = 0; x < kWindowWords; ++x) {
      if ((matched(x) & ~kept[x]) != 0) return note();
    }
  }

  // A clause moved over `moved` entries of its list and read `read` of
  // them: the others were left out.
  void passed_over(uint64_t moved, uint64_t read) {
    if (moved > read) note();
  }
  // A clause that cannot count its entries moved over some: any may have
  // been left out.
  void passed_over_uncounted() { note(); }
  // The least score a clause must give a document for it to reach h, with
  // the other clauses at their bounds (others, added in the score's order
  // but taken apart here): below it the clause may skip the document on its
  // own, and tells own_skips when done.
  float least_beside(SumBound others) const noexcept { return cut_.least_beside(others); }
  // Tells what a clause told least_beside skipped on its own.
  void own_skips(const Scorer& clause) {
    if (clause.skipped()) note();
  }

 private:
  void note() { collector_.note_skipped(); }

  TopDocsCollector& collector_;
  SegmentId segment_;
  bool prune_;
  size_t clauses_;
  float h_ = 0.0f;
  // What a bound in the score's order is compared with: h, or -infinity
  // while h is 0 (nothing may be left out, a negative score included).
  float bar_ = -std::numeric_limits<float>::infinity();
  SumCut cut_;
};

}  // namespace kest::scoring
