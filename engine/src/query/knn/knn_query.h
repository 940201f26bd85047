#pragma once

// The knn clause: the k stored vectors of one dense_vector field nearest to a
// query vector, across the whole index. Binding runs the index-wide vector
// search once and divides its hits among the segments; afterwards the bound
// query is a leaf over those hits, scored by a similarity derived from the
// distance. The k nearest are chosen before any other clause applies, so a
// knn clause contributes at most k documents in total.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "query/query.h"

namespace kest::query {

// The similarity of a hit at distance d under a metric code: cosine
// (2 - d) / 2 held to [0, 1], dot product max((1 - d) / 2, 0), l2 1 / (d² + 1).
// Two unit vectors in float may have a dot product a few units in the last
// place above 1, or further for a vector kept as it was (within the unit
// tolerance); cosine similarity has no meaning above 1, so none is reported.
float knn_similarity(float distance, uint8_t metric);

class KnnQuery final : public Query {
 public:
  KnnQuery(std::string field, std::vector<float> query_vector, uint64_t k,
           uint64_t num_candidates, std::optional<float> threshold)
      : field_(std::move(field)),
        query_vector_(std::move(query_vector)),
        k_(k),
        num_candidates_(num_candidates),
        threshold_(threshold) {}

  // InvalidQuery for an unmapped or non-vector field, a vector of the wrong
  // length, a k above the limit, or a query vector the search refuses.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  std::string field_;
  std::vector<float> query_vector_;
  uint64_t k_;
  uint64_t num_candidates_;
  std::optional<float> threshold_;
};

// One segment's hits: (document, distance), ascending by document.
using KnnHits = std::vector<std::pair<DocId, float>>;

class BoundKnnQuery final : public BoundQuery {
 public:
  BoundKnnQuery(std::unordered_map<SegmentId, KnnHits> hits, uint8_t metric);

  // None for a segment without hits.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the hits found over every segment.
  QueryShape shape() const override {
    QueryShape out;
    out.cost = total_;
    return out;
  }

 private:
  std::unordered_map<SegmentId, KnnHits> hits_;
  uint8_t metric_;
  uint64_t total_ = 0;
};

}  // namespace kest::query
