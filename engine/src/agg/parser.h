#pragma once

// The "aggs"/"aggregations" value of a search request to an ordered list of
// named AggregationExpression values. Every object is read with
// json::ObjectReader, so a member no parser reads is refused, naming it.
// Every refusal is InvalidQuery, except an unknown type keyword
// (UnsupportedQuery "unknown aggregation type: {}"); errors of the query
// parser pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agg/expression.h"
#include "core/json.h"
#include "core/result.h"

namespace kest::agg::parser {

// Sub-aggregations nest at most this deep; a deeper request is refused
// instead of recursing without bound.
inline constexpr size_t kMaxAggDepth = 32;
// A top_hits hit under the deepest aggregations: the aggregations object,
// then per level a result, its bucket list and a bucket, then the top_hits
// result, its "hits" object and list and the hit. Its stored source must
// still convert when handed back.
static_assert(1 + 3 * (kMaxAggDepth + 1) + 4 <= json::kResultWrapping);
// Percents one percentiles aggregation may ask for: each is an entry of the
// result, rendered for every bucket it sits under.
inline constexpr size_t kMaxPercents = 10000;
// The t-digest compressions whose rank error is known: a centroid holds at
// most 1 / (2 x compression) of the values, and below the minimum the
// estimates drift past the error the documentation promises. Above the
// maximum a digest would keep 5 x compression centroids per bucket before
// merging any.
inline constexpr double kMinCompression = 100;
inline constexpr double kMaxCompression = 10000;
// cardinality's precision_threshold: 3000 gives 8,192 sketch registers. The
// largest sketch (2^18 registers) is reached at 100,000; a larger threshold
// could only be read as that one, so it is refused instead.
inline constexpr uint64_t kDefaultPrecisionThreshold = 3000;
inline constexpr uint64_t kMaxPrecisionThreshold = 100000;

// Names a bucket would print beside its sub-aggregations; a sub-aggregation
// named like one of them would overwrite it in the bucket's JSON.
inline constexpr std::string_view kReservedSubNames[] = {"doc_count", "key", "key_as_string",
                                                         "from", "to"};

Result<AggregationList> parse_aggs(const json::Value& value);
// The same from the object itself: a request's aggregations can run to
// megabytes, which a copy into a value would hold twice.
Result<AggregationList> parse_aggs(const json::Object& object);

// One aggregation from its keyword, body and parsed sub-aggregations.
Result<AggregationExpression> parse_agg_expr(std::string_view name, std::string_view keyword,
                                             const json::Value& body, AggregationList subs);

// The "ranges" member (null counts as absent) of a range or date_range
// aggregation: "{context}: missing 'ranges' array" when absent,
// "{context}: \"ranges\" must be an array, got {}", "{context}.ranges[]:
// ..." for an entry that is not an object or has a member other than key,
// from and to, and "{context}.ranges[{i}]: \"key\" must be a string, got {}".
// The bounds are kept as written.
Result<std::vector<RangeRequest>> parse_range_defs(const json::Value* ranges,
                                                   std::string_view context);

// How the bounds of a range or date_range aggregation are read: as the range
// query reads them on the aggregated field, dates on a date field and
// numbers on the other numeric fields. An unmapped field takes the
// aggregation's own reading: numbers for range, dates for date_range.
enum class BoundReading : uint8_t { Numbers, Dates };

// The ranges with their bounds read, or InvalidQuery naming the aggregation,
// the range, the bound and its value: "{context}.ranges[{i}]: \"from\" must
// be a number, got \"abc\"". Numbers: a JSON number or a number written as
// text, finite. Dates: a date (strict_date_optional_time, its first
// millisecond), epoch milliseconds as text, or a whole JSON number; date
// math is refused.
Result<std::vector<RangeDef>> read_range_bounds(const std::vector<RangeRequest>& ranges,
                                                std::string_view context, BoundReading reading);

// "90m", "1.5h", "250ms" ... to milliseconds.
Result<double> parse_fixed_interval(std::string_view text);

}  // namespace kest::agg::parser
