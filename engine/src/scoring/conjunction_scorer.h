#pragma once

// A conjunction yields the documents on which every sub-scorer stands. The
// first sub-scorer leads: each follower is advanced to the leader's document
// in turn, and whenever one overshoots, the leader jumps to where it landed and
// the followers start over. Scores are summed over a chosen subset of the
// sub-scorers (the scoring members), in the order the caller lists them, so
// non-scoring clauses (filters) cost no score call.
//
// Non-scoring clauses may also come as document checks instead of scorers:
// a document the sub-scorers agree on is then produced only when every check
// passes, so a clause that is cheap to test and costly to iterate (a range on
// a column) is read only at the candidates of the others.
//
// Block-max pruning only beside filters: among scoring clauses alone,
// skipping windows that end at the members' next block end whose summed block
// bounds lie below the minimum competitive score was slower than not
// skipping: windows one 128-posting block wide are rarely below a top-10
// minimum, and computing their bounds costs more than the documents they
// skip. A filter makes each candidate dearer (a
// follower's advance, a column check) and leaves few matches per block, so
// there the skipping pays.
//
// The alignment of the followers and the batch test of the checks are those
// of the conjunction's top-k walks (scoring/conjunction.h).
//
// A lone leader with checks (a term filtered by a range on a column) tests
// its leader's coming documents a batch at a time when the leader can look
// ahead: the batch's column reads then overlap, where one candidate at a
// time waits on each read in turn.

#include <cstddef>
#include <memory>
#include <vector>

#include "scoring/scorer.h"

namespace kest::scoring {

class ConjunctionScorer final : public Scorer {
 public:
  // Every sub-scorer scores, in list order.
  static std::unique_ptr<ConjunctionScorer> create(std::vector<std::unique_ptr<Scorer>> scorers);
  // REQUIRES: scorers is not empty (an internal invariant: "conjunction needs
  // at least one scorer") and every index is below scorers.size(). The result
  // stands on the first common document.
  static std::unique_ptr<ConjunctionScorer> with_scoring(
      std::vector<std::unique_ptr<Scorer>> scorers, std::vector<size_t> scoring);

  // Like with_scoring, with the documents also tested by every check.
  static std::unique_ptr<ConjunctionScorer> with_checks(
      std::vector<std::unique_ptr<Scorer>> scorers, std::vector<size_t> scoring,
      std::vector<std::unique_ptr<DocCheck>> checks);

  ConjunctionScorer(std::vector<std::unique_ptr<Scorer>> scorers, std::vector<size_t> scoring,
                    std::vector<std::unique_ptr<DocCheck>> checks = {});

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  // The sum of the scoring members' scores from -0.0 (so -0.0 without any).
  float score() override;
  float max_score() override;
  float max_score_within(DocId from, DocId to) override;
  DocId block_end_at(DocId target) override;
  // The leader's window, then each follower's ANDed in while the window is
  // dense; a sparse window is checked a leader match at a time instead.
  void fill_window(DocId base, std::span<uint64_t, kWindowWords> words) override;
  // With filters (non-scoring sub-scorers or checks): documents in blocks of
  // the scoring members whose summed bounds lie below min are skipped.
  void set_min_competitive_score(float min) override;
  bool acts_on_minimum() const override;
  bool skipped() const override { return skipped_; }
  bool scores_non_negative() const override;

 private:
  // Aligns every follower on a common document that passes every check,
  // starting from the leader's.
  DocId align(DocId doc);
  // align for a lone leader with checks: the leader's coming documents are
  // tested a batch at a time, and the leader steps only to those passing.
  DocId align_batched(DocId doc);
  bool passes_checks(DocId doc);
  // passes_checks, answered from the batched walk's last batch when it
  // covers doc.
  bool passes_checks_once(DocId doc);
  // Whether the scoring members' bounds over doc's block reach min_; keeps
  // the block's bound for the documents up to its end.
  bool competitive(DocId doc);

  std::vector<std::unique_ptr<Scorer>> scorers_;
  const std::vector<size_t> scoring_;
  std::vector<std::unique_ptr<DocCheck>> checks_;
  std::vector<DocCheck*> check_views_;  // checks_, as the shared batch test takes them
  float min_ = 0.0f;
  bool skipped_ = false;  // a block passed over on its bound
  bool bounded_ = false;
  DocId bound_end_ = 0;  // the last document bound_ covers
  float bound_ = kNoBound;
  // The batched walk's state: the leader's documents up to peeked_last_
  // were tested, passed_[next_passed_..] are those that passed and lie ahead.
  bool batched_ = false;
  bool peeked_ = false;
  DocId peeked_last_ = 0;
  std::vector<DocId> passed_;
  size_t next_passed_ = 0;
  DocId doc_ = kNoMoreDocs;
};

}  // namespace kest::scoring
