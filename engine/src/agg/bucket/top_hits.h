#pragma once

// top_hits: the stored sources of the first `size` matching documents, in
// the order the documents are offered (index order), each as {"_doc_id": its
// number within its segment, "_source": the parsed source}. Under a bucket
// aggregation every parent bucket keeps its own first documents. The merge
// keeps the first `size` hits of the segments' lists taken in segment order.
//
// Sources are read only at finish, and only for the kept documents. Every
// document is stored with a source, so a kept document whose source is
// missing or does not parse is damage, reported, never a hit silently left
// out. A nested child (under a nested aggregation) is stored with "{}": its
// source shown is its own object within its root document's source, as
// inner hits show it.

#include <cstdint>
#include <memory>
#include <vector>

#include "agg/aggregator.h"

namespace kest::mapping {
class Mapping;
}  // namespace kest::mapping

namespace kest::agg::bucket {

class TopHitsAggFactory final : public AggregatorFactory {
 public:
  // Any size: nothing is sized by it ahead of the documents found. mapping
  // names the nested fields of the segments searched (nullptr: none); it
  // must outlive the factory's collectors.
  TopHitsAggFactory(const mapping::Mapping* mapping, uint64_t size)
      : mapping_(mapping), size_(size) {}

  // Never fails.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Never fails.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  const mapping::Mapping* mapping_;
  uint64_t size_;
};

}  // namespace kest::agg::bucket
