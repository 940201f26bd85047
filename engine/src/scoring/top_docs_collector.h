#pragma once

// Keeps the k best hits by score as a binary heap whose top is the worst entry
// held. Hits follow one strict total order: score descending with NaN after
// every number, then segment and document ascending. NaN has to rank as a
// score of its own, least of all: were it incomparable, the heap would see it
// as equal to every score, keep it on a tie rule and drop a real score for it.
// So the top is a NaN when one is held, else the lowest score, and among equal
// scores the largest (segment, document) pair.

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/ids.h"

namespace kest::scoring {

struct ScoredDoc {
  SegmentId segment;
  DocId doc = 0;
  float score = 0.0f;

  bool operator==(const ScoredDoc&) const = default;
};

class TopDocsCollector {
 public:
  // A collector that keeps k entries. Room for the entries is reserved once:
  // min(k, max_docs) + 1, so a huge k over a small segment allocates nothing
  // it could never fill. max_docs is the number of documents that can be
  // offered (a segment's document count); a merge target may pass the sum of
  // the merged collectors' sizes, or 0 to reserve nothing up front.
  explicit TopDocsCollector(uint64_t k, uint64_t max_docs = 0);

  // Offers one hit; answers the minimum competitive score after the offer:
  // +infinity when k = 0, -infinity while fewer than k entries are held or
  // while the top is a NaN (any number then enters), else the top's score.
  // Once full, only a greater number replaces the top, or any number a NaN
  // top; an equal score never does, and a NaN never enters a full heap.
  float offer(DocId doc, SegmentId segment, float score);

  // Takes the other collector's entries. An incoming entry replaces the full
  // heap's top when it ranks before it: a greater score (any number against
  // a NaN), or an equal score (both NaN included) with a smaller (segment,
  // document). The result holds the k best entries of both, whatever the
  // order of merging.
  void merge(TopDocsCollector&& other);

  uint64_t k() const noexcept { return k_; }
  // Whether the documents offered must all be counted: bulk scorers then
  // skip nothing they would have to count (the request wants an exact
  // total). Set by the searcher before scoring a segment.
  bool counts_all() const noexcept { return counts_all_; }
  void set_counts_all(bool v) noexcept { counts_all_ = v; }
  // Whether a bulk scorer passed over a document that might have matched
  // (below the threshold, in a block or window whose bound was too low):
  // the count it answers is then a lower bound. Noted at the skip itself,
  // so a full page that skipped nothing still counts exactly.
  bool skipped() const noexcept { return skipped_; }
  void note_skipped() noexcept { skipped_ = true; }
  size_t size() const noexcept { return heap_.size(); }
  bool full() const noexcept { return heap_.size() >= k_; }
  // REQUIRES: size() > 0.
  const ScoredDoc& top() const noexcept { return heap_.front(); }
  // The value a searcher publishes to scorers: when k > 0 entries are held,
  // the top's score (-infinity for a NaN top), else 0.
  float min_competitive_score() const noexcept {
    return k_ > 0 && full() ? threshold() : 0.0f;
  }
  // The entries in heap order (not sorted).
  std::span<const ScoredDoc> entries() const noexcept { return heap_; }
  // Moves the entries out, best first: score descending, then segment and
  // document ascending; NaN scores last.
  std::vector<ScoredDoc> into_sorted();

 private:
  void push(const ScoredDoc& entry);
  void sift_down_top(const ScoredDoc& entry);
  // The full heap's bar for a new score. A NaN top reads as -infinity: a NaN
  // handed on as a minimum would make every comparison with it false. Inline:
  // searchers read the minimum after every offer.
  float threshold() const noexcept {
    const float top = heap_.front().score;
    return std::isnan(top) ? -std::numeric_limits<float>::infinity() : top;
  }

  const uint64_t k_;
  bool counts_all_ = false;
  bool skipped_ = false;
  std::vector<ScoredDoc> heap_;
};

// Heap order: true when a lies above b, that is ranks after it: a lower
// score, a NaN against a number, or an equal score (NaN equal to NaN) with a
// larger (segment, document). A strict total order on distinct (segment,
// document) pairs, so sorting by it is well defined. Exposed for the bulk
// scorers, the searcher's final ordering and tests.
bool lies_above(const ScoredDoc& a, const ScoredDoc& b) noexcept;

}  // namespace kest::scoring
