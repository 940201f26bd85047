#pragma once

// A non-scoring disjunction: every document matched by at least one
// sub-scorer, each scoring 1.0. Sub-scorers are drained 2048 documents at a
// time into a bitset window that starts at the smallest current document, so
// the union costs one sweep per sub-scorer per window instead of a heap
// operation per document, and sparse sub-scorers never make it scan empty
// windows. The bounds keep their defaults: a union is never pruned.

#include <memory>
#include <vector>

#include "scoring/scorer.h"

namespace kest::scoring {

class BufferedUnionScorer final : public Scorer {
 public:
  // Exhausted sub-scorers are dropped; the result stands on its first document.
  explicit BufferedUnionScorer(std::vector<std::unique_ptr<Scorer>> scorers);

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return 1.0f; }
  // The buffered windows' bits, refilled through the sub-scorers' own window
  // fills: no virtual call per document.
  void fill_window(DocId base, std::span<uint64_t, kWindowWords> words) override;

 private:
  // Moves to the next set bit, refilling the window when it is used up.
  void advance_to_next_set_bit();
  // Clears the window, bases it at base and ORs in every sub-scorer's
  // documents below its end (advancing those below base).
  void fill_from(DocId base);

  std::vector<std::unique_ptr<Scorer>> scorers_;
  WindowWords window_{};
  DocId base_ = 0;
  uint32_t cursor_ = kWindowSize;  // next bit to examine
  DocId doc_ = kNoMoreDocs;
};

}  // namespace kest::scoring
