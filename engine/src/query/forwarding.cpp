/*
 * Builds the inner stage first and then wraps it, both for the scorer and for the per-segment
 * supplier.
 */
#include "query/forwarding.h"

#include <utility>

namespace kest::query {

Result<std::unique_ptr<scoring::Scorer>> ForwardingScorerSupplier::scorer() && {
  // The supplier is consumed, so the inner supplier is spent on its own scorer before wrap_scorer.
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> inner, std::move(*inner_).scorer());
  return std::move(*this).wrap_scorer(std::move(inner));
}

Result<std::unique_ptr<ScorerSupplier>> ForwardingBoundQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> inner, inner_->scorer_supplier(segment));
  // A null inner supplier returns unwrapped.
  if (inner == nullptr) return std::unique_ptr<ScorerSupplier>();
  return wrap_supplier(std::move(inner), segment);
}

}  // namespace kest::query
