/*
 * Checks the aggregation request parser by feeding JSON text through json::parse and parse_aggs,
 * or parse_agg_expr for a single body, then comparing either the refusal's message and kind or the
 * fields of the spec variant that comes back. Range bounds are not converted at parse time;
 * read_bounds and direct read_range_bounds calls convert them afterwards, picking the Numbers or
 * Dates reading by the spec's alternative, as binding does. Most tests share the helpers parse and
 * error_of, and error_of turns success into the marker "<ok>" so expected successes and refusals
 * compare as strings alike.
 */
#include "agg/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace kest::agg::parser {
namespace {

// Every request given here is expected to be valid JSON, and a JSON failure is reported together
// with the text itself; the tests aim only at refusals raised by parse_aggs.
Result<AggregationList> parse(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return parse_aggs(*v);
}

// Returns the refusal's full message, or "<ok>" when parsing succeeds; RefusalsCarryTheirMessages
// searches inside this message while RangeListShapes compares it whole.
std::string error_of(std::string_view text) {
  Result<AggregationList> r = parse(text);
  if (r) return "<ok>";
  return r.error().message();
}

// The ranges of the one range or date_range aggregation of a request, read
// as binding reads them on a field of the aggregation's own kind.
Result<std::vector<RangeDef>> read_bounds(std::string_view text) {
  Result<AggregationList> r = parse(text);
  // A parse refusal is passed through unchanged, so a caller tells a parse error from a bound
  // error only by its message.
  if (!r) return std::move(r).error();
  // Only the first aggregation is read; if it is neither date_range nor range, std::get below
  // throws std::bad_variant_access, so callers pass one of those two.
  const auto& spec = (*r)[0].second.spec;
  // The spec's own context, such as "when.range", prefixes each bound error, which is why the
  // messages checked later begin with the aggregation's name and keyword.
  if (const auto* dates = std::get_if<DateRangeSpec>(&spec)) {
    return read_range_bounds(dates->ranges, dates->context, BoundReading::Dates);
  }
  const auto& numbers = std::get<RangeSpec>(spec);
  return read_range_bounds(numbers.ranges, numbers.context, BoundReading::Numbers);
}

// Each case only needs its message to appear somewhere in the refusal (std::string::find), so a
// message may be just the tail, such as "unknown aggregation type: bogus", behind any prefix. The
// cases cover the outer shape, the type key, per-type option checks and reserved sub-aggregation
// names, one refusal per request.
TEST(AggParser, RefusalsCarryTheirMessages) {
  struct Case {
    const char* request;
    const char* message;
  };
  // Refused values are named after "got" in their JSON form: a string keeps its quotes, as in got
  // "5", while a number does not, as in got 0 or got 4294967296.
  const Case cases[] = {
      {R"([])", "aggs must be an object"},
      {R"({"a": 1})", "aggregation 'a' must be an object"},
      {R"({"a": {"terms": {"field": "t"}, "sum": {"field": "n"}}})",
       "aggregation 'a' has multiple type keys"},
      {R"({"a": {"aggs": {}}})", "aggregation 'a' has no type"},
      {R"({"a": {"avg": {"field": "n"}, "aggs": {"b": {"sum": {"field": "n"}}}}})",
       "aggregation 'a' of type [avg] cannot have sub-aggregations"},
      {R"({"a": {"bogus": {}, "aggs": {"b": {"sum": {"field": "n"}}}}})",
       "unknown aggregation type: bogus"},
      // Beside one type, another key is unknown (a misspelt "aggs"), named
      // before anything in the body or under it.
      {R"({"a": {"terms": {"field": 5}, "aggz": {"b": {"sum": {"field": "n"}}}}})",
       "aggregation 'a': unknown field `aggz`, expected one of `aggs`, `aggregations`, `terms`"},
      {R"({"a": {"aggs": {"b": {"sum": {}}}, "terms": {"field": "t"}, "size": 3}})",
       "aggregation 'a': unknown field `size`, expected one of `aggs`, `aggregations`, `terms`"},
      // The body is read before the sub-aggregations.
      {R"({"a": {"aggs": {"b": {"sum": {"field": 1}}}, "terms": {"fieldd": "t"}}})",
       "a.terms: unknown field `fieldd`, expected one of `field`, `size`"},
      {R"({"a": {"bogus": {}}})", "unknown aggregation type: bogus"},
      {R"({"a": {"terms": {"field": "t", "order": 1}}})",
       "a.terms: unknown field `order`, expected one of `field`, `size`"},
      {R"({"a": {"reverse_nested": {"path": "x"}}})",
       "a.reverse_nested: unknown field `path`, expected an empty object"},
      {R"({"a": {"avg": {"field": 3}}})", R"(a.avg: "field" must be a string, got 3)"},
      {R"({"a": {"avg": {"field": null}}})", "a.avg requires 'field'"},
      {R"({"a": {"avg": []}})", "a.avg: must be an object"},
      {R"({"a": {"histogram": {"field": "n", "interval": 0}}})",
       "a.histogram: histogram 'interval' must be a positive number, got 0"},
      {R"({"a": {"histogram": {"field": "n", "interval": -5}}})",
       "a.histogram: histogram 'interval' must be a positive number, got -5"},
      {R"({"a": {"histogram": {"field": "n", "interval": "5"}}})",
       R"(a.histogram: "interval" must be a number, got "5")"},
      {R"({"a": {"histogram": {"field": "n"}}})", "a.histogram requires 'interval'"},
      // A precision past the cell lengths would put every point in no cell.
      {R"({"a": {"geohash_grid": {"field": "p", "precision": 0}}})",
       "a.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got 0"},
      {R"({"a": {"geohash_grid": {"field": "p", "precision": 13}}})",
       "a.geohash_grid: geohash_grid 'precision' must be between 1 and 12, got 13"},
      {R"({"a": {"date_histogram": {"field": "d", "calendar_interval": "2d"}}})",
       "a.date_histogram: unknown calendar_interval '2d'"},
      {R"({"a": {"date_histogram": {"field": "d", "calendar_interval": 1}}})",
       R"(a.date_histogram: "calendar_interval" must be a string, got 1)"},
      {R"({"a": {"date_histogram": {"field": "d", "interval": "1M"}}})",
       "a.date_histogram: invalid interval '1M'"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "3x"}}})",
       "a.date_histogram: invalid fixed_interval: 3x"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "abch"}}})",
       "a.date_histogram: invalid fixed_interval: abch"},
      // Date buckets are whole milliseconds, at least one.
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "0s"}}})",
       "a.date_histogram: invalid fixed_interval: 0s"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": " -1d"}}})",
       "a.date_histogram: invalid fixed_interval: -1d"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "0.5ms"}}})",
       "a.date_histogram: invalid fixed_interval: 0.5ms"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "1.5ms"}}})",
       "a.date_histogram: invalid fixed_interval: 1.5ms"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "nanms"}}})",
       "a.date_histogram: invalid fixed_interval: nanms"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "infd"}}})",
       "a.date_histogram: invalid fixed_interval: infd"},
      {R"({"a": {"date_histogram": {"field": "d", "fixed_interval": "1e300d"}}})",
       "a.date_histogram: invalid fixed_interval: 1e300d"},
      {R"({"a": {"date_histogram": {"field": "d", "interval": "0.5ms"}}})",
       "a.date_histogram: invalid interval '0.5ms'"},
      {R"({"a": {"date_histogram": {"field": "d"}}})",
       "a.date_histogram requires 'calendar_interval' or 'fixed_interval'"},
      // Of two intervals one would go unread, whichever is valid.
      {R"({"a": {"date_histogram": {"field": "d", "calendar_interval": "month", )"
       R"("fixed_interval": "zz"}}})",
       R"(a.date_histogram: give one of "calendar_interval", "fixed_interval" and "interval", )"
       R"(got "calendar_interval" and "fixed_interval")"},
      {R"({"a": {"date_histogram": {"field": "d", "calendar_interval": "day", "interval": "1d"}}})",
       R"(a.date_histogram: give one of "calendar_interval", "fixed_interval" and "interval", )"
       R"(got "calendar_interval" and "interval")"},
      // A threshold above the largest sketch's is refused, never cut.
      {R"({"a": {"cardinality": {"field": "t", "precision_threshold": 4294967296}}})",
       R"(a.cardinality: "precision_threshold" must be from 0 to 100000, got 4294967296)"},
      {R"({"a": {"cardinality": {"field": "t", "precision_threshold": 100001}}})",
       R"(a.cardinality: "precision_threshold" must be from 0 to 100000, got 100001)"},
      {R"({"a": {"histogram": {"field": "n", "interval": 1, "min_doc_count": null}}})",
       "a.histogram: 'min_doc_count' must be a non-negative integer, got null"},
      {R"({"a": {"percentiles": {"field": "n", "percents": [1, "x"]}}})",
       "a.percentiles: percents[] entries must be numbers, got \"x\""},
      {R"({"a": {"percentiles": {"field": "n", "percents": 5}}})",
       "a.percentiles: \"percents\" must be an array of numbers, got 5"},
      {R"({"a": {"percentiles": {"field": "n", "percents": [50, -1]}}})",
       "a.percentiles: percents[] entries must be between 0 and 100, got -1"},
      {R"({"a": {"percentiles": {"field": "n", "percents": [101]}}})",
       "a.percentiles: percents[] entries must be between 0 and 100, got 101"},
      {R"({"a": {"percentiles": {"field": "n", "percents": [100.5]}}})",
       "a.percentiles: percents[] entries must be between 0 and 100, got 100.5"},
      {R"({"a": {"percentiles": {"field": "n", "tdigest": {"x": 1}}}})",
       "a.percentiles.tdigest: unknown field `x`, expected one of `compression`"},
      {R"({"a": {"percentiles": {"field": "n", "tdigest": {"compression": "200"}}}})",
       "a.percentiles.tdigest: \"compression\" must be a number, got \"200\""},
      {R"({"a": {"range": {"field": "n"}}})", "a.range: missing 'ranges' array"},
      {R"({"a": {"filters": {"filters": []}}})",
       R"(a.filters: "filters" must be an object of named queries, got [])"},
      {R"({"a": {"filters": {}}})", "a.filters requires 'filters' object"},
      {R"({"a": {"nested": {"path": 1}}})", R"(a.nested: "path" must be a string, got 1)"},
      {R"({"a": {"nested": {}}})", "a.nested requires 'path'"},
      {R"({"a": {"terms": {"field": "t"}, "aggs": {"doc_count": {"sum": {"field": "n"}}}}})",
       "aggregation 'a': sub-aggregation name 'doc_count' is reserved for a member of its "
       "buckets"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.request);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.request << " gave " << got;
  }
  // Only this case checks the kind: an unknown type is UnsupportedQuery, while malformed options
  // in the other tests give InvalidQuery.
  Result<AggregationList> unknown = parse(R"({"a": {"bogus": {}}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnsupportedQuery);
}

// Besides explicit options, this pins the defaults: a percentiles without percents asks {1, 5, 25,
// 50, 75, 95, 99} at compression 100. It also shows an empty "aggs" accepted on a metric, unlike
// the non-empty one refused above, and a null fixed_interval beside calendar_interval not counted
// as a second interval.
TEST(AggParser, ReadsOptionsAndDefaults) {
  Result<AggregationList> r = parse(R"({
    "m": {"extended_stats": {"field": "n"}, "aggs": {}},
    "c": {"cardinality": {"field": "t", "precision_threshold": 100000}},
    "p": {"percentiles": {"field": "n", "percents": [50, 99.9], "tdigest": {"compression": 700}}},
    "q": {"percentiles": {"field": "n"}},
    "h": {"histogram": {"field": "n", "interval": 2, "min_doc_count": 0}},
    "d": {"date_histogram": {"field": "d", "calendar_interval": "month", "fixed_interval": null}},
    "f": {"date_histogram": {"field": "d", "fixed_interval": " 90m "}},
    "r": {"date_range": {"field": "d", "ranges": [{"from": "2020", "to": "2021"},
                                                 {"from": 1.5e12, "key": "k"}]}},
    "n": {"range": {"field": "n", "ranges": [{"from": "10", "to": 5}]}}
  })");
  ASSERT_TRUE(r) << r.error().message();
  // The list keeps the request's order, so index 0 is "m" and index 8 is "n".
  ASSERT_EQ(r->size(), 9u);
  EXPECT_EQ((*r)[0].first, "m");
  EXPECT_EQ(std::get<MetricSpec>((*r)[0].second.spec).kind, MetricKind::ExtendedStats);
  // 100000 is the largest threshold taken; 100001 is refused in the cases of the first test.
  EXPECT_EQ(std::get<CardinalitySpec>((*r)[1].second.spec).precision_threshold, 100000u);
  const auto& p = std::get<PercentilesSpec>((*r)[2].second.spec);
  EXPECT_EQ(p.percents, (std::vector<double>{50, 99.9}));
  EXPECT_EQ(p.compression, 700);
  const auto& q = std::get<PercentilesSpec>((*r)[3].second.spec);
  EXPECT_EQ(q.percents, (std::vector<double>{1, 5, 25, 50, 75, 95, 99}));
  EXPECT_EQ(q.compression, 100);
  EXPECT_EQ(std::get<HistogramSpec>((*r)[4].second.spec).interval, 2.0);
  // A zero min_doc_count is accepted, whereas null is refused.
  EXPECT_EQ(std::get<HistogramSpec>((*r)[4].second.spec).min_doc_count, 0u);
  const auto& d = std::get<DateHistogramSpec>((*r)[5].second.spec);
  EXPECT_TRUE(d.interval.calendar);
  EXPECT_EQ(d.interval.unit, CalendarUnit::Month);
  // The padded " 90m " is trimmed and read as 90 minutes: 90 x 60000 = 5,400,000 ms.
  EXPECT_EQ(std::get<DateHistogramSpec>((*r)[6].second.spec).interval.fixed_millis, 90 * 60000.0);
  const auto& dr = std::get<DateRangeSpec>((*r)[7].second.spec);
  // The context joins the aggregation's name and type with a dot and is kept for the bound errors
  // raised later.
  EXPECT_EQ(dr.context, "r.date_range");
  // Bounds are converted only here, after parsing: "2020" reads as the start of that year in UTC,
  // 1577836800000 ms, and "2021" as 1609459200000.
  Result<std::vector<RangeDef>> dates = read_range_bounds(dr.ranges, dr.context, BoundReading::Dates);
  ASSERT_TRUE(dates) << dates.error().message();
  ASSERT_EQ(dates->size(), 2u);
  EXPECT_EQ((*dates)[0].from, 1577836800000.0);
  EXPECT_EQ((*dates)[0].to, 1609459200000.0);
  EXPECT_EQ((*dates)[1].from, 1.5e12);  // whole milliseconds, written as a float
  EXPECT_EQ((*dates)[1].key, "k");
  const auto& nr = std::get<RangeSpec>((*r)[8].second.spec);
  Result<std::vector<RangeDef>> numbers =
      read_range_bounds(nr.ranges, nr.context, BoundReading::Numbers);
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_EQ((*numbers)[0].from, 10.0);  // a number written as text, as the range query reads it
  // A from above its to is read as given, 10 and 5; reading enforces no order between the two
  // bounds.
  EXPECT_EQ((*numbers)[0].to, 5.0);
}

// Only the compressions whose rank error is documented are taken: below
// them the estimates drift far from the percentiles asked.
TEST(AggParser, CompressionWithinTheDocumentedRange) {
  struct Case {
    const char* compression;
    std::optional<double> read;  // none when refused
  };
  // Accepted compressions run from 100 to 10000 inclusive and may be fractional; null falls back
  // to the default 100, while 99.99 and 10000.5, just outside, are refused.
  const Case cases[] = {
      {"100", 100},   {"100.0", 100}, {"2500.5", 2500.5}, {"10000", 10000}, {"null", 100},
      {"99.99", {}},  {"1", {}},      {"0.5", {}},        {"0", {}},        {"-5", {}},
      {"10000.5", {}}, {"1e400", {}},  {"-1e400", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    Result<json::Value> v = json::parse(
        std::string(R"({"field": "n", "tdigest": {"compression": )") + c.compression + "}}");
    // 1e400 overflows to infinity in the JSON reader, or fails to parse.
    if (!v) continue;
    // The body is parsed as a percentiles named "p", so every refusal here starts with
    // "p.percentiles.tdigest"; the last argument is left empty in these tests.
    Result<AggregationExpression> e = parse_agg_expr("p", "percentiles", *v, {});
    if (c.read) {
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(std::get<PercentilesSpec>(e->spec).compression, *c.read);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidQuery);
    const std::string prefix =
        "p.percentiles.tdigest: \"compression\" must be from 100 to 10000, got ";
    // Only the text up to "got " is compared, leaving the rendering of the refused value, such as
    // an infinity, unpinned.
    EXPECT_EQ(e.error().message().substr(0, prefix.size()), prefix) << e.error().message();
  }
}

// Bounds are read as the range query reads the same values (numbers on a
// numeric field, dates on a date field; binding picks the reading); one that
// does not read is refused, naming the aggregation, the range, the bound and
// the value, instead of leaving that side of the bucket open.
TEST(AggParser, RangeBoundsReadOrAreRefused) {
  struct Case {
    const char* keyword;  // range reads numbers here, date_range dates
    const char* bound;
    std::optional<double> read;  // none: open
    const char* message;         // "" when read
  };
  // Each expected refusal is built as "when." + keyword + ".ranges[1]" + one of these + the bound
  // re-rendered as JSON; for the bound "abc" on range that gives when.range.ranges[1]: "from" must
  // be a number, got "abc".
  constexpr const char* kNotANumber = R"(: "from" must be a number, got )";
  constexpr const char* kNotADate =
      R"(: "from" must be a date (strict_date_optional_time) or whole epoch milliseconds, got )";
  // Numbers may come as strings, padded or in exponent form (" 10 " gives 10, "1e3" gives 1000),
  // but a string infinity is refused as not finite. Dates take whole epoch milliseconds as numbers
  // or strings, including negatives and integral floats like 1.5e12, and refuse a fractional 1.5;
  // an offset shifts the instant, so +02:00 gives 1577836800000 - 7200000 = 1577829600000.
  const Case cases[] = {
      {"range", "5", 5.0, ""},
      {"range", "-2.5", -2.5, ""},
      {"range", "18446744073709551615", 18446744073709551615.0, ""},
      {"range", R"(" 10 ")", 10.0, ""},
      {"range", R"("1e3")", 1000.0, ""},
      {"range", "null", std::nullopt, ""},
      {"range", R"("abc")", std::nullopt, kNotANumber},
      {"range", R"("")", std::nullopt, kNotANumber},
      {"range", "true", std::nullopt, kNotANumber},
      {"range", "[1]", std::nullopt, kNotANumber},
      {"range", R"({"gte": 1})", std::nullopt, kNotANumber},
      {"range", R"("inf")", std::nullopt, R"(: "from" must be a finite number, got )"},
      {"date_range", "1577836800000", 1577836800000.0, ""},
      {"date_range", "-1", -1.0, ""},
      {"date_range", "1.5e12", 1.5e12, ""},
      {"date_range", "1577836800000.0", 1577836800000.0, ""},
      {"date_range", R"("2020")", 1577836800000.0, ""},
      {"date_range", R"("2020-01-01T00:00:00+02:00")", 1577829600000.0, ""},
      {"date_range", R"("1577836800000")", 1577836800000.0, ""},
      {"date_range", "null", std::nullopt, ""},
      {"date_range", R"("now-1d")", std::nullopt,
       R"(: "from" is date math, which is not evaluated: write the instant it names, got )"},
      {"date_range", R"("2020-01-01||+1M")", std::nullopt,
       R"(: "from" is date math, which is not evaluated: write the instant it names, got )"},
      {"date_range", R"("2020-13-45")", std::nullopt, kNotADate},
      {"date_range", R"("garbage")", std::nullopt, kNotADate},
      {"date_range", "1.5", std::nullopt, kNotADate},
      {"date_range", "true", std::nullopt, kNotADate},
      {"date_range", "{}", std::nullopt, kNotADate},
  };
  for (const Case& c : cases) {
    // The bound under test sits in the second range, after {"to": 1}, so errors name ranges[1] and
    // the read value is checked at index 1, whose "to" must stay open.
    const std::string request = std::string(R"({"when": {")") + c.keyword +
                                R"(": {"field": "f", "ranges": [{"to": 1}, {"from": )" +
                                c.bound + "}]}}}";
    SCOPED_TRACE(request);
    Result<std::vector<RangeDef>> r = read_bounds(request);
    // An empty message marks a case that must read; any other marks a refusal.
    if (*c.message != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      // The bound is re-rendered through json::to_string so the expected tail matches the parser's
      // own rendering of values like {} or [1].
      Result<json::Value> bound = json::parse(c.bound);
      EXPECT_EQ(r.error().message(), "when." + std::string(c.keyword) + ".ranges[1]" +
                                         c.message + json::to_string(*bound));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].from, c.read);
    EXPECT_FALSE((*r)[1].to);
  }
  // "to" is read and named the same way.
  Result<std::vector<RangeDef>> to =
      read_bounds(R"({"d": {"date_range": {"field": "f", "ranges": [{"to": "2020-13-45"}]}}})");
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error().message(),
            R"(d.date_range.ranges[0]: "to" must be a date (strict_date_optional_time) or whole )"
            R"(epoch milliseconds, got "2020-13-45")");
}

// The shape of "ranges" and of its entries is checked when the request is
// parsed; a key of the wrong type would be dropped without a word.
TEST(AggParser, RangeListShapes) {
  struct Case {
    const char* ranges;
    const char* message;  // "" when parsed
  };
  // Here messages are compared whole. A bound of the wrong type, such as {}, passes parsing, but a
  // non-string key is refused with its entry's index, and a non-object entry is named ranges[]
  // with no index.
  const Case cases[] = {
      {R"([{"key": "k", "from": 1, "to": "x"}])", ""},
      {R"([{"key": null, "from": {}}])", ""},  // bounds are read at binding
      {"null", "a.range: missing 'ranges' array"},
      {R"({"from": 1})", R"(a.range: "ranges" must be an array, got {"from":1})"},
      {R"([{"from": 1}, {"key": 5}])", R"(a.range.ranges[1]: "key" must be a string, got 5)"},
      {R"([{"from": 1}, [2]])", "a.range.ranges[]: must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    EXPECT_EQ(error_of(std::string(R"({"a": {"range": {"field": "n", "ranges": )") + c.ranges +
                       "}}}"),
              *c.message ? c.message : "<ok>");
  }
}

TEST(AggParser, PercentsAreCapped) {
  std::string percents;
  // Writes kMaxPercents + 1 copies of 50, the first without a leading comma; duplicate percents
  // are allowed, so only the count is refused.
  for (size_t i = 0; i <= parser::kMaxPercents; ++i) percents += (i ? ",50" : "50");
  Result<json::Value> v = json::parse(R"({"field": "n", "percents": [)" + percents + "]}");
  ASSERT_TRUE(v);
  Result<AggregationExpression> e = parse_agg_expr("p", "percentiles", *v, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "p.percentiles: at most " +
                                     std::to_string(parser::kMaxPercents) +
                                     " percents may be asked, got " +
                                     std::to_string(parser::kMaxPercents + 1));
  // Dropping one entry from the parsed body in place leaves exactly kMaxPercents, which must be
  // accepted, so the cap is inclusive.
  v->as_object()["percents"].as_array().pop_back();
  EXPECT_TRUE(parse_agg_expr("p", "percentiles", *v, {}));
}

// parse_fixed_interval itself accepts zero, negative and fractional amounts ("1.5h" gives 1.5 x
// 3600000 = 5400000); the refusals of "0s" and "-1d" for date_histogram in the first test
// therefore come from the aggregation's own check, not from this function.
TEST(AggParser, FixedIntervals) {
  struct Case {
    const char* text;
    double millis;
  };
  for (const Case c : {Case{"250ms", 250}, Case{"1.5h", 5400000}, Case{"2d", 172800000},
                       Case{"0s", 0}, Case{"-1m", -60000}}) {
    Result<double> got = parse_fixed_interval(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.millis) << c.text;
  }
  // An empty text and a hexadecimal amount are both refused.
  EXPECT_FALSE(parse_fixed_interval(""));
  EXPECT_FALSE(parse_fixed_interval("0x10s"));
}

// The sum is wrapped in kMaxAggDepth + 2 terms layers, so it sits kMaxAggDepth + 3 levels deep;
// only the phrase "nest deeper" is checked, not the rest of the message.
TEST(AggParser, DepthIsBounded) {
  std::string text = R"({"a": {"sum": {"field": "n"}}})";
  for (size_t i = 0; i < kMaxAggDepth + 2; ++i) {
    text = R"({"t": {"terms": {"field": "x"}, "aggs": )" + text + "}}";
  }
  EXPECT_NE(error_of(text).find("nest deeper"), std::string::npos);
}

}  // namespace
}  // namespace kest::agg::parser
