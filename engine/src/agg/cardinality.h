#pragma once

// cardinality: the approximate count of distinct values of a field, from a
// HyperLogLog sketch of 2^p one-byte registers over 64-bit XXH3 hashes.
// Numbers hash the 8 little-endian bytes of their float (so 0.0 and -0.0
// differ, and integers that round to one float agree); keywords hash their
// term bytes, once per ordinal per collector, so a term counts once however
// the segments number it. Segments merge by register-wise maximum.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agg/aggregator.h"

namespace kest::agg {

inline constexpr uint8_t kMinHllPrecision = 4;
inline constexpr uint8_t kMaxHllPrecision = 18;

// p = ceil(log2(1.5 * threshold)) clamped to [4, 18]: 3000 gives 13.
uint8_t hll_precision(uint32_t precision_threshold);

// The rank of a hash: leading zeros of the bits above the index, plus one.
// Inline, like hll_add: both run once per value of a whole column.
inline uint8_t hll_rank(uint64_t hash, uint8_t precision) noexcept {
  const uint64_t w = hash >> precision;
  return static_cast<uint8_t>(w == 0 ? 64 - precision : std::countl_zero(w) + 1 - precision);
}

// Register update with hash h: index the low p bits, rank the leading zeros
// of the rest plus one (an all-zero rest ranks like 1).
inline void hll_add(std::span<uint8_t> registers, uint8_t precision, uint64_t hash) noexcept {
  const uint64_t index = hash & ((uint64_t{1} << precision) - 1);
  const uint8_t rank = hll_rank(hash, precision);
  uint8_t& r = registers[index];
  if (rank > r) r = rank;
}

// The estimate, linear counting below 2.5 m when a register is empty,
// rounded half away from zero.
double hll_estimate(std::span<const uint8_t> registers);

class CardinalityAggFactory final : public AggregatorFactory {
 public:
  CardinalityAggFactory(std::string field, uint8_t precision)
      : field_(std::move(field)), precision_(precision) {}

  // IndexCorrupted: a damaged column or keyword dictionary.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // One column, dictionary and hash cache per segment; one sketch, sparse
  // until it fills, per parent bucket.
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory> self,
      const segment::SegmentReader& segment) const override;
  // Never fails; no sketch at all gives no value.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  std::string field_;
  uint8_t precision_;
};

}  // namespace kest::agg
