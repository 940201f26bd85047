#pragma once

// The one order in which a disjunction's window kernels add scores: from 0,
// the clauses in ascending order of max_score (stable), exactly as
// WANDScorer adds them, so that a document scores the same bits whichever
// kernel reads it. Bounds are summed in that order too, a clause's score
// replaced by a bound of it; rounding is monotonic, so a bound summed so is
// never below the score it bounds, and with no clause replaced it is the
// score itself.
//
// A kernel adds only through these types. Each addition names the clause it
// adds; checked builds refuse one that does not come after the last, so a
// kernel that reorders its additions fails its tests instead of changing a
// score's last bit.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/check.h"

namespace kest::scoring {

// What a clause's bound adds to the bound of a document it may or may not
// match: a negative bound counts as 0 (the document may be matched without
// the clause), an unknown one as unbounded. The same rule as WAND's.
inline float contribution(float bound) {
  if (std::isnan(bound)) return std::numeric_limits<float>::infinity();
  return bound > 0.0f ? bound : 0.0f;
}

// A bound of some clauses added in another order than the score: the
// clauses' bounds (or scores) summed in any order, or a bound of the score's
// order taken apart (subtracted from h). Rounding then may leave it an ulp
// or a few below the score it bounds, so it is never compared with h bare:
// only a SumCut compares it, past the rounding margin.
class SumBound {
 public:
  // A clause's bound, or a sum of some clauses' bounds in any order.
  KEST_ALWAYS_INLINE explicit SumBound(float bounds) : value_(bounds) {}
  // Adds another clause's bound (or another sum of them).
  KEST_ALWAYS_INLINE SumBound operator+(float bounds) const { return SumBound(value_ + bounds); }

 private:
  friend class SumCut;
  float value_;
};

// h as a SumBound of a disjunction of some number of clauses is compared
// with: h less a margin above every rounding of a sum of clause terms near
// h, however they are ordered. Each addition rounds by at most 2^-24 of the
// sum so far, the sums that count stay below h, and a comparison made with
// the other clauses' bounds subtracted or added in another order rounds as
// often again. A bound below h less this margin cannot reach h as a score,
// in any order of its additions.
class SumCut {
 public:
  // Nothing is cut (h = 0: nothing may be left out).
  SumCut() = default;
  SumCut(float h, size_t clauses)
      : h_(h),
        margin_(h * (static_cast<float>(2 * clauses + 16) * 0x1p-24f)),
        floor_(h > 0.0f ? h - margin_ : -std::numeric_limits<float>::infinity()) {}

  // Whether a score bounded by bound may reach h (a NaN bound may).
  KEST_ALWAYS_INLINE bool admits(SumBound bound) const noexcept { return !(bound.value_ < floor_); }
  // The least score a clause must give a document for it to reach h with the
  // other clauses at their bounds (others): below it the document cannot.
  float least_beside(SumBound others) const noexcept { return (h_ - others.value_) - margin_; }

 private:
  float h_ = 0.0f;
  float margin_ = 0.0f;
  float floor_ = -std::numeric_limits<float>::infinity();
};

#ifdef NDEBUG
inline constexpr bool kCheckScoreOrder = false;
#else
inline constexpr bool kCheckScoreOrder = true;
#endif

// One document's score or bound, added clause by clause in the order.
class ScoreSum {
 public:
  // Nothing added: 0.
  ScoreSum() = default;
  // value standing for the clauses before next (their scores or bounds,
  // summed in the order): clauses from next on may be added.
  static KEST_ALWAYS_INLINE ScoreSum after(float value, size_t next) {
    ScoreSum s;
    s.value_ = value;
    s.next_ = next;
    return s;
  }
  KEST_ALWAYS_INLINE void add(size_t clause, float score) {
    if constexpr (kCheckScoreOrder) {
      KEST_CHECK(clause >= next_);
      next_ = clause + 1;
    }
    value_ += score;
  }
  // Adds score `copies` times for the clause: a clause that stands for that
  // many equal clauses of the order, adjacent in it.
  KEST_ALWAYS_INLINE void add_copies(size_t clause, float score, uint32_t copies) {
    if constexpr (kCheckScoreOrder) {
      KEST_CHECK(clause >= next_);
      next_ = clause + 1;
    }
    for (uint32_t c = 0; c < copies; ++c) value_ += score;
  }
  // Adds the scores [first, last) of clauses [first clause, last clause),
  // each clause at most once, already in clause order.
  KEST_ALWAYS_INLINE void add_run(size_t first_clause, size_t last_clause, const float* first,
                                  const float* last) {
    if constexpr (kCheckScoreOrder) {
      KEST_CHECK(first_clause >= next_ && last - first <= static_cast<std::ptrdiff_t>(
                                                              last_clause - first_clause));
      next_ = last_clause;
    }
    for (; first != last; ++first) value_ += *first;
  }
  float value() const noexcept { return value_; }

 private:
  float value_ = 0.0f;
  size_t next_ = 0;
};

// A run of clauses [first, last) of the order that is one clause of the
// order around it: a should-only bool of terms nested in a disjunction,
// matching where at least minimum of its clauses do. Its score is its own
// clauses' scores added from 0 in their order, and it is added at first's
// place in the outer order, where it matches; elsewhere it adds nothing.
// Its clauses come in ascending order of max_score among themselves, and
// the run stands where its own bound (their bounds added from 0 in that
// order) places it among the outer clauses: the order of a disjunction
// holding the bool as one clause, its score summed as the bool sums it.
//
// Equal clauses of the bool (one term under one weight, listed again) that
// stand next to each other in its order are read once: such a run clause
// stands for `copies` of them, counting that many towards the minimum and
// adding its score that many times, one after another, as they would.
struct ClauseGroup {
  size_t first = 0;
  size_t last = 0;
  uint64_t minimum = 0;
  // Per clause of the run, how many of the bool's clauses it stands for.
  std::vector<uint32_t> copies;

  bool holds(size_t clause) const noexcept { return clause >= first && clause < last; }
  bool empty() const noexcept { return first == last; }
  // REQUIRES: holds(clause).
  uint32_t copies_of(size_t clause) const noexcept { return copies[clause - first]; }
};

// One document's score or bound where the order holds a group: a clause of
// the group adds to the group's own sum, which joins the outer sum at the
// group's place once an outer clause after it is added or the value is
// read. A bound counts the group whatever its count (minimum 0).
class GroupedSum {
 public:
  explicit GroupedSum(const ClauseGroup& group) : group_(group) {}
  KEST_ALWAYS_INLINE void add(size_t clause, float score) {
    if (group_.holds(clause)) {
      const uint32_t copies = group_.copies_of(clause);
      inner_.add_copies(clause, score, copies);
      count_ += copies;
      return;
    }
    if (clause >= group_.last && !closed_) close();
    outer_.add(clause, score);
  }
  // The sum so far: the group's sum joined where it counts, as closing it
  // would join it.
  float value() const noexcept {
    if (closed_ || count_ < group_.minimum || count_ == 0) return outer_.value();
    ScoreSum joined = outer_;
    joined.add(group_.first, inner_.value());
    return joined.value();
  }

 private:
  void close() {
    closed_ = true;
    if (count_ >= group_.minimum && count_ > 0) outer_.add(group_.first, inner_.value());
  }

  const ClauseGroup& group_;
  ScoreSum outer_;
  ScoreSum inner_;
  uint64_t count_ = 0;
  bool closed_ = false;
};

// The sums of the slots of one window, added one clause (or one run of
// clauses) at a time over every slot: a pass of clause i adds clause i's
// scores to the slots it matches. Passes come in the order.
class ScoreRow {
 public:
  class Pass {
   public:
    KEST_ALWAYS_INLINE void add(size_t slot, float score) const { sums_[slot] += score; }
    // The score of a clause standing for `copies` equal ones, added once for
    // each.
    KEST_ALWAYS_INLINE void add_copies(size_t slot, float score, uint32_t copies) const {
      float v = sums_[slot];
      for (uint32_t c = 0; c < copies; ++c) v += score;
      sums_[slot] = v;
    }

   private:
    friend class ScoreRow;
    explicit Pass(float* sums) : sums_(sums) {}
    float* sums_;
  };

  explicit ScoreRow(float* sums) : sums_(sums) {}
  // Starts the row over: the slots in [from, to) hold value, standing for
  // the clauses before next.
  void reset(size_t from, size_t to, float value, size_t next) {
    for (size_t p = from; p < to; ++p) sums_[p] = value;
    next_ = next;
  }
  // reset of the kCount slots from `from`: a count known when compiled lets
  // the optimised build store a vector at a time (a non-zero value is no
  // memset, and a count known only at run time is stored a slot at a time).
  template <size_t kCount>
  KEST_ALWAYS_INLINE void reset_n(size_t from, float value, size_t next) {
    float* p = sums_ + from;
    for (size_t i = 0; i < kCount; ++i) p[i] = value;
    next_ = next;
  }
  // Starts a slot over at 0 for a row whose passes start again at clause 0.
  void clear_slot(size_t slot) { sums_[slot] = 0.0f; }
  void restart() { next_ = 0; }
  // The pass adding clauses [first, last) (each slot's scores of them in
  // clause order), after every pass before it.
  KEST_ALWAYS_INLINE Pass clauses(size_t first, size_t last) {
    if constexpr (kCheckScoreOrder) {
      KEST_CHECK(first >= next_ && last > first);
      next_ = last;
    }
    return Pass(sums_);
  }
  KEST_ALWAYS_INLINE Pass clause(size_t i) { return clauses(i, i + 1); }
  const float* data() const noexcept { return sums_; }
  float operator[](size_t slot) const noexcept { return sums_[slot]; }

 private:
  float* sums_;
  size_t next_ = 0;
};

}  // namespace kest::scoring
