/*
 * Turns a parsed aggregation expression into an AggregatorFactory. bind_aggregation first refuses
 * sub-aggregations under bucket types that cannot hold them. It then visits the spec variant with
 * Binder, which checks the field against the mapping, reads range bounds the way the range query
 * would, and binds filter queries and sub-aggregations in one shared BindContext, so that nested
 * scopes carry through to children. bind_sub_aggregations recurses through bind_aggregation and
 * marks each child before sharing it. count_clauses walks the same tree on its own path, adding
 * each filter query's clauses to the request's count.
 */
#include "agg/bind/bind.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "agg/bucket/histogram.h"
#include "agg/bucket/range.h"
#include "agg/bucket/terms.h"
#include "agg/bucket/filter.h"
#include "agg/bucket/nested.h"
#include "agg/bucket/geohash_grid.h"
#include "agg/bucket/top_hits.h"
#include "agg/cardinality.h"
#include "agg/date_histogram/date_histogram.h"
#include "agg/geo_metric.h"
#include "agg/metric.h"
#include "agg/parser.h"
#include "agg/percentiles.h"
#include "core/json.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "query/bind/bind.h"

namespace kest::agg {

namespace {

using mapping::ColumnValues;
using mapping::FieldKindTraits;

// The field kinds an aggregation reads, told from what their columns hold.
using AcceptedKinds = bool (*)(const FieldKindTraits&);

// Numbers, booleans included.
constexpr bool numeric(const FieldKindTraits& t) {
  // Boolean columns pass, so metrics, histograms and ranges accept boolean fields.
  return t.column == ColumnValues::Integer || t.column == ColumnValues::Real ||
         t.column == ColumnValues::Boolean;
}
// Any column but addresses: an ip column holds the IPv4 numbers only, so
// counting its values would leave every IPv6 address out.
constexpr bool terms_like(const FieldKindTraits& t) {
  // A kind with no column has nothing to count.
  return t.column != ColumnValues::None && t.column != ColumnValues::IpAddress;
}
// Integer columns, read as epoch milliseconds.
constexpr bool dates(const FieldKindTraits& t) { return t.column == ColumnValues::Integer; }
constexpr bool geo_points(const FieldKindTraits& t) {
  // Geo fields are told apart by their presence rule, not by their column kind.
  return t.presence == mapping::PresenceRule::GeoPoints;
}

// Checks the field against the mapping. With no mapping, or for a field the mapping does not know,
// the check passes, and the field simply yields what its columns hold. The kind check comes first,
// then the doc-values check.
Result<void> check_field(const search::Searcher& searcher, std::string_view keyword,
                         const std::string& field, AcceptedKinds accepted) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  if (mapping == nullptr) return ok();
  const mapping::FieldMapping* known = mapping->find(field);
  if (known == nullptr) return ok();
  const FieldKindTraits traits = mapping::field_kind_traits(known->field_type.kind);
  const std::string named = "aggregation '" + std::string(keyword) + "' ";
  // The keyword hint is added only when this aggregation would accept a keyword field, so an
  // aggregation that accepts only numbers, used on a text field, gets just the type error.
  if (!accepted(traits)) {
    std::string message = named + "does not support field '" + json::quoted_text(field) +
                          "' of type " +
                          std::string(known->field_type.mapping_name());
    // A text field's words are no values per document; an aggregation that
    // reads keywords can read its keyword sub-field.
    if (known->field_type.is(mapping::FieldKind::Text) &&
        accepted(mapping::field_kind_traits(mapping::FieldKind::Keyword))) {
      // Names an existing keyword sub-field when the mapping has one; otherwise the message says
      // how to declare one.
      if (const mapping::FieldMapping* sub = mapping->keyword_sub_field(field)) {
        message += "; aggregate on '" + json::quoted_text(sub->name) + "' instead";
      } else {
        message += "; it needs a keyword field, such as a keyword sub-field of '" +
                   json::quoted_text(field) +
                   "' declared under \"fields\" in the mapping";
      }
    }
    return KestError::invalid_query(std::move(message));
  }
  // Without its column the field would answer no buckets and no values.
  if (traits.has_column && !known->doc_values) {
    return KestError::invalid_query(named + "cannot read field '" + json::quoted_text(field) +
                                    "': the field keeps no doc values (\"doc_values\": false "
                                    "in its mapping)");
  }
  return ok();
}

// How a range or date_range aggregation reads its bounds on the field: as
// the range query on the same field reads them, so that a bucket and the
// query with the same bounds take the same documents. On a long field the
// number texts the query reads ("12.5", "+5", "1e2") are numbers, not dates;
// on a date field a date text is a date. A field the mapping does not know
// takes the aggregation's own reading. Booleans keep reading numbers (0 and
// 1), as they always did.
parser::BoundReading bound_reading(const search::Searcher& searcher, const std::string& field,
                                   parser::BoundReading unmapped) {
  // For example, a date_range on a long field reads numbers, a range on a date field reads dates,
  // and an unmapped field falls back to the caller's reading: Numbers for range and Dates for
  // date_range.
  const mapping::Mapping* mapping = searcher.store().mapping();
  const mapping::FieldMapping* known = mapping != nullptr ? mapping->find(field) : nullptr;
  if (known == nullptr) return unmapped;
  return known->field_type.kind == mapping::FieldKind::Date ? parser::BoundReading::Dates
                                                            : parser::BoundReading::Numbers;
}

// Everything but terms, filter, nested and reverse_nested refuses
// sub-aggregations at binding (the parser accepts them for every bucket type).
bool refuses_subs(std::string_view keyword) {
  // These six types refuse sub-aggregations; every other keyword is allowed to have them.
  for (std::string_view k :
       {"range", "histogram", "date_histogram", "date_range", "filters", "geohash_grid"}) {
    if (k == keyword) return true;
  }
  return false;
}

// Binder has one call operator per spec alternative, and std::visit picks the operator that
// matches the spec. It holds references only, and lives as a temporary within the visit call in
// bind_aggregation.
struct Binder {
  const search::Searcher& searcher;
  std::string_view kw;
  const AggregationList& subs;
  const std::shared_ptr<bucket::BucketBudget>& budget;
  // The nested scope being bound in; sub-aggregations bind in it too.
  query::BindContext& context;

  Result<std::unique_ptr<AggregatorFactory>> operator()(const MetricSpec& s) const {
    // value_count reads any column that terms accepts, since it counts values; the other metric
    // kinds need numbers.
    const bool counts = s.kind == MetricKind::ValueCount;
    KEST_TRY(check_field(searcher, kw, s.field, counts ? terms_like : numeric));
    return std::unique_ptr<AggregatorFactory>(std::make_unique<MetricAggFactory>(s.field, s.kind));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const CardinalitySpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, terms_like));
    return std::unique_ptr<AggregatorFactory>(std::make_unique<CardinalityAggFactory>(
        s.field, hll_precision(s.precision_threshold)));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const PercentilesSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, numeric));
    return std::unique_ptr<AggregatorFactory>(std::make_unique<PercentilesAggFactory>(
        s.field, s.percents, s.compression));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const GeoBoundsSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, geo_points));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<GeoMetricAggFactory>(s.field, GeoMetricKind::Bounds));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const GeoCentroidSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, geo_points));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<GeoMetricAggFactory>(s.field, GeoMetricKind::Centroid));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const HistogramSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, numeric));
    return std::unique_ptr<AggregatorFactory>(std::make_unique<bucket::HistogramAggFactory>(
        s.field, s.interval, s.min_doc_count, budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const RangeSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, numeric));
    // Bounds are read here rather than at parse time, because the reading depends on the field's
    // mapped type.
    KEST_ASSIGN_OR_RETURN(
        std::vector<RangeDef> ranges,
        parser::read_range_bounds(s.ranges, s.context,
                                  bound_reading(searcher, s.field, parser::BoundReading::Numbers)));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::RangeAggFactory>(kw, s.field, std::move(ranges), budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const DateRangeSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, dates));
    KEST_ASSIGN_OR_RETURN(
        std::vector<RangeDef> ranges,
        parser::read_range_bounds(s.ranges, s.context,
                                  bound_reading(searcher, s.field, parser::BoundReading::Dates)));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::RangeAggFactory>(kw, s.field, std::move(ranges), budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const TermsSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, terms_like));
    // Terms binds its sub-aggregations in the current context, then is told the store's segment
    // count.
    KEST_ASSIGN_OR_RETURN(SubFactories bound, bind_sub_aggregations(subs, context, budget));
    auto factory =
        std::make_unique<bucket::TermsAggFactory>(s.field, s.size, std::move(bound), budget);
    factory->set_store_segments(searcher.store().segments().size());
    return std::unique_ptr<AggregatorFactory>(std::move(factory));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const FilterSpec& s) const {
    // The filter's query is bound in filter scoring mode, in the same context, so a filter inside
    // a nested aggregation binds in that nested scope.
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> query,
                          query::bind_query(*s.query, context, query::Scoring::Filter));
    KEST_ASSIGN_OR_RETURN(SubFactories bound, bind_sub_aggregations(subs, context, budget));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::FilterAggFactory>(std::move(query), std::move(bound), budget));
  }
  // Named queries are bound in order, and the first error is returned. Sub-aggregations never
  // reach this point, because refuses_subs turned them away earlier.
  Result<std::unique_ptr<AggregatorFactory>> operator()(const FiltersSpec& s) const {
    std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries;
    queries.reserve(s.filters.size());
    for (const auto& [name, tree] : s.filters) {
      KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> query,
                            query::bind_query(*tree, context, query::Scoring::Filter));
      queries.emplace_back(name, std::move(query));
    }
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::FiltersAggFactory>(std::move(queries), budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const NestedSpec& s) const {
    // The enclosing scope is read before entering the new one; it is empty at the top level.
    KEST_ASSIGN_OR_RETURN(FieldId path, context.nested_field("nested aggregation", s.path));
    const std::optional<FieldId> enclosing = context.nested_scope();
    SubFactories bound;
    {
      // The guard leaves the scope when the block ends, including the early return made by
      // KEST_ASSIGN_OR_RETURN on an error.
      const query::NestedScopeGuard scope = context.enter_nested(path);
      KEST_ASSIGN_OR_RETURN(bound, bind_sub_aggregations(subs, context, budget));
    }
    return std::unique_ptr<AggregatorFactory>(std::make_unique<bucket::NestedAggFactory>(
        std::move(bound), enclosing, path, s.path, budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const ReverseNestedSpec&) const {
    // Binds only inside a nested scope. Entering nullopt binds the sub-aggregations outside any
    // nested path.
    if (!context.nested_scope()) {
      return KestError::invalid_query("reverse_nested: not inside a nested aggregation");
    }
    SubFactories bound;
    {
      const query::NestedScopeGuard scope = context.enter_nested(std::nullopt);
      KEST_ASSIGN_OR_RETURN(bound, bind_sub_aggregations(subs, context, budget));
    }
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::ReverseNestedAggFactory>(std::move(bound), budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const GeohashGridSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, geo_points));
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::GeohashGridAggFactory>(s.field, s.precision, s.size, budget));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const TopHitsSpec& s) const {
    // No field check: top_hits is given the mapping, which may be null, and a size.
    return std::unique_ptr<AggregatorFactory>(
        std::make_unique<bucket::TopHitsAggFactory>(searcher.store().mapping(), s.size));
  }
  Result<std::unique_ptr<AggregatorFactory>> operator()(const DateHistogramSpec& s) const {
    KEST_TRY(check_field(searcher, kw, s.field, dates));
    // make can fail, and its error is returned unchanged.
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<date_histogram::DateHistogramAggFactory> f,
                          date_histogram::DateHistogramAggFactory::make(
                              s.field, s.interval, s.min_doc_count, budget));
    return std::unique_ptr<AggregatorFactory>(std::move(f));
  }
};

}  // namespace

// The top-level entry point starts a fresh BindContext, so binding begins outside any nested
// scope.
Result<std::unique_ptr<AggregatorFactory>> bind_aggregation(
    const AggregationExpression& expr, const search::Searcher& searcher,
    const std::shared_ptr<bucket::BucketBudget>& budget) {
  query::BindContext context(searcher);
  return bind_aggregation(expr, context, budget);
}

Result<std::unique_ptr<AggregatorFactory>> bind_aggregation(
    const AggregationExpression& expr, query::BindContext& context,
    const std::shared_ptr<bucket::BucketBudget>& budget) {
  // The refusal happens before visiting, so no factory or sub-factory is built for such a request.
  if (!expr.subs.empty() && refuses_subs(expr.keyword)) {
    return KestError::invalid_query("sub-aggregations under a `" + expr.keyword +
                                    "` aggregation are not yet supported");
  }
  const std::string_view kw = expr.keyword;
  return std::visit(Binder{context.searcher(), kw, expr.subs, budget, context}, expr.spec);
}

// Binds sub-aggregations in list order, and the first error abandons the whole list. Each factory
// is marked before it is wrapped in a shared_ptr, which create_sub_collector later receives as its
// self handle.
Result<SubFactories> bind_sub_aggregations(const AggregationList& subs,
                                           query::BindContext& context,
                                           const std::shared_ptr<bucket::BucketBudget>& budget) {
  SubFactories out;
  out.reserve(subs.size());
  for (const auto& [name, expr] : subs) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<AggregatorFactory> f,
                          bind_aggregation(expr, context, budget));
    // Marked right after binding, before any collector can be made.
    f->mark_sub_aggregation();
    out.emplace_back(name, std::shared_ptr<const AggregatorFactory>(std::move(f)));
  }
  return out;
}

namespace {

// Builds the reported path with " > " between names: a filter "f" under a terms "t" is reported as
// "aggregation `t > f`". It recurses into the sub-aggregations of every type, including types that
// binding refuses.
Result<void> count_clauses_under(const AggregationList& aggs, const std::string& path,
                                 query::RequestClauses& count) {
  for (const auto& [name, expr] : aggs) {
    const std::string at = path.empty() ? name : path + " > " + name;
    const std::string part = "aggregation `" + at + "`";
    if (const auto* f = std::get_if<FilterSpec>(&expr.spec)) {
      KEST_TRY(count.add(*f->query, part));
    } else if (const auto* fs = std::get_if<FiltersSpec>(&expr.spec)) {
      for (const auto& [bucket, tree] : fs->filters) KEST_TRY(count.add(*tree, part));
    }
    KEST_TRY(count_clauses_under(expr.subs, at, count));
  }
  return ok();
}

}  // namespace

// Starts with an empty path, so top-level names appear without a prefix.
Result<void> count_clauses(const AggregationList& aggs, query::RequestClauses& count) {
  return count_clauses_under(aggs, std::string(), count);
}

}  // namespace kest::agg
