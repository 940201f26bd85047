#pragma once

// Binding a parsed aggregation to the searcher's snapshot: the field-type
// rules, the refusal of sub-aggregations where they are not supported, the
// cardinality precision, the queries of filters and the nested scopes, and
// the factory of each type.

#include <memory>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/expression.h"
#include "agg/sub_agg.h"
#include "core/result.h"
#include "query/bind/clause_count.h"
#include "query/bind_context.h"
#include "search/searcher.h"

namespace kest::agg {

// InvalidQuery: "sub-aggregations under a `{type}` aggregation are not yet
// supported" (range, histogram, date_histogram, date_range, filters,
// geohash_grid; before the field test); "aggregation '{type}' does not
// support field '{field}' of type {field type}" for a mapped field of a
// refused type (an unmapped field binds and finds no column), followed for a
// text field under an aggregation that reads keywords by "; aggregate on
// '{sub}' instead" or, without a keyword sub-field, by where to declare one;
// "aggregation '{type}' cannot read field '{field}': the field keeps no doc
// values (...)" for a field of an accepted type mapped with doc_values false.
// Every factory bound for one request shares the request's bucket budget.
// Binds at the root level.
Result<std::unique_ptr<AggregatorFactory>> bind_aggregation(
    const AggregationExpression& expr, const search::Searcher& searcher,
    const std::shared_ptr<bucket::BucketBudget>& budget);

// The same in the context's nested scope: under a nested aggregation, the
// queries of filter and filters match documents of that nested level, and
// nested paths must lie under it.
Result<std::unique_ptr<AggregatorFactory>> bind_aggregation(
    const AggregationExpression& expr, query::BindContext& context,
    const std::shared_ptr<bucket::BucketBudget>& budget);

// The sub-aggregations of a bucket aggregation, bound in declared order and
// each marked as a sub-aggregation, in the context of their bucket
// aggregation, so that a nested scope reaches them. Errors: the first
// binding's.
Result<SubFactories> bind_sub_aggregations(const AggregationList& subs,
                                           query::BindContext& context,
                                           const std::shared_ptr<bucket::BucketBudget>& budget);

// Adds the query of every filter aggregation and each query of every filters
// aggregation in aggs, at any depth, to the request's clause count, in
// declared order, depth first; each part is named by its aggregation's path
// ("aggregation `by_tag > recent`"). Errors: the count's.
Result<void> count_clauses(const AggregationList& aggs, query::RequestClauses& count);

}  // namespace kest::agg
