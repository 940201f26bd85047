#pragma once

// Costs of compound queries (QueryShape::cost): estimates of matching
// documents over the whole index, known before any segment is searched.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "query/query.h"

namespace kest::query {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The sum of the queries' costs, saturating at 2^64 - 1 (a disjunction can
// not match more than every document, but a sum of estimates can overflow);
// none as soon as one query gives none; 0 for no query. Each query's shape
// is asked once.
inline std::optional<uint64_t> sum_costs(std::span<const std::unique_ptr<BoundQuery>> queries) {
  uint64_t sum = 0;
  for (const std::unique_ptr<BoundQuery>& q : queries) {
    const std::optional<uint64_t> cost = q->shape().cost;
    if (!cost) return std::nullopt;
    sum = saturating_add(sum, *cost);
  }
  return sum;
}

}  // namespace kest::query
