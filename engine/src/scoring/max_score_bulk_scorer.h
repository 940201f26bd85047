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
// buffers with one virtual call per clause and window (Scorer::score_window).
// The candidates are then checked against the non-essential clauses one of
// two ways:
//   - read whole: when every clause is a term and the non-essential entries
//     in the window are few next to the candidates, every clause's entries
//     are read into window bits and frequencies (nothing scored yet); the
//     sets of clauses whose bounds reach h are enumerated, word-wide bit
//     operations keep the documents that hold every clause of one such set,
//     and only those are scored;
//   - candidate by candidate: each candidate's bound takes the block bounds
//     of the non-essential clauses at it; the survivors are scored by the
//     non-essential clauses from the highest bound down, one call per clause
//     (Scorer::score_docs), dropping a candidate as soon as its bound, the
//     clauses known so far replaced by their scores, falls below h.
// A window in which even the sum of every clause's bound stays below h is
// skipped whole.
//
// Past kMaxNarrowClauses clauses both ways cost clauses times candidates per
// window, which for a disjunction of thousands of terms is quadratic. Such a
// wide disjunction keeps each window's essential matches as (slot, score)
// lists bucketed by slot instead of a buffer per clause, walks each
// non-essential clause over the candidates that may still reach h (one
// advance per candidate it skips to, so no more than its postings), and
// scores each candidate from its own matches alone: the work is the
// postings read plus a few passes over the window per clause.
//
// Reading whole is preferred where it applies: checking candidate by
// candidate costs a seek per candidate in each non-essential clause, which
// on frequent terms is dearer than reading their window's entries in
// sequence.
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
#include <span>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "scoring/scorer.h"
#include "scoring/term_scorers.h"

namespace kest::deletion {
class LiveDocs;
}  // namespace kest::deletion

namespace kest::scoring {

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

  // Test-only hooks
  // The work done so far, in clause visits: each look at a clause's
  // document, bound or window entries, per clause and per candidate.
  uint64_t test_steps() const noexcept { return steps_; }

 private:
  // The essential clauses' matches in [base, end) and their scores, offered.
  // h: the collector's threshold, 0 while nothing may be skipped; raised
  // as the collector fills.
  uint64_t score_window(TopDocsCollector& collector, SegmentId segment,
                        const deletion::LiveDocs* live, bool prune, DocId base, DocId end,
                        size_t non_essential, float& h);
  // score_window once h > 0 in a window where every clause is a term and
  // read_whole holds: the non-essential clauses' matches
  // are read whole, and only documents matching a set of clauses whose
  // bounds reach h are scored.
  // Whether reading the non-essential clauses' entries in the window whole
  // costs less than checking the essential clauses' candidates against them
  // one by one.
  bool read_whole(DocId base, DocId end, size_t non_essential) const;
  // score_window once h > 0 when every clause is a term and read_whole
  // holds: every clause's matches in the window are read with their
  // frequencies, and only documents matching a set of clauses whose bounds
  // reach h are scored.
  uint64_t score_dense(TopDocsCollector& collector, SegmentId segment,
                       const deletion::LiveDocs* live, DocId base, DocId end,
                       size_t non_essential, float& h);
  // score_window once h > 0: the candidates of the essential clauses (any)
  // checked against the non-essential ones in bulk.
  uint64_t score_pruned(TopDocsCollector& collector, SegmentId segment, const WindowWords& any,
                        DocId base, DocId end, size_t non_essential, float& h);
  // An essential clause's score at slot p of the window; 0 when it does not
  // match there.
  // Scores are left behind from earlier windows: the bit tells whether the
  // slot holds one. Adding the 0 of an absent clause changes no sum, as a
  // sum from 0 is never -0.
  float essential_score(size_t clause, size_t p) const noexcept {
    const bool hit = ((words_[clause][p / 64] >> (p % 64)) & 1) != 0;
    return hit ? scores_[clause * kWindowSize + p] : 0.0f;
  }
  // score_window once h > 0 when every clause is a term and there are too
  // many for score_dense. The window is bounded in parts from the clauses'
  // blocks, and parts that cannot reach h are left alone. Where the
  // essential clauses' postings are few next to the others', their matches
  // are read with their scores, the documents whose bound reaches h kept,
  // and each non-essential clause adds its scores at those documents, read
  // whole or walked to them; else every clause is summed (sum_all).
  uint64_t score_term_sums(TopDocsCollector& collector, SegmentId segment,
                           const deletion::LiveDocs* live, DocId base, DocId end,
                           size_t non_essential, float& h);
  // score_term_sums where the essential clauses' postings are many next to
  // the non-essential ones': every clause's postings in the runs of parts
  // kept ([first part, end part) each) summed per document, and the sums
  // that reach h offered. Picking candidates would leave few documents
  // out, and cost more than the scores it spares.
  uint64_t sum_all(TopDocsCollector& collector, SegmentId segment,
                   const deletion::LiveDocs* live, DocId base, DocId end,
                   std::span<const std::pair<uint32_t, uint32_t>> runs, float& h);
  // score_term_sums: the rows of a term clause's scores by tf and norm
  // byte in score_table_ (as score_dense's), made on first use; null for a
  // clause without norms or with too few postings left to repay them, and
  // past kMaxPartClauses clauses, whose rows would outgrow the caches and
  // each serve a few postings a window.
  const float* score_rows(size_t clause);
  // The bound of a term clause over each part of kPartSize documents of
  // [base, end) (parts of them), from the blocks of its list that overlap
  // the part and lie at or past its current document: 0 where none does.
  void part_bounds(size_t clause, DocId base, DocId end, size_t parts, float* out);
  // Tells each clause that is no term (a nested disjunction, a boosted
  // one) the least score it must give a document for the document to reach
  // h with every other clause at its bound: below it the clause may skip
  // the document, which could not be offered anyway. Without it such a
  // clause, whose bound is the sum of its own clauses', stays essential
  // and produces every match of its own for the window.
  void pass_minimums(float h);
  // A term clause's entries not yet passed: its current one and those after
  // it; 0 for a clause that is no term.
  uint64_t entries_left(size_t clause) const noexcept;
  // Notes a skip on the collector when a non-essential clause, moved over
  // a window's candidates from entries_left == before, passed over an
  // entry other than the hits it gave them, or holds one below end that
  // the next window would pass over; a clause standing on its last hit is
  // moved past it to tell. A clause that is no term is assumed to have.
  void note_passed(TopDocsCollector& collector, size_t clause, uint64_t before, uint64_t hits,
                   DocId end);
  // The union of every clause in [base, end), counted (k = 0).
  uint64_t count_window(const deletion::LiveDocs* live, DocId base, DocId end);
  // score_window of a wide disjunction (more than kMaxNarrowClauses).
  uint64_t score_wide(TopDocsCollector& collector, SegmentId segment,
                      const deletion::LiveDocs* live, bool prune, DocId base, DocId end,
                      size_t non_essential, float& h);
  // Appends clause's matches in [base, end) to entries as (slot, score), in
  // ascending slot, ORs them into any and leaves the clause after end.
  void drain_clause(size_t clause, DocId base, DocId end, WindowWords& any);
  // Appends the non-essential clause's matches among the candidates to
  // entries; moves it only with advance.
  void walk_clause(size_t clause, DocId base, DocId end, const WindowWords& candidates);
  // Sorts entries_ by slot into bucket_start_ / bucket_scores_, keeping the
  // order of clauses within each slot.
  void bucket_entries(std::vector<uint32_t>& start, std::vector<float>& scores);
  // start plus the scores of bucket p, in clause order.
  float add_bucket(float start, const std::vector<uint32_t>& starts,
                   const std::vector<float>& scores, size_t p) noexcept {
    const uint32_t last = starts[p + 1];
    steps_ += last - starts[p];
    for (uint32_t e = starts[p]; e < last; ++e) start += scores[e];
    return start;
  }

  // The sets of clauses that score_dense enumerates grow as 2^n.
  static constexpr size_t kMaxSubsetClauses = 8;
  // score_term_sums bounds the window's documents in parts of this many,
  // from the clauses' blocks: a block of a frequent term's list spans a few
  // hundred documents.
  static constexpr uint32_t kPartSize = 256;
  static constexpr size_t kWindowParts = kWindowSize / kPartSize;
  // Bounding parts costs a pass over each clause's blocks per window, which
  // past this many clauses outweighs what it spares; so do score rows.
  static constexpr size_t kMaxPartClauses = 64;
  // score_term_sums sums every clause (sum_all) once the essential clauses'
  // postings are at least 1 / kSumAllRatio of the non-essential ones', and
  // those hold kSumAllPostings a clause in the window.
  static constexpr uint64_t kSumAllRatio = 4;
  static constexpr uint64_t kSumAllPostings = 64;
  // Above this many clauses the disjunction is scored as a wide one.
  static constexpr size_t kMaxNarrowClauses = 16;
  // score_dense scores frequencies up to this from a table per clause and
  // norm byte instead of dividing.
  static constexpr uint32_t kTableTf = 4;

  std::vector<std::unique_ptr<Scorer>> scorers_;  // ascending max_score
  std::vector<TermAccess> terms_;                 // a term clause's walk, else empty
  bool all_terms_ = false;
  uint32_t doc_count_ = 0;
  std::vector<DocId> docs_;                       // each clause's current document
  std::vector<float> max_;                        // each clause's bound, as a contribution
  std::vector<float> scores_;                     // 2048 per clause, valid where words_ is set
  std::vector<WindowWords> words_;                // per clause
  // prefix_[i]: the window bounds of the first i clauses added from 0.
  std::vector<float> prefix_;
  // pass_minimums: each clause that is no term, the bounds of the other
  // clauses summed, and the least score passed to it so far.
  struct NestedClause {
    size_t clause;
    float others;
    float passed;
  };
  std::vector<NestedClause> nested_;
  // Per candidate of a pruned window (2048 slots per row): its slot in the
  // window, its document, each non-essential clause's score on it (row j
  // for clause j), and the block bounds of the first j non-essential
  // clauses added from 0 (row j).
  std::vector<uint16_t> slot_;
  std::vector<DocId> targets_;
  std::vector<float> known_;
  std::vector<float> folded_;
  // score_dense: each clause's frequencies (2048 per clause,
  // valid where its word bit is set), every clause's window bound, whether
  // each set of clauses reaches h, and the minimal sets that do.
  std::vector<uint32_t> tf_;
  // Row (clause, tf - 1): the clause's score of that tf at each norm byte
  // (score_term_sums: a clause's rows from rows_at_ on, made as needed).
  std::vector<float> score_table_;
  std::vector<float> window_bound_;
  std::vector<uint8_t> reaches_;
  std::vector<uint32_t> minimal_;
  // score_wide: one clause's window, drained; the matches of the window's
  // clauses in clause order, then bucketed by slot (the essential and the
  // non-essential clauses apart).
  struct SlotScore {
    uint16_t slot;
    float score;
  };
  WindowWords clause_words_{};
  std::vector<float> clause_scores_;
  std::vector<SlotScore> entries_;
  std::vector<uint32_t> essential_start_;
  std::vector<float> essential_scores_;
  std::vector<uint32_t> tail_start_;
  std::vector<float> tail_scores_;
  // score_term_sums: per slot of the window, the bound that picks the
  // candidates and the score summed so far; how many non-essential clause
  // windows were read whole and walked, counted once per segment.
  std::vector<float> bound_;
  std::vector<float> sum_;
  // score_term_sums: each clause's bound over each part of the window
  // (kWindowParts a clause), and the block of its list it stood in last.
  std::vector<float> part_bounds_;
  std::vector<uint32_t> block_at_;
  // Where each clause's score rows start in score_table_; kNoRows before
  // they are made.
  static constexpr uint32_t kNoRows = UINT32_MAX;
  static constexpr uint32_t kRowsPostings = 1024;
  std::vector<uint32_t> rows_at_;
  uint64_t read_whole_count_ = 0;
  uint64_t walked_count_ = 0;
  uint64_t parts_skipped_count_ = 0;
  uint64_t summed_count_ = 0;
  uint64_t steps_ = 0;
};

}  // namespace kest::scoring
