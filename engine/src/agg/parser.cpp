/*
 * Turns the JSON of an aggregations request into an AggregationList of named
 * AggregationExpressions. parse_aggs enters parse_aggs_at, which handles each named member in
 * turn. It checks that the name is not a bare type, then splits the object into type keyword, body
 * and sub-aggregations with read_aggregation. It parses the body through the kFamilies table in
 * parse_agg_expr, then recurses into the sub-aggregations one level deeper. The ObjectReader-based
 * family parsers read every accepted member before finish() and check the values afterwards, so
 * every refusal starts with the quoted name and keyword. Range bounds are kept as JSON by
 * parse_range_defs and become numbers in read_range_bounds.
 */
#include "agg/parser.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "agg/numbers.h"
#include "core/json_reader.h"
#include "date/date.h"
#include "mapping/numeric_text.h"
#include "query/parser/parser.h"
#include "spatial/geohash.h"

namespace kest::agg::parser {

namespace {

using json::ObjectReader;
using json::view;
using Spec = decltype(AggregationExpression::spec);

// Families whose aggregations may hold sub-aggregations; parse_aggs_at refuses non-empty
// sub-aggregations under any other keyword.
constexpr std::string_view kBucketKeywords[] = {
    "terms",   "range",        "filter",        "nested",         "filters",
    "histogram", "date_range", "geohash_grid",  "date_histogram", "reverse_nested"};

bool is_bucket_keyword(std::string_view keyword) {
  for (std::string_view k : kBucketKeywords) {
    if (k == keyword) return true;
  }
  return false;
}

// Renders a value as JSON text for refusal messages, so a message shows what was sent.
std::string compact(const json::Value& value) { return json::quoted(value); }

// Reads a float the way a fixed interval writes it: optional sign, digits,
// fraction, exponent, and inf/infinity/nan in any case. The whole text must
// be used.
std::optional<double> read_float(std::string_view text) {
  // Needed: strtod consumes nothing from an empty string, its end then equals the string's end,
  // and the text would read as 0. "ms" alone reaches here as empty.
  if (text.empty()) return std::nullopt;
  // strtod needs a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  // Any unread tail refuses the text: "5x" stops at the x.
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
  // A JSON null counts as absent.
  if (!bound || bound->is_null()) return std::optional<double>();
  const json::Value& v = *bound;
  const auto refuse = [&](std::string_view what) {
    return KestError::invalid_query(std::string(at) + ": \"" + std::string(name) + "\" " +
                                    std::string(what) + ", got " + compact(v));
  };
  // Integers are taken as epoch milliseconds as they stand, and a double only when finite and
  // whole (2.0 is taken, 2.5 refused). A string is read as a date or as epoch text, and anything
  // else is refused.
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
  // A string replaces the JSON-number reading, so a string bound is a number only when its text
  // parses as a decimal.
  std::optional<double> x = json::number_as_f64(v);
  if (const json::String* s = v.if_string()) {
    x = mapping::parse_decimal_f64(mapping::trim_white_space(view(*s)));
  }
  if (!x) return refuse("must be a number");
  // A bound must be finite; a side without a bound is written as null or left out.
  if (!std::isfinite(*x)) return refuse("must be a finite number");
  return x;
}


// Percentiles refusals start with the aggregation's context ("p.percentiles"),
// so that a request with several percentiles aggregations says which is wrong.
Result<std::vector<double>> parse_percents(const json::Value* member, std::string_view context) {
  // No "percents" member: the seven default percentiles.
  if (member == nullptr) return std::vector<double>{1, 5, 25, 50, 75, 95, 99};
  const json::Array* array = member->if_array();
  if (array == nullptr) {
    return json::type_error(context, "percents", "an array of numbers", *member);
  }
  // The count is checked before reserving, so an oversized array allocates nothing.
  if (array->size() > kMaxPercents) {
    return KestError::invalid_query(std::string(context) + ": at most " +
                                    std::to_string(kMaxPercents) + " percents may be asked, got " +
                                    std::to_string(array->size()));
  }
  std::vector<double> out;
  out.reserve(array->size());
  for (const json::Value& entry : *array) {
    const std::optional<double> v = json::number_as_f64(entry);
    if (!v) {
      return KestError::invalid_query(std::string(context) +
                                      ": percents[] entries must be numbers, got " +
                                      compact(entry));
    }
    // Both ends are inclusive: 0 and 100 are taken, 100.5 is refused.
    if (!(*v >= 0 && *v <= 100)) {
      return KestError::invalid_query(std::string(context) +
                                      ": percents[] entries must be between 0 and 100, got " +
                                      compact(entry));
    }
    out.push_back(*v);
  }
  return out;
}


Result<double> parse_compression(const json::Value* tdigest, std::string_view agg_context) {
  // No tdigest object gives compression 100, and so does a tdigest object without "compression".
  if (tdigest == nullptr) return 100.0;
  const std::string context = std::string(agg_context) + ".tdigest";
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(*tdigest, context));
  // Read before finish() so that "compression" is the member tdigest may hold; its type is checked
  // afterwards by opt_f64.
  r.get("compression");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<double> c, r.opt_f64("compression"));
  const double compression = c.value_or(100.0);
  // NaN fails the comparisons too.
  if (!(compression >= kMinCompression && compression <= kMaxCompression)) {
    return KestError::invalid_query(context + ": \"compression\" must be from " +
                                    shortest(kMinCompression) + " to " +
                                    shortest(kMaxCompression) + ", got " +
                                    compact(*r.get("compression")));
  }
  return compression;
}

// The three ways of naming a date histogram's interval, read from its body.
struct IntervalMembers {
  // Each holds its member's text when present; read_interval_members leaves at most one of them
  // set.
  std::optional<std::string_view> calendar;
  std::optional<std::string_view> fixed;
  std::optional<std::string_view> interval;
};

constexpr std::string_view kIntervalKeys[] = {"calendar_interval", "fixed_interval", "interval"};

Result<IntervalMembers> read_interval_members(ObjectReader& r, const std::string& context) {
  // Each names the whole interval; of two, one would go unread.
  std::string_view first;
  // Example: a body with both "fixed_interval" and "interval" is refused, naming the two in
  // kIntervalKeys order.
  for (std::string_view key : kIntervalKeys) {
    if (r.get_present(key) == nullptr) continue;
    if (!first.empty()) {
      return KestError::invalid_query(
          context + ": give one of \"calendar_interval\", \"fixed_interval\" and \"interval\", "
                    "got \"" + std::string(first) + "\" and \"" + std::string(key) + "\"");
    }
    first = key;
  }
  IntervalMembers m;
  // The typed reads come after the one-member check, so two members are reported as two even when
  // one of them has the wrong type.
  KEST_ASSIGN_OR_RETURN(m.calendar, r.opt_str("calendar_interval"));
  KEST_ASSIGN_OR_RETURN(m.fixed, r.opt_str("fixed_interval"));
  KEST_ASSIGN_OR_RETURN(m.interval, r.opt_str("interval"));
  return m;
}

Result<DateInterval> parse_date_interval(const IntervalMembers& m, const std::string& context) {
  const std::optional<std::string_view>& calendar = m.calendar;
  const std::optional<std::string_view>& fixed = m.fixed;
  const std::optional<std::string_view>& interval = m.interval;
  // calendar_interval takes only the words of kWords, each a single unit: "1d" or "day" is taken,
  // "2d" is not.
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
                                    json::quoted_text(*calendar) + "'");
  }
  // Buckets are counted in whole milliseconds: a length below 1 ms, a
  // fraction or a non-finite length would put every date in one bucket or
  // never end filling, so only whole lengths of at least 1 ms are taken.
  const auto whole_millis = [](std::string_view text) -> std::optional<double> {
    Result<double> millis = parse_fixed_interval(text);
    // Examples: "90s" gives 90000 and is taken; "0.5ms" is below 1 and "1.5ms" is not whole, so
    // both are refused; "1.5s" gives 1500 and is taken.
    if (!millis || !(*millis >= 1 && *millis < 9223372036854775808.0 &&
                     std::floor(*millis) == *millis)) {
      return std::nullopt;
    }
    return *millis;
  };
  if (fixed) {
    // The refusal quotes the trimmed text, as parse_fixed_interval read it.
    const std::optional<double> millis = whole_millis(*fixed);
    if (!millis) {
      return KestError::invalid_query(context + ": invalid fixed_interval: " +
                                      json::quoted_text(trim(*fixed)));
    }
    return DateInterval{false, CalendarUnit::Minute, *millis};
  }
  // "interval" takes the same fixed syntax as fixed_interval, so "1d" here means 86400000 ms, not
  // a calendar day.
  if (interval) {
    const std::optional<double> millis = whole_millis(*interval);
    if (!millis) {
      return KestError::invalid_query(context + ": invalid interval '" +
                                      json::quoted_text(*interval) + "'");
    }
    return DateInterval{false, CalendarUnit::Minute, *millis};
  }
  // Reached only when none of the three members was given.
  return KestError::invalid_query(context +
                                  " requires 'calendar_interval' or 'fixed_interval'");
}


// "field": "{context} requires 'field'" when absent or null, else a string.
Result<std::string> require_field(const json::Value* field, std::string_view context) {
  if (field == nullptr) return KestError::invalid_query(std::string(context) + " requires 'field'");
  if (!field->is_string()) return json::type_error(context, "field", "a string", *field);
  return std::string(view(field->get_string()));
}

// A body that holds "field" alone.
Result<std::string> field_only(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  // get_present before finish(), so "field" is the only member the body may hold.
  const json::Value* field = r.get_present("field");
  KEST_TRY(r.finish());
  return require_field(field, context);
}

// "min_doc_count": absent gives 1; else a non-negative integer.
Result<uint64_t> min_doc_count(const json::Value* v, std::string_view context) {
  // Absent gives 1 and 0 is accepted; anything non_negative_integer does not accept is refused
  // with the value shown.
  if (v == nullptr) return uint64_t{1};
  if (std::optional<uint64_t> n = json::non_negative_integer(*v)) return *n;
  return KestError::invalid_query(std::string(context) +
                                  ": 'min_doc_count' must be a non-negative integer, got " +
                                  compact(*v));
}

// The body of a filter aggregation or of one named filter: a query, or a
// {"query": ...} wrapper holding it alone.
Result<std::shared_ptr<const query::ScoringExpression>> parse_filter_query(
    const json::Value& value, std::string_view context) {
  // An optional {"query": ...} wrapper is removed first, then the node is parsed; the tree is held
  // as a shared_ptr to const, so copies of the spec share one tree.
  KEST_ASSIGN_OR_RETURN(const json::Value* query, query::parser::unwrap_query(value, context));
  KEST_ASSIGN_OR_RETURN(query::ScoringExpression tree, query::parser::parse_query_node(*query));
  return std::make_shared<const query::ScoringExpression>(std::move(tree));
}

// ---- one parser per aggregation family -------------------------------------

template <MetricKind Kind>
Result<Spec> metric(const json::Value& body, const std::string& context) {
  // Every metric kind takes a body holding only "field"; the kind comes from the template argument
  // in kFamilies.
  KEST_ASSIGN_OR_RETURN(std::string field, field_only(body, context));
  return Spec(MetricSpec{Kind, std::move(field)});
}

Result<Spec> geo_bounds(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(std::string field, field_only(body, context));
  return Spec(GeoBoundsSpec{std::move(field)});
}

Result<Spec> geo_centroid(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(std::string field, field_only(body, context));
  return Spec(GeoCentroidSpec{std::move(field)});
}

Result<Spec> cardinality(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  // precision_threshold is optional; it is read before finish() so that it is not refused as
  // unknown.
  r.get("precision_threshold");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> t, r.opt_u64("precision_threshold"));
  // Absent gives kDefaultPrecisionThreshold; values above kMaxPrecisionThreshold are refused and
  // show the value given.
  const uint64_t threshold = t.value_or(kDefaultPrecisionThreshold);
  if (threshold > kMaxPrecisionThreshold) {
    return KestError::invalid_query(context + ": \"precision_threshold\" must be from 0 to " +
                                    std::to_string(kMaxPrecisionThreshold) + ", got " +
                                    std::to_string(threshold));
  }
  return Spec(CardinalitySpec{std::move(field), static_cast<uint32_t>(threshold)});
}

Result<Spec> percentiles(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  const json::Value* percents_value = r.get_present("percents");
  const json::Value* tdigest = r.get_present("tdigest");
  KEST_TRY(r.finish());
  // Checks run after finish() in a fixed order (field, then percents, then tdigest), and the first
  // fault in that order is reported.
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(std::vector<double> percents, parse_percents(percents_value, context));
  KEST_ASSIGN_OR_RETURN(double compression, parse_compression(tdigest, context));
  return Spec(PercentilesSpec{std::move(field), std::move(percents), compression});
}

Result<Spec> top_hits(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  r.get("size");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, r.opt_u64("size"));
  // Absent size gives 3.
  return Spec(TopHitsSpec{size.value_or(3)});
}

Result<Spec> terms(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  r.get("size");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, r.opt_u64("size"));
  // Absent size gives 10.
  return Spec(TermsSpec{std::move(field), size.value_or(10)});
}

template <typename RangeKind>
Result<Spec> ranges(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  const json::Value* ranges_value = r.get_present("ranges");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(std::vector<RangeRequest> defs, parse_range_defs(ranges_value, context));
  // The bounds stay as written JSON, stored together with the context string.
  return Spec(RangeKind{std::move(field), std::move(defs), context});
}

Result<Spec> histogram(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  const json::Value* interval = r.get_present("interval");
  const json::Value* min_docs = r.get("min_doc_count");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  // Refusals come in order: missing, not a number, then not positive or infinite, so "interval": 0
  // reports "got 0".
  if (interval == nullptr) return KestError::invalid_query(context + " requires 'interval'");
  const std::optional<double> length = json::number_as_f64(*interval);
  if (!length) return json::type_error(context, "interval", "a number", *interval);
  if (!(*length > 0) || !std::isfinite(*length)) {
    return KestError::invalid_query(context +
                                    ": histogram 'interval' must be a positive number, got " +
                                    shortest(*length));
  }
  KEST_ASSIGN_OR_RETURN(uint64_t min_count, min_doc_count(min_docs, context));
  return Spec(HistogramSpec{std::move(field), *length, min_count});
}

Result<Spec> date_histogram(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  // All three interval keys are read before finish() so that any of them is accepted;
  // read_interval_members then checks that only one was given.
  for (std::string_view key : kIntervalKeys) r.get(key);
  const json::Value* min_docs = r.get("min_doc_count");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(IntervalMembers intervals, read_interval_members(r, context));
  KEST_ASSIGN_OR_RETURN(DateInterval interval, parse_date_interval(intervals, context));
  KEST_ASSIGN_OR_RETURN(uint64_t min_count, min_doc_count(min_docs, context));
  return Spec(DateHistogramSpec{std::move(field), interval, min_count});
}

Result<Spec> filter(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const query::ScoringExpression> query,
                        parse_filter_query(body, context));
  return Spec(FilterSpec{std::move(query)});
}

Result<Spec> filters(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* named = r.get_present("filters");
  KEST_TRY(r.finish());
  if (named == nullptr) return KestError::invalid_query(context + " requires 'filters' object");
  if (!named->is_object()) {
    return json::type_error(context, "filters", "an object of named queries", *named);
  }
  FiltersSpec spec;
  // Each named filter parses under its own context, the aggregation's context followed by the
  // quoted name in brackets, in the order read_all yields.
  ObjectReader by_name(named->get_object(), context);
  for (const auto& member : by_name.read_all()) {
    const std::string name(view(member.key()));
    const std::string at = context + "[" + json::quoted_text(name) + "]";
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const query::ScoringExpression> query,
                          parse_filter_query(member.value(), at));
    spec.filters.emplace_back(name, std::move(query));
  }
  return Spec(std::move(spec));
}

Result<Spec> nested(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* path = r.get_present("path");
  KEST_TRY(r.finish());
  if (path == nullptr) return KestError::invalid_query(context + " requires 'path'");
  if (!path->is_string()) return json::type_error(context, "path", "a string", *path);
  return Spec(NestedSpec{std::string(view(path->get_string()))});
}

Result<Spec> reverse_nested(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  // No member is read, so finish() refuses whatever member the body has; {} is the only body
  // taken.
  KEST_TRY(r.finish());
  return Spec(ReverseNestedSpec{});
}

Result<Spec> geohash_grid(const json::Value& body, const std::string& context) {
  KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(body, context));
  const json::Value* field_value = r.get_present("field");
  r.get("precision");
  r.get("size");
  KEST_TRY(r.finish());
  KEST_ASSIGN_OR_RETURN(std::string field, require_field(field_value, context));
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> precision, r.opt_u64("precision"));
  // A precision outside the cell lengths would count every point nowhere.
  if (precision && (*precision < 1 || *precision > spatial::kMaxGeohashLength)) {
    return KestError::invalid_query(context +
                                    ": geohash_grid 'precision' must be between 1 and " +
                                    std::to_string(spatial::kMaxGeohashLength) + ", got " +
                                    std::to_string(*precision));
  }
  KEST_ASSIGN_OR_RETURN(std::optional<uint64_t> size, r.opt_u64("size"));
  // Defaults: precision 5, size 10000.
  return Spec(GeohashGridSpec{std::move(field), precision.value_or(5), size.value_or(10000)});
}

struct Family {
  std::string_view keyword;
  Result<Spec> (*parse)(const json::Value& body, const std::string& context);
};

// Maps each keyword to its parser. parse_agg_expr and is_type_keyword both scan this table, so a
// keyword added here becomes a known type in both.
constexpr Family kFamilies[] = {
    {"avg", metric<MetricKind::Avg>},
    {"sum", metric<MetricKind::Sum>},
    {"min", metric<MetricKind::Min>},
    {"max", metric<MetricKind::Max>},
    {"value_count", metric<MetricKind::ValueCount>},
    {"stats", metric<MetricKind::Stats>},
    {"extended_stats", metric<MetricKind::ExtendedStats>},
    {"geo_bounds", geo_bounds},
    {"geo_centroid", geo_centroid},
    {"cardinality", cardinality},
    {"percentiles", percentiles},
    {"top_hits", top_hits},
    {"terms", terms},
    {"range", ranges<RangeSpec>},
    {"date_range", ranges<DateRangeSpec>},
    {"histogram", histogram},
    {"date_histogram", date_histogram},
    {"filter", filter},
    {"filters", filters},
    {"nested", nested},
    {"reverse_nested", reverse_nested},
    {"geohash_grid", geohash_grid},
};

}  // namespace

Result<std::vector<RangeRequest>> parse_range_defs(const json::Value* ranges,
                                                   std::string_view context) {
  // A missing "ranges" member is refused; an empty array is taken and yields no ranges.
  if (ranges == nullptr) {
    return KestError::invalid_query(std::string(context) + ": missing 'ranges' array");
  }
  if (!ranges->is_array()) return json::type_error(context, "ranges", "an array", *ranges);
  const std::string entry_context = std::string(context) + ".ranges[]";
  std::vector<RangeRequest> out;
  for (const json::Value& entry : ranges->get_array()) {
    KEST_ASSIGN_OR_RETURN(ObjectReader r, ObjectReader::of(entry, entry_context));
    const json::Value* key = r.get_present("key");
    const json::Value* from = r.get("from");
    const json::Value* to = r.get("to");
    KEST_TRY(r.finish());
    RangeRequest range;
    if (key != nullptr) {
      if (!key->is_string()) {
        // out.size() is the index of the current entry, since every earlier entry was pushed.
        const std::string at = std::string(context) + ".ranges[" + std::to_string(out.size()) + "]";
        return json::type_error(at, "key", "a string", *key);
      }
      range.key = std::string(view(key->get_string()));
    }
    // Bounds are copied as JSON, null included; range_bound then reads null as an open side.
    if (from != nullptr) range.from = *from;
    if (to != nullptr) range.to = *to;
    out.push_back(std::move(range));
  }
  return out;
}

Result<std::vector<RangeDef>> read_range_bounds(const std::vector<RangeRequest>& ranges,
                                                std::string_view context, BoundReading reading) {
  std::vector<RangeDef> out;
  out.reserve(ranges.size());
  for (const RangeRequest& range : ranges) {
    // The index comes from out.size() as in parse_range_defs; the first bound that does not read
    // stops the whole list.
    const std::string at = std::string(context) + ".ranges[" + std::to_string(out.size()) + "]";
    RangeDef def;
    def.key = range.key;
    KEST_ASSIGN_OR_RETURN(def.from, range_bound(range.from, "from", at, reading));
    KEST_ASSIGN_OR_RETURN(def.to, range_bound(range.to, "to", at, reading));
    out.push_back(std::move(def));
  }
  return out;
}


Result<double> parse_fixed_interval(std::string_view text) {
  // Trimmed first, so " 5m " reads as "5m".
  const std::string_view t = trim(text);
  const auto unreadable = [&] {
    return KestError::invalid_query("invalid interval: " + json::quoted_text(t));
  };
  // "ms" is tested before the single-letter units because it ends in 's': "250ms" gives 250, while
  // "250s" gives 250000.
  if (t.size() >= 2 && t.substr(t.size() - 2) == "ms") {
    const std::optional<double> v = read_float(t.substr(0, t.size() - 2));
    if (!v) return unreadable();
    return *v;
  }
  // After the ms test, an empty text has no unit letter to switch on.
  if (t.empty()) return KestError::invalid_query("invalid fixed_interval: " + json::quoted_text(t));
  double unit = 0;
  // Example: "1.5h" reads 1.5 and multiplies it by 3600000 to give 5400000; "2w" has no unit here
  // and is refused.
  switch (t.back()) {
    case 'd': unit = 86400000.0; break;
    case 'h': unit = 3600000.0; break;
    case 'm': unit = 60000.0; break;
    case 's': unit = 1000.0; break;
    default: return KestError::invalid_query("invalid fixed_interval: " + json::quoted_text(t));
  }
  const std::optional<double> v = read_float(t.substr(0, t.size() - 1));
  // The number before the unit may be fractional or zero; callers such as parse_date_interval
  // decide which lengths they take.
  if (!v) return unreadable();
  return *v * unit;
}


Result<AggregationExpression> parse_agg_expr(std::string_view name, std::string_view keyword,
                                             const json::Value& body, AggregationList subs) {
  // The context is the quoted name, a dot and the keyword; every refusal from the family parser
  // starts with it.
  const std::string context = json::quoted_text(name) + "." + std::string(keyword);
  for (const Family& family : kFamilies) {
    if (family.keyword != keyword) continue;
    AggregationExpression out;
    // The body is parsed first; keyword and subs are set only after it parsed.
    KEST_ASSIGN_OR_RETURN(out.spec, family.parse(body, context));
    out.keyword = std::string(keyword);
    out.subs = std::move(subs);
    return out;
  }
  return KestError::unsupported_query("unknown aggregation type: " + json::quoted_text(keyword));
}

namespace {

// Declared ahead, because parse_aggs_at and parse_aggs_value call each other for nested levels.
Result<AggregationList> parse_aggs_value(const json::Value& value, size_t depth);

// One aggregation object: its type keyword with the body, and its
// sub-aggregations under "aggs" or "aggregations".
struct AggregationMembers {
  std::string_view keyword;
  const json::Value* body = nullptr;
  const json::Value* subs = nullptr;
};

bool is_type_keyword(std::string_view key) {
  for (const Family& family : kFamilies) {
    if (family.keyword == key) return true;
  }
  return false;
}

Result<AggregationMembers> read_aggregation(const json::Object& object, const std::string& name) {
  const std::string label = "aggregation '" + json::quoted_text(name) + "'";
  ObjectReader r(object, label);
  AggregationMembers m;
  // Both spellings are read up front so that finish() accepts them; the loop below skips them.
  m.subs = r.get("aggs");
  const json::Value* long_form = r.get("aggregations");
  // The type is the one member left; beside one type keyword, any other
  // key is unknown (a misspelt "aggs", often), and named as such.
  const json::Object::value_type* type = nullptr;
  // types counts the known type keywords among the other keys; left counts all of the other keys.
  size_t types = 0;
  size_t left = 0;
  for (const auto& member : object) {
    const std::string_view key = view(member.key());
    if (key == "aggs" || key == "aggregations") continue;
    ++left;
    if (is_type_keyword(key)) {
      ++types;
      type = &member;
    }
  }
  // Example: an object holding only "aggs" has no type.
  if (left == 0) return KestError::invalid_query(label + " has no type");
  // Example: {"terms": {...}, "agg": {...}} has its "agg" named by finish() instead of being
  // reported as a second type.
  if (types == 1 && left > 1) {
    r.get(view(type->key()));
    KEST_TRY(r.finish());
  }
  // Two known types end here, as do two keys of which neither is known: {"avg": ..., "sum": ...}
  // has multiple type keys.
  if (left > 1) {
    return KestError::invalid_query(label + " has multiple type keys");
  }
  // A single unknown key, such as a misspelt type, becomes the keyword, and parse_agg_expr then
  // refuses it as an unknown aggregation type.
  if (type == nullptr) type = r.first_unread();
  m.keyword = view(type->key());
  m.body = r.get(m.keyword);
  if (long_form != nullptr) {
    // The two spellings name one member; with both, one would go unread.
    if (m.subs != nullptr) {
      return KestError::invalid_query(label +
                                      ": give \"aggs\" or \"aggregations\", not both");
    }
    m.subs = long_form;
  }
  return m;
}

// An aggregation written without its name ({"aggs": {"terms": {"field":
// "kw"}}}) would read its options as the type: named by its type instead,
// with no type keyword in its body, it is refused as the missing name.
Result<void> check_named(const json::Object& body, const std::string& name) {
  // Example: under the name "terms", a body {"field": "kw"} holds no type keyword and is refused;
  // a body {"avg": {...}} is taken, since "terms" is then only its name.
  if (!is_type_keyword(name)) return ok();
  for (const auto& member : body) {
    if (is_type_keyword(view(member.key()))) return ok();
  }
  return KestError::invalid_query("aggs: `" + name +
                                  "` is an aggregation type, not a name; each aggregation needs "
                                  "a name, as {\"aggs\": {\"my_name\": {\"" + name +
                                  "\": {...}}}}");
}

Result<void> check_sub_names(const AggregationList& subs, const std::string& name) {
  for (const NamedAggregation& sub : subs) {
    // Each sub-aggregation name is compared with every entry of kReservedSubNames.
    for (std::string_view reserved : kReservedSubNames) {
      if (sub.first == reserved) {
        return KestError::invalid_query("aggregation '" + json::quoted_text(name) +
                                        "': sub-aggregation name '" + sub.first +
                                        "' is reserved for a member of its buckets");
      }
    }
  }
  return ok();
}

Result<AggregationList> parse_aggs_at(const json::Object& object, size_t depth) {
  // Depth 0 is the top level and each sub-aggregation level adds 1, so up to kMaxAggDepth + 1
  // levels are read.
  if (depth > kMaxAggDepth) {
    return KestError::invalid_query("aggregations nest deeper than " +
                                    std::to_string(kMaxAggDepth) + " levels");
  }
  ObjectReader by_name(object, "aggs");
  AggregationList out;
  for (const auto& member : by_name.read_all()) {
    const std::string name(view(member.key()));
    // Each named entry must be an object; a string or an array is refused before any type check.
    const json::Object* body = member.value().if_object();
    if (body == nullptr) {
      return KestError::invalid_query("aggregation '" + json::quoted_text(name) +
                                      "' must be an object");
    }
    // The bare-type check runs first, so a missing name is reported instead of the odd type faults
    // it would otherwise cause.
    KEST_TRY(check_named(*body, name));
    KEST_ASSIGN_OR_RETURN(AggregationMembers m, read_aggregation(*body, name));
    // The body before the sub-aggregations: a fault in the body is named
    // before any in what it holds.
    KEST_ASSIGN_OR_RETURN(AggregationExpression expr,
                          parse_agg_expr(name, m.keyword, *m.body, AggregationList()));
    if (m.subs != nullptr) {
      // Sub-aggregations parse one level deeper.
      KEST_ASSIGN_OR_RETURN(expr.subs, parse_aggs_value(*m.subs, depth + 1));
    }
    // Checked after the subs are parsed, so an empty "aggs" object is allowed on any type, while a
    // non-empty one on a metric is refused.
    if (!expr.subs.empty() && !is_bucket_keyword(m.keyword)) {
      return KestError::invalid_query("aggregation '" + json::quoted_text(name) + "' of type [" +
                                      std::string(m.keyword) + "] cannot have sub-aggregations");
    }
    KEST_TRY(check_sub_names(expr.subs, name));
    out.emplace_back(name, std::move(expr));
  }
  return out;
}

Result<AggregationList> parse_aggs_value(const json::Value& value, size_t depth) {
  const json::Object* object = value.if_object();
  // The top level and every "aggs" member must be objects.
  if (object == nullptr) return KestError::invalid_query("aggs must be an object");
  return parse_aggs_at(*object, depth);
}

}  // namespace

// Top-level entry point; depth starts at 0.
Result<AggregationList> parse_aggs(const json::Value& value) {
  return parse_aggs_value(value, 0);
}

// Same entry point, for a body already known to be an object.
Result<AggregationList> parse_aggs(const json::Object& object) {
  return parse_aggs_at(object, 0);
}

}  // namespace kest::agg::parser
