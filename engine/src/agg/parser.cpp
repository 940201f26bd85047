#include "agg/parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "agg/numbers.h"
#include "date/date.h"
#include "mapping/numeric_text.h"
#include "query/parser/getters.h"
#include "query/parser/parser.h"
#include "spatial/geohash.h"

namespace kest::agg::parser {

namespace {

using query::parser::number_as_f64;
using query::parser::opt_f64;
using query::parser::opt_str;
using query::parser::opt_u64;
using query::parser::view;

using Keys = std::span<const std::string_view>;

constexpr std::string_view kFieldOnly[] = {"field"};
constexpr std::string_view kCardinalityKeys[] = {"field", "precision_threshold"};
constexpr std::string_view kPercentilesKeys[] = {"field", "percents", "tdigest"};
constexpr std::string_view kCompressionKeys[] = {"compression"};
constexpr std::string_view kSizeKeys[] = {"size"};
constexpr std::string_view kTermsKeys[] = {"field", "size"};
constexpr std::string_view kRangeKeys[] = {"field", "ranges"};
constexpr std::string_view kHistogramKeys[] = {"field", "interval", "min_doc_count"};
constexpr std::string_view kDateHistogramKeys[] = {"field", "calendar_interval",
                                                   "fixed_interval", "interval",
                                                   "min_doc_count"};
constexpr std::string_view kFiltersKeys[] = {"filters"};
constexpr std::string_view kNestedKeys[] = {"path"};
constexpr std::string_view kGeohashKeys[] = {"field", "precision", "size"};
constexpr std::string_view kRangeDefKeys[] = {"key", "from", "to"};

constexpr std::string_view kBucketKeywords[] = {
    "terms",   "range",        "filter",        "nested",         "filters",
    "histogram", "date_range", "geohash_grid",  "date_histogram", "reverse_nested"};

bool is_bucket_keyword(std::string_view keyword) {
  for (std::string_view k : kBucketKeywords) {
    if (k == keyword) return true;
  }
  return false;
}

std::string compact(const json::Value& value) { return json::to_string(value); }

// Reads a float the way a fixed interval writes it: optional sign, digits,
// fraction, exponent, and inf/infinity/nan in any case. The whole text must
// be used.
std::optional<double> read_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string owned(text);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  // strtod also reads hexadecimal floats, which the interval syntax lacks.
  if (owned.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A bound of a range or date_range bucket, read as the range query reads the
// same value on the field; none leaves the bucket open on that side. A bound
// that does not read is refused: dropping it would open the bucket and count
// documents the request excluded.
Result<std::optional<double>> range_bound(const std::optional<json::Value>& bound,
                                          std::string_view name, std::string_view at,
                                          BoundReading reading) {
  if (!bound || bound->is_null()) return std::optional<double>();
  const json::Value& v = *bound;
  const auto refuse = [&](std::string_view what) {
    return KestError::invalid_query(std::string(at) + ": \"" + std::string(name) + "\" " +
                                    std::string(what) + ", got " + compact(v));
  };
  if (reading == BoundReading::Dates) {
    switch (v.kind()) {
      case boost::json::kind::int64:
        return std::optional<double>(static_cast<double>(v.get_int64()));
      case boost::json::kind::uint64:
        return std::optional<double>(static_cast<double>(v.get_uint64()));
      case boost::json::kind::double_: {
        const double d = v.get_double();
        if (std::isfinite(d) && std::trunc(d) == d) return std::optional<double>(d);
        break;
      }
      case boost::json::kind::string: {
        const std::string_view text = view(v.get_string());
        if (date::is_date_math(text)) {
          return refuse("is date math, which is not evaluated: write the instant it names");
        }
        // A date names a period; the bucket's edge is its first millisecond.
        if (const auto period = date::parse_date_bounds(text)) {
          return std::optional<double>(static_cast<double>(period->lower));
        }
        if (const auto millis = date::parse_epoch_str(text)) {
          return std::optional<double>(static_cast<double>(*millis));
        }
        break;
      }
      default: break;
    }
    return refuse("must be a date (strict_date_optional_time) or whole epoch milliseconds");
  }
  std::optional<double> x = number_as_f64(v);
  if (const json::String* s = v.if_string()) {
    x = mapping::parse_decimal_f64(mapping::trim_white_space(view(*s)));
  }
  if (!x) return refuse("must be a number");
  if (!std::isfinite(*x)) return refuse("must be a finite number");
  return x;
}

Result<const json::Object*> keys(const json::Value& body, Keys allowed, std::string_view context) {
  return validate_keys(body, allowed, context);
}

// Percentiles refusals start with the aggregation's context ("p.percentiles"),
// so that a request with several percentiles aggregations says which is wrong.
Result<std::vector<double>> parse_percents(const json::Object& object, std::string_view context) {
  const json::Value* member = query::parser::non_null_member(object, "percents");
  if (member == nullptr) return std::vector<double>{1, 5, 25, 50, 75, 95, 99};
  const json::Array* array = member->if_array();
  if (array == nullptr) {
    return query::parser::type_error(context, "percents", "an array of numbers", *member);
  }
  if (array->size() > kMaxPercents) {
    return KestError::invalid_query(std::string(context) + ": at most " +
                                    std::to_string(kMaxPercents) + " percents may be asked, got " +
                                    std::to_string(array->size()));
  }
  std::vector<double> out;
  out.reserve(array->size());
  for (const json::Value& entry : *array) {
    const std::optional<double> v = number_as_f64(entry);
    if (!v) {
      return KestError::invalid_query(std::string(context) +
                                      ": percents[] entries must be numbers, got " +
                                      compact(entry));
    }
    if (!(*v >= 0 && *v <= 100)) {
      return KestError::invalid_query(std::string(context) +
                                      ": percents[] entries must be between 0 and 100, got " +
                                      compact(entry));
    }
    out.push_back(*v);
  }
  return out;
}

Result<double> parse_compression(const json::Object& object, std::string_view agg_context) {
  const json::Value* tdigest = query::parser::non_null_member(object, "tdigest");
  if (tdigest == nullptr) return 100.0;
  const std::string context = std::string(agg_context) + ".tdigest";
  KEST_ASSIGN_OR_RETURN(const json::Object* body, keys(*tdigest, kCompressionKeys, context));
  KEST_ASSIGN_OR_RETURN(std::optional<double> c, opt_f64(*body, "compression", context));
  const double compression = c.value_or(100.0);
  // NaN fails the comparisons too.
  if (!(compression >= kMinCompression && compression <= kMaxCompression)) {
    return KestError::invalid_query(context + ": \"compression\" must be from " +
                                    shortest(kMinCompression) + " to " +
                                    shortest(kMaxCompression) + ", got " +
                                    compact(*body->if_contains("compression")));
  }
  return compression;
}

Result<DateInterval> parse_date_interval(const json::Object& object, const std::string& context) {
  // Each names the whole interval; of two, one would go unread.
  constexpr std::string_view kIntervalKeys[] = {"calendar_interval", "fixed_interval", "interval"};
  std::string_view given;
  for (std::string_view key : kIntervalKeys) {
    if (query::parser::non_null_member(object, key) == nullptr) continue;
    if (!given.empty()) {
      return KestError::invalid_query(
          context + ": give one of \"calendar_interval\", \"fixed_interval\" and \"interval\", "
                    "got \"" + std::string(given) + "\" and \"" + std::string(key) + "\"");
    }
    given = key;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> calendar,
                        opt_str(object, "calendar_interval", context));
  if (calendar) {
    struct Word {
      std::string_view short_form, long_form;
      CalendarUnit unit;
    };
    static constexpr Word kWords[] = {
        {"1m", "minute", CalendarUnit::Minute}, {"1h", "hour", CalendarUnit::Hour},
        {"1d", "day", CalendarUnit::Day},       {"1w", "week", CalendarUnit::Week},
        {"1M", "month", CalendarUnit::Month},   {"1q", "quarter", CalendarUnit::Quarter},
        {"1y", "year", CalendarUnit::Year}};
    for (const Word& w : kWords) {
      if (*calendar == w.short_form || *calendar == w.long_form) {
        return DateInterval{true, w.unit, 0};
      }
    }
    return KestError::invalid_query(context + ": unknown calendar_interval '" +
                                    std::string(*calendar) + "'");
  }
  // Buckets are counted in whole milliseconds: a length below 1 ms, a
  // fraction or a non-finite length would put every date in one bucket or
  // never end filling, so only whole lengths of at least 1 ms are taken.
  const auto whole_millis = [](std::string_view text) -> std::optional<double> {
    Result<double> millis = parse_fixed_interval(text);
    if (!millis || !(*millis >= 1 && *millis < 9223372036854775808.0 &&
                     std::floor(*millis) == *millis)) {
      return std::nullopt;
    }
    return *millis;
  };
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> fixed,
                        opt_str(object, "fixed_interval", context));
  if (fixed) {
    const std::optional<double> millis = whole_millis(*fixed);
    if (!millis) {
      return KestError::invalid_query(context + ": invalid fixed_interval: " +
                                      std::string(trim(*fixed)));
    }
    return DateInterval{false, CalendarUnit::Minute, *millis};
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> interval,
                        opt_str(object, "interval", context));
  if (interval) {
    const std::optional<double> millis = whole_millis(*interval);
    if (!millis) {
      return KestError::invalid_query(context + ": invalid interval '" + std::string(*interval) +
                                      "'");
    }
    return DateInterval{false, CalendarUnit::Minute, *millis};
  }
  return KestError::invalid_query(context +
                                  " requires 'calendar_interval' or 'fixed_interval'");
}

Result<std::shared_ptr<const query::ScoringExpression>> parse_filter_query(
    const json::Value& value) {
  const json::Value* query = &value;
  if (const json::Object* object = value.if_object()) {
    if (const json::Value* inner = object->if_contains("query")) query = inner;
  }
  KEST_ASSIGN_OR_RETURN(query::ScoringExpression tree, query::parser::parse_query_node(*query));
  return std::make_shared<const query::ScoringExpression>(std::move(tree));
}

Result<AggregationList> parse_aggs_at(const json::Value& value, size_t depth);

}  // namespace

Result<const json::Object*> validate_keys(const json::Value& value, Keys allowed,
                                          std::string_view context) {
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return KestError::invalid_query(std::string(context) + ": must be an object");
  }
  for (const auto& member : *object) {
    const std::string_view key = view(member.key());
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    std::string message = std::string(context) + ": unknown field `" + std::string(key) +
                          "`, expected one of ";
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) message += ", ";
      message += '`';
      message += allowed[i];
      message += '`';
    }
    return KestError::invalid_query(std::move(message));
  }
  return object;
}

Result<std::string> require_field(const json::Object& object, std::string_view context) {
  const json::Value* field = query::parser::non_null_member(object, "field");
  if (field == nullptr) return KestError::invalid_query(std::string(context) + " requires 'field'");
  if (!field->is_string()) return query::parser::type_error(context, "field", "a string", *field);
  return std::string(view(field->get_string()));
}

Result<std::vector<RangeRequest>> parse_range_defs(const json::Object& object,
                                                   std::string_view context) {
  const json::Value* ranges = query::parser::non_null_member(object, "ranges");
  if (ranges == nullptr) {
    return KestError::invalid_query(std::string(context) + ": missing 'ranges' array");
  }
  if (!ranges->is_array()) return query::parser::type_error(context, "ranges", "an array", *ranges);
  const std::string entry_context = std::string(context) + ".ranges[]";
  std::vector<RangeRequest> out;
  for (const json::Value& entry : ranges->get_array()) {
    KEST_ASSIGN_OR_RETURN(const json::Object* body, keys(entry, kRangeDefKeys, entry_context));
    const std::string at = std::string(context) + ".ranges[" + std::to_string(out.size()) + "]";
    RangeRequest range;
    KEST_ASSIGN_OR_RETURN(std::optional<std::string_view> key, opt_str(*body, "key", at));
    if (key) range.key = std::string(*key);
    if (const json::Value* from = body->if_contains("from")) range.from = *from;
    if (const json::Value* to = body->if_contains("to")) range.to = *to;
    out.push_back(std::move(range));
  }
  return out;
}

Result<std::vector<RangeDef>> read_range_bounds(const std::vector<RangeRequest>& ranges,
                                                std::string_view context, BoundReading reading) {
  std::vector<RangeDef> out;
  out.reserve(ranges.size());
  for (const RangeRequest& range : ranges) {
    const std::string at = std::string(context) + ".ranges[" + std::to_string(out.size()) + "]";
    RangeDef def;
    def.key = range.key;
    KEST_ASSIGN_OR_RETURN(def.from, range_bound(range.from, "from", at, reading));
    KEST_ASSIGN_OR_RETURN(def.to, range_bound(range.to, "to", at, reading));
    out.push_back(std::move(def));
  }
  return out;
}

Result<uint64_t> parse_min_doc_count(const json::Object& object, std::string_view context) {
  const json::Value* v = object.if_contains("min_doc_count");
  if (v == nullptr) return uint64_t{1};
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return KestError::invalid_query(std::string(context) +
                                  ": 'min_doc_count' must be a non-negative integer, got " +
                                  compact(*v));
}

Result<double> parse_fixed_interval(std::string_view text) {
  const std::string_view t = trim(text);
  const auto unreadable = [&] {
    return KestError::invalid_query("invalid interval: " + std::string(t));
  };
  if (t.size() >= 2 && t.substr(t.size() - 2) == "ms") {
    const std::optional<double> v = read_float(t.substr(0, t.size() - 2));
    if (!v) return unreadable();
    return *v;
  }
  if (t.empty()) return KestError::invalid_query("invalid fixed_interval: " + std::string(t));
  double unit = 0;
  switch (t.back()) {
    case 'd': unit = 86400000.0; break;
    case 'h': unit = 3600000.0; break;
    case 'm': unit = 60000.0; break;
    case 's': unit = 1000.0; break;
    default: return KestError::invalid_query("invalid fixed_interval: " + std::string(t));
  }
  const std::optional<double> v = read_float(t.substr(0, t.size() - 1));
  if (!v) return unreadable();
  return *v * unit;
}

Result<AggregationExpression> parse_agg_expr(std::string_view name, std::string_view keyword,
                                             const json::Value& body, AggregationList subs) {
  const std::string context = std::string(name) + "." + std::string(keyword);
  AggregationExpression out;
  out.keyword = std::string(keyword);
  out.subs = std::move(subs);
  static constexpr std::pair<std::string_view, MetricKind> kMetrics[] = {
      {"avg", MetricKind::Avg},
      {"sum", MetricKind::Sum},
      {"min", MetricKind::Min},
      {"max", MetricKind::Max},
      {"value_count", MetricKind::ValueCount},
      {"stats", MetricKind::Stats},
      {"extended_stats", MetricKind::ExtendedStats}};
  for (const auto& [word, kind] : kMetrics) {
    if (keyword != word) continue;
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kFieldOnly, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    out.spec = MetricSpec{kind, std::move(field)};
    return out;
  }
  if (keyword == "geo_bounds" || keyword == "geo_centroid") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kFieldOnly, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    if (keyword == "geo_bounds") {
      out.spec = GeoBoundsSpec{std::move(field)};
    } else {
      out.spec = GeoCentroidSpec{std::move(field)};
    }
    return out;
  }
  if (keyword == "cardinality") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kCardinalityKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> t, opt_u64(*object, "precision_threshold", context));
    const uint64_t threshold = t.value_or(kDefaultPrecisionThreshold);
    if (threshold > kMaxPrecisionThreshold) {
      return KestError::invalid_query(context + ": \"precision_threshold\" must be from 0 to " +
                                      std::to_string(kMaxPrecisionThreshold) + ", got " +
                                      std::to_string(threshold));
    }
    out.spec = CardinalitySpec{std::move(field), static_cast<uint32_t>(threshold)};
    return out;
  }
  if (keyword == "percentiles") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kPercentilesKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(std::vector<double> percents, parse_percents(*object, context));
    KEST_ASSIGN_OR_RETURN(double compression, parse_compression(*object, context));
    out.spec = PercentilesSpec{std::move(field), std::move(percents), compression};
    return out;
  }
  if (keyword == "top_hits") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kSizeKeys, context));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, opt_u64(*object, "size", context));
    out.spec = TopHitsSpec{size.value_or(3)};
    return out;
  }
  if (keyword == "terms") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kTermsKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, opt_u64(*object, "size", context));
    out.spec = TermsSpec{std::move(field), size.value_or(10)};
    return out;
  }
  if (keyword == "range" || keyword == "date_range") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kRangeKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(std::vector<RangeRequest> ranges, parse_range_defs(*object, context));
    if (keyword == "date_range") {
      out.spec = DateRangeSpec{std::move(field), std::move(ranges), context};
    } else {
      out.spec = RangeSpec{std::move(field), std::move(ranges), context};
    }
    return out;
  }
  if (keyword == "histogram") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kHistogramKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    const json::Value* interval = query::parser::non_null_member(*object, "interval");
    if (interval == nullptr) return KestError::invalid_query(context + " requires 'interval'");
    const std::optional<double> length = number_as_f64(*interval);
    if (!length) return query::parser::type_error(context, "interval", "a number", *interval);
    if (!(*length > 0) || !std::isfinite(*length)) {
      return KestError::invalid_query(context + ": histogram 'interval' must be a positive number, got " +
                                      shortest(*length));
    }
    KEST_ASSIGN_OR_RETURN(uint64_t min_doc_count, parse_min_doc_count(*object, context));
    out.spec = HistogramSpec{std::move(field), *length, min_doc_count};
    return out;
  }
  if (keyword == "date_histogram") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kDateHistogramKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(DateInterval interval, parse_date_interval(*object, context));
    KEST_ASSIGN_OR_RETURN(uint64_t min_doc_count, parse_min_doc_count(*object, context));
    out.spec = DateHistogramSpec{std::move(field), interval, min_doc_count};
    return out;
  }
  if (keyword == "filter") {
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const query::ScoringExpression> query,
                          parse_filter_query(body));
    out.spec = FilterSpec{std::move(query)};
    return out;
  }
  if (keyword == "filters") {
    // The body refuses unknown members; only the named filters' values,
    // like a filter body, ignore what is beside their "query".
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kFiltersKeys, context));
    const json::Value* filters = query::parser::non_null_member(*object, "filters");
    if (filters == nullptr) return KestError::invalid_query(context + " requires 'filters' object");
    if (!filters->is_object()) {
      return query::parser::type_error(context, "filters", "an object of named queries", *filters);
    }
    FiltersSpec spec;
    for (const auto& member : filters->get_object()) {
      KEST_ASSIGN_OR_RETURN(std::shared_ptr<const query::ScoringExpression> query,
                            parse_filter_query(member.value()));
      spec.filters.emplace_back(std::string(view(member.key())), std::move(query));
    }
    out.spec = std::move(spec);
    return out;
  }
  if (keyword == "nested") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kNestedKeys, context));
    const json::Value* path = query::parser::non_null_member(*object, "path");
    if (path == nullptr) return KestError::invalid_query(context + " requires 'path'");
    if (!path->is_string()) return query::parser::type_error(context, "path", "a string", *path);
    out.spec = NestedSpec{std::string(view(path->get_string()))};
    return out;
  }
  if (keyword == "reverse_nested") {
    KEST_TRY(keys(body, {}, context));
    out.spec = ReverseNestedSpec{};
    return out;
  }
  if (keyword == "geohash_grid") {
    KEST_ASSIGN_OR_RETURN(const json::Object* object, keys(body, kGeohashKeys, context));
    KEST_ASSIGN_OR_RETURN(std::string field, require_field(*object, context));
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> precision, opt_u64(*object, "precision", context));
    // A precision outside the cell lengths would count every point nowhere.
    if (precision && (*precision < 1 || *precision > spatial::kMaxGeohashLength)) {
      return KestError::invalid_query(context +
                                      ": geohash_grid 'precision' must be between 1 and " +
                                      std::to_string(spatial::kMaxGeohashLength) + ", got " +
                                      std::to_string(*precision));
    }
    KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, opt_u64(*object, "size", context));
    out.spec = GeohashGridSpec{std::move(field), precision.value_or(5), size.value_or(10000)};
    return out;
  }
  return KestError::unsupported_query("unknown aggregation type: " + std::string(keyword));
}

namespace {

Result<AggregationList> parse_aggs_at(const json::Value& value, size_t depth) {
  if (depth > kMaxAggDepth) {
    return KestError::invalid_query("aggregations nest deeper than " +
                                    std::to_string(kMaxAggDepth) + " levels");
  }
  const json::Object* object = value.if_object();
  if (object == nullptr) return KestError::invalid_query("aggs must be an object");
  AggregationList out;
  for (const auto& member : *object) {
    const std::string name(view(member.key()));
    const json::Object* body = member.value().if_object();
    if (body == nullptr) {
      return KestError::invalid_query("aggregation '" + name + "' must be an object");
    }
    const json::Value* sub_value = nullptr;
    std::string_view keyword;
    const json::Value* type_body = nullptr;
    for (const auto& entry : *body) {
      const std::string_view key = view(entry.key());
      if (key == "aggs" || key == "aggregations") {
        sub_value = &entry.value();
        continue;
      }
      if (type_body != nullptr) {
        return KestError::invalid_query("aggregation '" + name + "' has multiple type keys");
      }
      keyword = key;
      type_body = &entry.value();
    }
    if (type_body == nullptr) {
      return KestError::invalid_query("aggregation '" + name + "' has no type");
    }
    AggregationList subs;
    if (sub_value != nullptr) {
      KEST_ASSIGN_OR_RETURN(subs, parse_aggs_at(*sub_value, depth + 1));
    }
    if (!subs.empty() && !is_bucket_keyword(keyword)) {
      return KestError::invalid_query("aggregation '" + name + "' of type [" +
                                      std::string(keyword) + "] cannot have sub-aggregations");
    }
    for (const NamedAggregation& sub : subs) {
      for (std::string_view reserved : kReservedSubNames) {
        if (sub.first == reserved) {
          return KestError::invalid_query("aggregation '" + name + "': sub-aggregation name '" +
                                          sub.first +
                                          "' is reserved for a member of its buckets");
        }
      }
    }
    KEST_ASSIGN_OR_RETURN(AggregationExpression expr,
                          parse_agg_expr(name, keyword, *type_body, std::move(subs)));
    out.emplace_back(name, std::move(expr));
  }
  return out;
}

}  // namespace

Result<AggregationList> parse_aggs(const json::Value& value) { return parse_aggs_at(value, 0); }

}  // namespace kest::agg::parser
