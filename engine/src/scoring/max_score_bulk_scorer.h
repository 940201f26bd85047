#pragma once

// Scores a pure disjunction (sum of the clauses' scores, at least one clause
// matching) over a whole segment into a top-k collector, 2048 documents at a
// time.
//
// Per window the clauses, in ascending order of max_score, split by their
// window bounds into non-essential ones (the leading clauses whose bounds add
// up to less than the collector's threshold h) and essential ones: a document
// matched only by non-essential clauses cannot reach h, so candidates come
// from the essential clauses alone. These are drained into per-clause score
// buffers with one virtual call per clause and window (Scorer::score_window);
// a candidate whose essential scores plus the non-essential bounds stay below
// h is dropped there; the others advance the non-essential clauses to it,
// highest bound first, each replacing its bound by its score (or by nothing
// when it stands past the candidate), until the bound falls below h or the
// score is known.
// A window in which even the sum of every clause's bound stays below h is
// skipped whole.
//
// Scores are added in one order whatever the split: from 0, clauses in
// ascending order of max_score (stable), exactly as WANDScorer adds them, so
// a document scores the same bits on either path. Bounds are summed in that
// order too, with negative bounds as 0 and unknown (NaN) ones as unbounded,
// so a bound is never below the score it bounds, rounding included.
//
// Counts: the documents offered. While pruning, documents below h are not
// offered, so the count is then a lower bound of the matches; without
// pruning (an exact total was asked for) every live match is offered and
// counted. With k = 0 nothing is scored: the windows' union is counted.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids.h"
#include "scoring/scorer.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::search {

class TopDocsCollector;

class MaxScoreBulkScorer {
 public:
  // Exhausted scorers are dropped; the others are ordered by max_score.
  explicit MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers);

  // Offers the disjunction's matches below doc_count that are live (live
  // null: every document) and answers the number offered. prune: whether
  // documents that cannot enter the full collector may go uncounted.
  uint64_t score(TopDocsCollector& collector, SegmentId segment, uint32_t doc_count,
                 const deletion::LiveDocs* live, bool prune);

 private:
  // The essential clauses' matches in [base, end) and their scores, offered.
  // h: the collector's threshold, 0 while nothing may be skipped; raised
  // as the collector fills.
  uint64_t score_window(TopDocsCollector& collector, SegmentId segment,
                        const deletion::LiveDocs* live, bool prune, DocId base, DocId end,
                        size_t non_essential, float& h);
  // The union of every clause in [base, end), counted (k = 0).
  uint64_t count_window(const deletion::LiveDocs* live, DocId base, DocId end);

  std::vector<std::unique_ptr<Scorer>> scorers_;  // ascending max_score
  std::vector<DocId> docs_;                       // each clause's current document
  std::vector<float> max_;                        // each clause's bound, as a contribution
  std::vector<float> scores_;                     // 2048 per clause, 0 between windows
  std::vector<WindowWords> words_;                // per clause
  // prefix_[i]: the window bounds of the first i clauses added from 0.
  std::vector<float> prefix_;
  std::vector<float> bound_;      // each non-essential clause's window bound
  std::vector<float> known_;      // a non-essential clause's score on known_doc_
  std::vector<DocId> known_doc_;  // the document known_ was read on
  std::vector<float> upper_;      // a dense window's bound per slot
};

}  // namespace kest::search
