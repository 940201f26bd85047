#pragma once

// A parsed aggregation request: one named AggregationExpression per
// aggregation, each with its options and its own named sub-aggregations.
// The parser checks shapes only; whether a field exists and suits the
// aggregation is decided when the expression is bound to a searcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "query/parser/scoring_expression.h"

namespace kest::agg {

struct AggregationExpression;
using NamedAggregation = std::pair<std::string, AggregationExpression>;
using AggregationList = std::vector<NamedAggregation>;

// One range of a range or date_range aggregation: [from, to), open where
// absent. The key is kept but buckets show their bounds.
struct RangeDef {
  std::optional<double> from;
  std::optional<double> to;
  std::optional<std::string> key;
};

// One range as the request wrote it. Its bounds are read when the
// aggregation is bound, once the field's type is known, as the range query
// reads them on that field (parser::read_range_bounds).
struct RangeRequest {
  std::optional<json::Value> from;  // absent or null: open
  std::optional<json::Value> to;
  std::optional<std::string> key;
};

enum class CalendarUnit : uint8_t { Minute, Hour, Day, Week, Month, Quarter, Year };

// A calendar unit, or a fixed length in milliseconds.
struct DateInterval {
  bool calendar = false;
  CalendarUnit unit = CalendarUnit::Minute;
  double fixed_millis = 0;
};

// The seven numeric metrics share one factory; the kind picks the final value.
enum class MetricKind : uint8_t { Avg, Sum, Min, Max, ValueCount, Stats, ExtendedStats };

struct MetricSpec {
  MetricKind kind = MetricKind::Avg;
  std::string field;
};
struct CardinalitySpec {
  std::string field;
  // The request's threshold; values at or above 2^32 saturate, so a huge
  // threshold asks for the most precision rather than its low bits.
  uint32_t precision_threshold = 3000;
};
struct PercentilesSpec {
  std::string field;
  std::vector<double> percents{1, 5, 25, 50, 75, 95, 99};
  double compression = 100;
};
struct GeoBoundsSpec {
  std::string field;
};
struct GeoCentroidSpec {
  std::string field;
};
struct TopHitsSpec {
  uint64_t size = 3;
};
struct TermsSpec {
  std::string field;
  uint64_t size = 10;
};
struct RangeSpec {
  std::string field;
  std::vector<RangeRequest> ranges;
  std::string context;  // "{name}.range", for the messages about its bounds
};
struct HistogramSpec {
  std::string field;
  double interval = 0;
  uint64_t min_doc_count = 1;
};
struct DateHistogramSpec {
  std::string field;
  DateInterval interval;
  uint64_t min_doc_count = 1;
};
struct DateRangeSpec {
  std::string field;
  std::vector<RangeRequest> ranges;
  std::string context;  // "{name}.date_range"
};
struct FilterSpec {
  std::shared_ptr<const query::ScoringExpression> query;
};
struct FiltersSpec {
  std::vector<std::pair<std::string, std::shared_ptr<const query::ScoringExpression>>> filters;
};
struct NestedSpec {
  std::string path;
};
struct ReverseNestedSpec {};
struct GeohashGridSpec {
  std::string field;
  uint64_t precision = 5;
  uint64_t size = 10000;
};

struct AggregationExpression {
  std::variant<MetricSpec, CardinalitySpec, PercentilesSpec, GeoBoundsSpec, GeoCentroidSpec,
               TopHitsSpec, TermsSpec, RangeSpec, HistogramSpec, DateHistogramSpec,
               DateRangeSpec, FilterSpec, FiltersSpec, NestedSpec, ReverseNestedSpec,
               GeohashGridSpec>
      spec;
  // The request's type keyword ("avg", "terms", ...), as messages name it.
  std::string keyword;
  AggregationList subs;
};

}  // namespace kest::agg
