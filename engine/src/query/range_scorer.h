#pragma once

// The supplier and scorer of an ascending list of matching documents, for the
// leaf queries that decide their matches per segment in one eager pass
// (column term, range, exists). Every listed document scores 1.0; the bounds
// keep the defaults that tell nothing, so pruning never skips them.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scoring/scorer.h"
#include "query/query.h"

namespace kest::query {

class RangeScorer final : public scoring::Scorer {
 public:
  // docs: ascending, without duplicates.
  explicit RangeScorer(std::vector<DocId> docs) : docs_(std::move(docs)) {}

  DocId doc_id() const override { return pos_ < docs_.size() ? docs_[pos_] : kNoMoreDocs; }
  DocId next() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc_id();
  }
  // A linear walk: lists are consumed mostly in order, one step per document.
  DocId advance(DocId target) override {
    while (pos_ < docs_.size() && docs_[pos_] < target) ++pos_;
    return doc_id();
  }
  float score() override { return 1.0f; }

 private:
  std::vector<DocId> docs_;
  size_t pos_ = 0;
};

class RangeScorerSupplier final : public ScorerSupplier {
 public:
  // REQUIRES: docs is ascending, without duplicates, and not empty (makers
  // give no supplier for an empty list).
  explicit RangeScorerSupplier(std::vector<DocId> docs) : docs_(std::move(docs)) {}

  uint64_t cost() const override { return docs_.size(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<RangeScorer>(std::move(docs_)));
  }

 private:
  std::vector<DocId> docs_;
};

}  // namespace kest::query
