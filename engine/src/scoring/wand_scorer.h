#pragma once

// WAND: the scoring disjunction. It yields every document matched by at least
// minimum_should_match sub-scorers, scored as the sum of their scores or as a
// dis_max combination (the best score plus tie_breaker times the others).
// A document's score does not depend on whether or when a minimum
// competitive score was set: its sub-scores are combined in ascending order of
// max_score, whichever of them are essential.
//
// Sub-scorers are kept in ascending order of max_score. Once a minimum
// competitive score w is known, the leading sub-scorers whose prefix bound
// stays below w are non-essential: a document matched only by them cannot
// reach w, so candidates come from the essential ones alone, and the
// non-essential ones are advanced only when a candidate's upper bound (its
// essential scores plus the non-essential block bounds, cached per block
// range) reaches w. A candidate is skipped only when that bound is below w;
// with no minimum, every document meeting minimum_should_match is produced,
// whatever its score (so zero-scoring clauses still match). The scorer is
// exhausted when the essential sub-scorers are.
//
// Every bound, its own (max_score, max_score_within) as those it prunes on,
// is at least every score it covers: a sum's bounds are added in the score's
// own order, so rounding keeps them above it; a dis_max bound (the best
// bound plus tie_breaker times the others, infinite under a tie_breaker
// below 0) rounds in another order and carries a margin of a few last bits
// for it. None is NaN, which would read as below every minimum.
//
// A minimum competitive score is passed on to the sub-scorers, each its
// own, so that a sub-scorer that prunes (a nested disjunction, a boosted
// one, a conjunction beside filters) skips what cannot count here. A
// sub-scorer that skips a document leaves its score out of the document's
// combination, or leaves the document out: that is sound only where the
// document, with its full score, falls below the minimum anyway and the
// combination without that part is no larger. So
//   - dis_max with tie_breaker 0 and minimum_should_match 1: each
//     sub-scorer gets the minimum itself: a sub-score below it is either
//     not the best (leaving it out changes nothing) or the best, and then
//     the whole score is below it;
//   - a sum, and dis_max with a tie_breaker t in [0, 1]: sub-scorer i gets
//     the minimum less t times the others' bounds (less also, for t < 1,
//     what the others' best bound can add as the best), lowered past every
//     rounding of the score, and only when its scores are never negative
//     (Scorer::scores_non_negative), so that a score without its part is
//     no more than with it;
//   - any other tie_breaker: nothing is passed.
// A skip of a sub-scorer is the disjunction's skip (skipped()).
//
// Past kMaxScanScorers sub-scorers, the essential and the non-essential ones
// each sit in a min-heap by current document, so that a step touches only
// the sub-scorers standing on the candidate (or behind it), at a cost of
// log n each: a disjunction of thousands of clauses would otherwise rescan
// every clause per document. Fewer are scanned in an array, which costs
// less than keeping heaps (two to four clauses, the common case, ran up to
// three times slower through heaps); both ways yield the same documents with
// the same score bits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scoring/scorer.h"

namespace kest::scoring {

enum class WandMode : uint8_t { Sum, DisMax };

class WANDScorer final : public Scorer {
 public:
  // REQUIRES: scorers is not empty (an internal invariant: "WAND needs at
  // least one scorer"). Exhausted sub-scorers are dropped. The result stands
  // on its first hit.
  static std::unique_ptr<WANDScorer> with_params(std::vector<std::unique_ptr<Scorer>> scorers,
                                                 WandMode mode, uint64_t minimum_should_match,
                                                 float tie_breaker);

  WANDScorer(std::vector<std::unique_ptr<Scorer>> scorers, WandMode mode,
             uint64_t minimum_should_match, float tie_breaker);

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return score_; }
  float max_score() override;
  float max_score_within(DocId from, DocId to) override;
  DocId block_end_at(DocId target) override;
  void set_min_competitive_score(float min) override;
  bool acts_on_minimum() const override { return true; }
  // Set when a candidate's bound fell below the minimum, and when a
  // non-essential sub-scorer is moved past a document of its own that no
  // essential one matched: only the documents passed over, not every
  // document a non-essential sub-scorer might hold.
  bool skipped() const override;
  // Every sub-scorer's scores are never negative, and they combine as a
  // sum or a dis_max with a tie_breaker of 0 or more.
  bool scores_non_negative() const override { return non_negative_; }

  // Test-only hooks
  // The work done so far, in sub-scorer visits: each look at a sub-scorer's
  // current document or score, and each heap move counted by the heap's depth.
  uint64_t test_steps() const noexcept { return steps_; }

 private:
  // A sub-scorer in a heap: its current document and its position in
  // scorers_.
  struct Entry {
    DocId doc;
    uint32_t index;
  };
  // Heap order: the smallest current document on top.
  static bool later(const Entry& a, const Entry& b) noexcept { return a.doc > b.doc; }
  // Moves to the next hit, or exhausts the scorer.
  void find_next_competitive();
  // Takes every essential sub-scorer standing on the smallest essential
  // document into on_ (ascending position) and answers that document;
  // kNoMoreDocs when none is left.
  DocId pop_candidate();
  // Moves the non-essential sub-scorers standing before doc to doc, and
  // takes those standing on it into tail_on_ (ascending position).
  void consult_tail(DocId doc);
  // start plus the scores of the sub-scorers of list, in list order.
  float add_scores(float start, const std::vector<uint32_t>& list) const;
  // The best score of the sub-scorers standing on the candidate (tail_on_
  // then on_) plus tie_breaker times the sum of the others.
  float dis_max_score() const;
  void refresh_non_essential_bound(DocId candidate);
  // A bound of a dis_max score from its parts' bounds: the best, and the sum
  // of the others.
  float dis_max_bound(float best, float rest) const;
  // Moves the sub-scorers of on_ past doc, their document, and puts the
  // tail_on_ ones back into their heap.
  void release_candidate(DocId doc);
  // find_next_competitive over few sub-scorers: every step scans them all.
  void find_next_scanned();
  // start plus the scores of the sub-scorers from position first on that
  // stand on doc (scanned), added in ascending order of max_score.
  float scanned_sum(float start, size_t first, DocId doc) const;
  // dis_max_score of the sub-scorers standing on doc (scanned).
  float scanned_dis_max(DocId doc) const;
  void advance_scanned_past(DocId doc);
  // How minimums pass on to the sub-scorers (set at construction).
  void plan_sub_minimums();
  // Passes each sub-scorer its minimum under min_competitive_.
  void pass_sub_minimums();
  void push(std::vector<Entry>& heap, Entry e);
  Entry pop(std::vector<Entry>& heap);
  void exhaust();

  // Up to this many sub-scorers are scanned instead of kept in heaps: two to
  // four clauses, the common case, ran up to three times slower through the
  // heaps' pushes and pops than through a scan of their current documents,
  // whose cost grows with the clauses where the heaps' grows with their log.
  static constexpr size_t kMaxScanScorers = 8;

  std::vector<std::unique_ptr<Scorer>> scorers_;  // ascending max_score
  bool heaps_ = false;                            // more than kMaxScanScorers
  std::vector<DocId> docs_;                       // scanned: current document of each
  std::vector<float> scores_;                     // score of each on the candidate
  std::vector<float> prefix_;                     // prefix bound of each
  // Heaps: the sub-scorers not exhausted, by current document: essential_ holds
  // positions at or above non_essential_ (and, until they reach its top,
  // those that became non-essential since), tail_ positions below it.
  std::vector<Entry> essential_;
  std::vector<Entry> tail_;
  std::vector<uint32_t> on_;       // essential positions on the candidate
  std::vector<uint32_t> tail_on_;  // non-essential positions on the candidate
  const WandMode mode_;
  const float tie_breaker_;
  const uint64_t minimum_should_match_;
  size_t non_essential_ = 0;  // v: the first v sub-scorers
  // How dis_max bounds weigh the others' bounds by the tie_breaker: not at
  // all (0), by it, or with no bound at all.
  enum class DisMaxRule : uint8_t { Best, Combined, None };
  DisMaxRule dis_max_rule_ = DisMaxRule::None;
  float dis_max_margin_ = 1.0f;  // raises dis_max bounds past the scores' rounding
  float min_competitive_ = 0.0f;
  bool skipped_ = false;
  bool non_negative_ = false;
  // How a minimum passes on to the sub-scorers: not at all, the minimum
  // itself (dis_max, tie_breaker 0), or less the others' bounds.
  enum class SubMinimum : uint8_t { None, Same, LessOthers };
  SubMinimum sub_minimum_ = SubMinimum::None;
  // LessOthers: per sub-scorer (in scorers_ order), the sum and the largest
  // of the other sub-scorers' bounds as contributions, and whether its own
  // scores are never negative; the least of those sums.
  std::vector<double> others_sum_;
  std::vector<double> others_best_;
  std::vector<uint8_t> takes_minimum_;
  double least_others_ = 0.0;
  // The minimum passed to each sub-scorer so far (0 before any).
  std::vector<float> passed_;
  // The last candidate the non-essential sub-scorers were moved to (each
  // stands on it or past it); kNoMoreDocs before the first.
  DocId consulted_ = kNoMoreDocs;

  // Bound of the non-essential sub-scorers for candidates up to bound_end_.
  bool bound_valid_ = false;
  DocId bound_end_ = 0;
  float bound_sum_ = 0.0f;
  float bound_best_ = 0.0f;  // dis_max: the largest bound of them
  float bound_rest_ = 0.0f;  // dis_max: the sum of the others

  DocId doc_ = kNoMoreDocs;
  float score_ = 0.0f;
  uint64_t steps_ = 0;
};

}  // namespace kest::scoring
