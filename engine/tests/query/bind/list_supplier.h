#pragma once

// Suppliers over in-memory posting lists, and the scorer loop a searcher runs,
// for testing how compound queries compose scorers without a segment.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/query.h"
#include "scoring/list_scorer.h"
#include "scoring/top_docs_collector.h"

namespace kest::query::testing {

using scoring::testing::Hit;
using scoring::testing::ListScorer;
using scoring::testing::PostingList;

class ListSupplier final : public ScorerSupplier {
 public:
  ListSupplier(PostingList postings, size_t block_size)
      : postings_(std::move(postings)), block_size_(block_size) {}
  uint64_t cost() const override { return postings_.size(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<ListScorer>(std::move(postings_), block_size_));
  }

 private:
  PostingList postings_;
  size_t block_size_;
};

inline std::unique_ptr<ScorerSupplier> list_supplier(const PostingList& list, size_t block_size) {
  return std::make_unique<ListSupplier>(list, block_size);
}

// The searcher's loop over one scorer into a top-k collector, passing every
// rise of the collector's minimum down to the scorer. Best first.
inline std::vector<Hit> collect_top_k(scoring::Scorer& scorer, uint64_t k) {
  scoring::TopDocsCollector collector(k);
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    const float before = collector.min_competitive_score();
    collector.offer(d, SegmentId(1), scorer.score());
    const float after = collector.min_competitive_score();
    if (after > before && after > 0.0f) scorer.set_min_competitive_score(after);
  }
  std::vector<Hit> out;
  for (const scoring::ScoredDoc& e : collector.into_sorted()) out.push_back({e.doc, e.score});
  return out;
}

// The k best of all hits: score descending, ties by document ascending.
inline std::vector<Hit> best_k(std::vector<Hit> hits, size_t k) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score > b.score || (a.score == b.score && a.doc < b.doc);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace kest::query::testing
