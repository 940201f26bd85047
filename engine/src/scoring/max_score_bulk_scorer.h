#pragma once

// Scores a pure disjunction (sum of the clauses' scores, at least one clause
// matching) over a whole segment into a top-k collector, 2048 documents at a
// time.
//
// Per window the clauses, in ascending order of max_score, split by their
// window bounds into non-essential ones (the leading clauses whose bounds add
// up to less than the collector's threshold h) and essential ones: a document
// matched only by non-essential clauses cannot reach h, so candidates come
// from the essential clauses alone. One kernel then scores the window,
// chosen by the table of scoring/window_kernels.h, which also says what each
// kernel does. A window in which even the sum of every clause's bound stays
// below h is skipped whole.
//
// Scores are added in one order whatever the kernel: from 0, clauses in
// ascending order of max_score (stable), exactly as WANDScorer adds them, so
// a document scores the same bits on either path (scoring/score_order.h).
// Bounds are summed in that order too, with negative bounds as 0 and unknown
// (NaN) ones as unbounded, so a bound is never below the score it bounds,
// rounding included.
//
// Counts: the documents offered. While pruning, documents below h are not
// offered, so the count is then a lower bound of the matches, and the
// collector is told of each match left out (scoring/window_threshold.h);
// without pruning (an exact total was asked for) every live match is offered
// and counted. With k = 0 nothing is scored: the windows' union is counted.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "scoring/scorer.h"
#include "scoring/term_scorers.h"
#include "scoring/window_kernels.h"
#include "scoring/window_state.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::scoring {

class TopDocsCollector;

class MaxScoreBulkScorer {
 public:
  // Exhausted scorers are dropped; the others are ordered by max_score.
  explicit MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers);
  // The disjunction of scorers and of a should-only bool of terms that
  // must match at least group.minimum of them (WindowState::TermGroup),
  // the bool's clauses read as terms by the group kernels.
  // REQUIRES: takes_group(scorers, group).
  MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers, TermGroup group);
  // Whether the group's terms can be read so beside the scorers.
  static bool takes_group(const std::vector<std::unique_ptr<Scorer>>& scorers,
                          const TermGroup& group) {
    return WindowState::takes_group(scorers, group.clauses, group.minimum);
  }

  // Offers the disjunction's matches below doc_count that are live (live
  // null: every document) and answers the number offered. prune: whether
  // documents that cannot enter the full collector may go uncounted.
  uint64_t score(TopDocsCollector& collector, SegmentId segment, uint32_t doc_count,
                 const deletion::LiveDocs* live, bool prune);

  // A disjunction holding a group, too sparse for windows: its matches
  // offered from its clauses' postings read whole (score_group_sorted of
  // scoring/window_kernels.h), every live match counted.
  // REQUIRES: made with a group.
  uint64_t score_sorted(TopDocsCollector& collector, SegmentId segment, uint32_t doc_count,
                        const deletion::LiveDocs* live);

  // Test-only hooks
  // The work done so far, in clause visits: each look at a clause's
  // document, bound or window entries, per clause and per candidate.
  uint64_t test_steps() const noexcept { return state_.steps; }

 private:
  // Starts the threshold's window and splits the window's clauses at its h:
  // its non-essential clauses, and whether the clauses' bounds summed reach
  // h at all.
  WindowShape split(Window& window, Threshold& threshold);
  // Tells each clause that is no term (a nested disjunction, a boosted
  // one) the least score it must give a document for the document to reach
  // h with every other clause at its bound: below it the clause may skip
  // the document, which could not be offered anyway. Without it such a
  // clause, whose bound is the sum of its own clauses', stays essential
  // and produces every match of its own for the window.
  void pass_minimums(const Threshold& threshold);
  // split where the clauses hold a group: the non-essential clauses are
  // any set (the state's passive flags), not a prefix of the order, each
  // clause's window bound kept in the state's window_bound; past
  // WindowState::kMaxPartClauses clauses, a prefix of the order. Either
  // way linear in the clauses but for a sort, and the passive clauses'
  // bounds summed in the state's passive_bounds.
  WindowShape split_grouped(Window& window, const Threshold& threshold);

  WindowState state_;
  // pass_minimums: each clause that is no term, the bounds of the other
  // clauses summed, and the least score passed to it so far.
  struct NestedClause {
    size_t clause;
    float others;
    float passed;
  };
  std::vector<NestedClause> nested_;
};

}  // namespace kest::scoring
