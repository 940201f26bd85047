#pragma once

// Keeps the k best hits by score as a binary heap whose top is the worst entry
// held: the lowest score, and among equal (or NaN-incomparable) scores the
// largest (segment, document) pair. So, among hits of equal score, the ones
// with the smallest (segment, document) survive.

#include <cstdint>
#include <span>
#include <vector>

#include "core/ids.h"

namespace kest::search {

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
  // +infinity when k = 0, -infinity while fewer than k entries are held, else
  // the top's score. Once full, only a score that is not <= the top's (a
  // greater score, or NaN) replaces the top; an equal score never does.
  float offer(DocId doc, SegmentId segment, float score);

  // Takes the other collector's entries. An incoming entry replaces the full
  // heap's top when it is better: a score not <= the top's, or an equal score
  // with a smaller (segment, document). The result holds the k best entries
  // of both, whatever the order of merging (NaN scores aside).
  void merge(TopDocsCollector&& other);

  uint64_t k() const noexcept { return k_; }
  size_t size() const noexcept { return heap_.size(); }
  bool full() const noexcept { return heap_.size() >= k_; }
  // REQUIRES: size() > 0.
  const ScoredDoc& top() const noexcept { return heap_.front(); }
  // The value a searcher publishes to scorers: the top's score when k > 0
  // entries are held, else 0.
  float min_competitive_score() const noexcept {
    return k_ > 0 && full() ? heap_.front().score : 0.0f;
  }
  // The entries in heap order (not sorted).
  std::span<const ScoredDoc> entries() const noexcept { return heap_; }
  // Moves the entries out, best first: score descending, then segment and
  // document ascending; NaN scores last.
  std::vector<ScoredDoc> into_sorted();

 private:
  void push(const ScoredDoc& entry);
  void sift_down_top(const ScoredDoc& entry);

  const uint64_t k_;
  std::vector<ScoredDoc> heap_;
};

// Heap order: true when a lies above b (is worse). Exposed for the bulk
// scorers and tests that need the exact tie rule.
bool lies_above(const ScoredDoc& a, const ScoredDoc& b) noexcept;

}  // namespace kest::search
