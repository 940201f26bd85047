#pragma once

// percentiles: each segment feeds its values into a t-digest and carries the
// digest, serialized, in its partial; the merge combines the digests and
// estimates every requested percent.

#include <string>
#include <vector>

#include "agg/aggregator.h"

namespace kest::agg {

class PercentilesAggFactory final : public AggregatorFactory {
 public:
  // REQUIRES: compression within the range the parser accepts
  // (kMinCompression to kMaxCompression).
  PercentilesAggFactory(std::string field, std::vector<double> percents, double compression)
      : field_(std::move(field)), percents_(std::move(percents)), compression_(compression) {}

  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // Unreadable sketches are skipped; none at all gives {"value": null}.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::string field_;
  std::vector<double> percents_;
  double compression_;
};

}  // namespace kest::agg
