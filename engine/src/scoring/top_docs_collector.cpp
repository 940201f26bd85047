#include "scoring/top_docs_collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kest::scoring {

bool lies_above(const ScoredDoc& a, const ScoredDoc& b) noexcept {
  if (a.score < b.score) return true;
  if (b.score < a.score) return false;
  // Equal scores, or a NaN on one side or both: NaN ranks below every number.
  const bool a_nan = std::isnan(a.score);
  if (a_nan != std::isnan(b.score)) return a_nan;
  if (a.segment != b.segment) return a.segment > b.segment;
  return a.doc > b.doc;
}

TopDocsCollector::TopDocsCollector(uint64_t k, uint64_t max_docs) : k_(k) {
  // std::min first, then + 1: neither k + 1 nor max_docs + 1 can wrap here
  // unless both are UINT64_MAX, which no reserve could honour anyway.
  const uint64_t room = std::min(k, max_docs);
  if (room > 0 && room < std::numeric_limits<uint64_t>::max()) {
    heap_.reserve(static_cast<size_t>(room + 1));
  }
}

void TopDocsCollector::push(const ScoredDoc& entry) {
  heap_.push_back(entry);
  size_t i = heap_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!lies_above(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    i = parent;
  }
}

void TopDocsCollector::sift_down_top(const ScoredDoc& entry) {
  heap_[0] = entry;
  const size_t n = heap_.size();
  size_t i = 0;
  while (true) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    const size_t right = left + 1;
    // The child lying higher; on a complete tie between the two, the second.
    size_t pick = left;
    if (right < n && !lies_above(heap_[left], heap_[right])) pick = right;
    if (!lies_above(heap_[pick], heap_[i])) break;
    std::swap(heap_[i], heap_[pick]);
    i = pick;
  }
}

float TopDocsCollector::offer(DocId doc, SegmentId segment, float score) {
  if (k_ == 0) return std::numeric_limits<float>::infinity();
  if (heap_.size() < k_) {
    push(ScoredDoc{segment, doc, score});
    if (heap_.size() < k_) return -std::numeric_limits<float>::infinity();
    return threshold();
  }
  // One comparison rejects the common case, a number not above the top; it
  // lets through a greater score and every case with a NaN, of which only a
  // number against a NaN top may enter.
  if (!(score <= heap_.front().score) && !std::isnan(score)) {
    sift_down_top(ScoredDoc{segment, doc, score});
  }
  return threshold();
}

void TopDocsCollector::merge(TopDocsCollector&& other) {
  for (const ScoredDoc& entry : other.heap_) {
    if (k_ == 0) break;
    if (heap_.size() < k_) {
      push(entry);
      continue;
    }
    if (lies_above(heap_.front(), entry)) sift_down_top(entry);
  }
  other.heap_.clear();
  skipped_ = skipped_ || other.skipped_;
}

std::vector<ScoredDoc> TopDocsCollector::into_sorted() {
  std::vector<ScoredDoc> out = std::move(heap_);
  heap_.clear();
  std::sort(out.begin(), out.end(),
            [](const ScoredDoc& a, const ScoredDoc& b) { return lies_above(b, a); });
  return out;
}

}  // namespace kest::scoring
