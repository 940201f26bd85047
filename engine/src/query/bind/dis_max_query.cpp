#include "query/bind/dis_max_query.h"

#include <utility>

#include "core/check.h"
#include "query/bind/cost_hint.h"
#include "query/bind_context.h"
#include "query/forwarding.h"
#include "scoring/wand_scorer.h"

namespace kest::query {
namespace {

uint64_t total_cost(const std::vector<std::unique_ptr<ScorerSupplier>>& suppliers) {
  uint64_t sum = 0;
  for (const auto& s : suppliers) sum = saturating_add(sum, s->cost());
  return sum;
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> DisMaxQuery::bind(BindContext& context, Scoring scoring) const {
  std::vector<std::unique_ptr<BoundQuery>> bound;
  bound.reserve(queries_.size());
  for (const std::unique_ptr<Query>& q : queries_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> b, q->bind(context, scoring));
    bound.push_back(std::move(b));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundDisMaxQuery>(std::move(bound), tie_breaker_));
}

Result<std::unique_ptr<ScorerSupplier>> BoundDisMaxQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  for (const std::unique_ptr<BoundQuery>& q : queries_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> s, q->scorer_supplier(segment));
    if (s != nullptr) suppliers.push_back(std::move(s));
  }
  if (suppliers.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<DisMaxScorerSupplier>(std::move(suppliers), tie_breaker_));
}

QueryShape BoundDisMaxQuery::shape() const {
  QueryShape out;
  out.cost = sum_costs(queries_);
  return out;
}

DisMaxScorerSupplier::DisMaxScorerSupplier(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                                           float tie_breaker)
    : suppliers_(std::move(suppliers)), tie_breaker_(tie_breaker), cost_(total_cost(suppliers_)) {
  KEST_CHECK(!suppliers_.empty());
}

Result<std::unique_ptr<scoring::Scorer>> DisMaxScorerSupplier::scorer() && {
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  scorers.reserve(suppliers_.size());
  for (std::unique_ptr<ScorerSupplier>& s : suppliers_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    scorers.push_back(std::move(scorer));
  }
  std::unique_ptr<scoring::Scorer> wand = scoring::WANDScorer::with_params(
      std::move(scorers), scoring::WandMode::DisMax, 1, tie_breaker_);
  if (tie_breaker_ >= 0.0f) return wand;
  // Below 0 a lone match outscores every bound WAND derives: hide them.
  return std::unique_ptr<scoring::Scorer>(
      std::make_unique<UnboundedForwardingScorer>(std::move(wand)));
}

}  // namespace kest::query
