/*
 * Checks how expression::parse_search turns a JSON search request into a SearchExpression, or
 * refuses it with an InvalidQuery error whose message must match word for word. A table of refused
 * requests runs through one parameterized test, each case named by its own field. Separate tests
 * cover the order in which members are read, the defaults an empty object gives, and the
 * bare-query shortcut. They also cover the single unwrapping of "query", paging limits, both
 * aggregation spellings, collapse, total tracking, cursors, rescore and hit output. Every request
 * goes through the local parse helper, so each request text must itself be valid JSON.
 */
#include "exec/search_expression.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace kest::exec {
namespace {

// The exact list of request keys that an unknown-field message ends with, in the reader's order
// and spelling; two refusal cases append it, so any change to the accepted keys must be made here
// too.
constexpr const char* kKeyList =
    "`query`, `aggs`, `aggregations`, `size`, `from`, `sort`, `search_after`, `collapse`, "
    "`track_total_hits`, `rescore`, `_source`, `fields`";

// json::parse(text).value() assumes the text parses; a malformed literal would fail inside the
// helper rather than as a refusal. default_size is the size a request gets when it omits "size" or
// gives null, as the tests with 7 and 5 show.
Result<SearchExpression> parse(std::string_view text, uint64_t default_size = 10) {
  return expression::parse_search(json::parse(text).value(), default_size);
}

// name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores; message is a std::string so that cases can be built by appending kKeyList.
struct RefusalCase {
  const char* name;
  const char* request;
  std::string message;
};

// Besides plain type errors, several cases fix which error wins when a request holds two. An
// unknown key like `sizee` is reported before the faults inside "_source", "fields" or an
// aggregation body. Giving both "aggs" and "aggregations" is refused even when one of them is
// null. A whole number written as 10.0 or 1e3 still counts as a non-integer, and `highlight` is
// refused even beside a valid query.
const RefusalCase kRefusals[] = {
    {"not_an_object", "[1]", "query must be a JSON object"},
    {"null_request", "null", "query must be a JSON object"},
    {"bare_unknown_keyword", R"({"bogus": {}})", "unknown query type: bogus"},
    {"query_keyword_beside_size", R"({"match_all": {}, "size": 3})",
     "invalid search request: `match_all` is a query clause, not a request key: write it under "
     R"("query", as {"query": {"match_all": ...}})"},
    {"knn_beside_size", R"({"knn": {"field": "v"}, "size": 3})",
     "invalid search request: `knn` is a query clause, not a request key: write it under "
     R"("query", as {"query": {"knn": ...}})"},
    {"highlight_beside_query", R"({"query": {"match_all": {}}, "highlight": {}})",
     "invalid search request: `highlight` is not a request key: highlight a hit after the "
     "search with hit.highlight(field) or hit.highlight_with_config(config)"},
    {"highlight_alone", R"({"highlight": {"fields": {"t": {}}}})",
     "invalid search request: `highlight` is not a request key: highlight a hit after the "
     "search with hit.highlight(field) or hit.highlight_with_config(config)"},
    {"unknown_before_output", R"({"_source": {"include": ["t"]}, "fields": "t", "sizee": 1})",
     std::string("invalid search request: unknown field `sizee`, expected one of ") +
         kKeyList},
    {"unknown_before_aggregations", R"({"aggs": {"a": {"avg": {}}}, "sizee": 1})",
     std::string("invalid search request: unknown field `sizee`, expected one of ") +
         kKeyList},
    {"aggregation_body_read_with_the_request", R"({"aggs": {"a": {"avg": {"fieldd": "n"}}}})",
     "a.avg: unknown field `fieldd`, expected one of `field`"},
    {"source_unknown_key", R"({"_source": {"include": ["t"]}})",
     "_source: unknown field `include`, expected one of `includes`, `excludes`"},
    {"source_wildcard", R"({"_source": ["t", "n*"]})",
     R"(_source: "n*" holds a wildcard; name each top-level key exactly (there are no wildcards))"},
    {"fields_text", R"({"fields": "t"})",
     R"(search: "fields" must be a list of field names, got "t")"},
    {"fields_wildcard", R"({"fields": ["*"]})",
     R"(fields: "*" holds a wildcard; name each top-level key exactly (there are no wildcards))"},
    {"query_null", R"({"query": null, "size": 1})", "query must be a JSON object"},
    {"third_level_not_unwrapped", R"({"query": {"query": {"query": {"match_all": {}}}}})",
     "unknown query type: query"},
    {"aggs_null", R"({"aggs": null, "size": 1})", "aggs must be an object"},
    {"aggregations_not_object", R"({"aggregations": [], "size": 1})", "aggs must be an object"},
    {"aggs_and_aggregations", R"({"aggs": {"t": {"terms": {"field": "a"}}}, "aggregations": 5})",
     R"(search: give "aggs" or "aggregations", not both)"},
    {"aggs_and_aggregations_null", R"({"aggs": {}, "aggregations": null})",
     R"(search: give "aggs" or "aggregations", not both)"},
    {"sort_entry_two_fields", R"({"sort": [{"a": "asc", "b": "desc"}]})",
     "sort: expected one field per entry object, got `a` and `b`"},
    {"size_negative", R"({"size": -1})",
     R"(search: "size" must be a non-negative integer, got -1)"},
    {"size_real", R"({"size": 10.0})",
     R"(search: "size" must be a non-negative integer, got 10.0)"},
    {"size_text", R"({"size": "10"})",
     R"(search: "size" must be a non-negative integer, got "10")"},
    {"size_bool", R"({"size": true, "from": 0})",
     R"(search: "size" must be a non-negative integer, got true)"},
    {"from_negative", R"({"from": -2, "size": 1})",
     R"(search: "from" must be a non-negative integer, got -2)"},
    {"sort_null", R"({"sort": null, "size": 1})",
     "sort: must be a string, object, or array of those; got null"},
    {"search_after_text", R"({"search_after": "x", "size": 1})",
     R"(search_after: must be an array of cursor values, got "x")"},
    {"search_after_nested_array", R"({"search_after": [1, [2]], "size": 1})",
     "search_after: cursor values must be a number, string, boolean, or null; got [2]"},
    {"search_after_object", R"({"search_after": [{}], "size": 1})",
     "search_after: cursor values must be a number, string, boolean, or null; got {}"},
    {"collapse_null", R"({"collapse": null, "size": 1})", "collapse: must be an object"},
    {"collapse_unknown_key", R"({"collapse": {"field": "a", "inner_hits": {}}, "size": 1})",
     "collapse: unknown field `inner_hits`, expected one of `field`"},
    {"collapse_field_number", R"({"collapse": {"field": 3}, "size": 1})",
     R"(collapse: "field" must be a string, got 3)"},
    {"track_total_hits_null", R"({"track_total_hits": null, "size": 1})",
     "track_total_hits: must be a boolean or integer, got null"},
    {"track_total_hits_text", R"({"track_total_hits": "all", "size": 1})",
     R"(track_total_hits: must be a boolean or integer, got "all")"},
    {"track_total_hits_negative", R"({"track_total_hits": -5, "size": 1})",
     "track_total_hits: integer count must be a non-negative integer"},
    {"track_total_hits_fraction", R"({"track_total_hits": 2.5, "size": 1})",
     "track_total_hits: integer count must be a non-negative integer"},
    {"track_total_hits_exponent", R"({"track_total_hits": 1e3, "size": 1})",
     "track_total_hits: integer count must be a non-negative integer"},
    {"rescore_not_object", R"({"rescore": 1, "size": 1})", "rescore: must be an object"},
    {"rescore_unknown_key", R"({"rescore": {"window": 5}, "size": 1})",
     "rescore: unknown field `window`, expected one of `window_size`, `query`"},
    {"rescore_window_negative", R"({"rescore": {"window_size": -1}, "size": 1})",
     R"(rescore: "window_size" must be a non-negative integer, got -1)"},
    {"rescore_query_not_object", R"({"rescore": {"query": []}, "size": 1})",
     "rescore.query: must be an object"},
    {"rescore_query_unknown_key", R"({"rescore": {"query": {"weight": 1}}, "size": 1})",
     "rescore.query: unknown field `weight`, expected one of `rescore_query`, `query_weight`, "
     "`rescore_query_weight`, `score_mode`"},
    {"rescore_query_malformed",
     R"({"rescore": {"query": {"rescore_query": {"bogus": {}}}}, "size": 1})",
     "unknown query type: bogus"},
    {"rescore_query_weight_text",
     R"({"rescore": {"query": {"rescore_query": {"match_all": {}}, "query_weight": "x"}}})",
     R"(rescore.query: "query_weight" must be a number, got "x")"},
    {"rescore_rescore_weight_text",
     R"({"rescore": {"query": {"rescore_query": {"match_all": {}},
                              "rescore_query_weight": []}}})",
     R"(rescore.query: "rescore_query_weight" must be a number, got [])"},
    {"rescore_mode_sum",
     R"({"rescore": {"query": {"rescore_query": {"match_all": {}}, "score_mode": "sum"}}})",
     "rescore.query.score_mode: unknown value 'sum', expected one of `total`, `multiply`, "
     "`avg`, `max`, `min`"},
    {"rescore_mode_number",
     R"({"rescore": {"query": {"rescore_query": {"match_all": {}}, "score_mode": 1}}})",
     R"(rescore.query: "score_mode" must be a string, got 1)"},
    // The weights and mode are read whether or not a rescore query is given.
    {"rescore_mode_without_query", R"({"rescore": {"query": {"score_mode": "xx"}}})",
     "rescore.query.score_mode: unknown value 'xx', expected one of `total`, `multiply`, "
     "`avg`, `max`, `min`"},
    {"rescore_weight_without_query", R"({"rescore": {"query": {"query_weight": "x"}}})",
     R"(rescore.query: "query_weight" must be a number, got "x")"},
    {"rescore_query_weight_without_query",
     R"({"rescore": {"query": {"rescore_query_weight": []}}})",
     R"(rescore.query: "rescore_query_weight" must be a number, got [])"},
    // Refused by the reader itself, before any index is looked at.
    {"rescore_with_sort",
     R"({"sort": ["n"], "rescore": {"query": {"rescore_query": {"match_all": {}}}}})",
     "rescore cannot be combined with sort or collapse: it re-orders hits by score"},
    {"rescore_with_collapse",
     R"({"collapse": {"field": "k"}, "rescore": {"query": {"rescore_query": {"match_all": {}}}}})",
     "rescore cannot be combined with sort or collapse: it re-orders hits by score"},
};

// Empty on purpose: TEST_P needs a fixture type parameterized on RefusalCase, and nothing else is
// shared between cases.
class SearchRequestRefusal : public testing::TestWithParam<RefusalCase> {};

// ASSERT_FALSE stops the case before error() is read from a successful result; the kind must be
// InvalidQuery for every refusal, not only the message.
TEST_P(SearchRequestRefusal, FailsWithItsMessage) {
  const RefusalCase& c = GetParam();
  const Result<SearchExpression> r = parse(c.request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(r.error().message(), c.message);
}

// The generator turns each case name into the test suffix, e.g.
// Messages/SearchRequestRefusal.FailsWithItsMessage/size_negative; googletest rejects duplicate
// names, so a copied case needs a new name.
INSTANTIATE_TEST_SUITE_P(Messages, SearchRequestRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Each request holds several bad members, given in the reverse of the reading order. Removing the
// member that was reported reveals the next one. This shows the precedence query, then size, then
// sort, then track_total_hits, whatever their order in the text.
TEST(SearchRequest, EarlierMembersFailFirst) {
  // Members are read in a fixed order, whatever order the request gives.
  const Result<SearchExpression> r =
      parse(R"({"track_total_hits": null, "sort": 1, "size": -1, "query": {"bogus": 1}})");
  EXPECT_EQ(r.error().message(), "unknown query type: bogus");
  EXPECT_EQ(parse(R"({"track_total_hits": null, "sort": 1, "size": -1})").error().message(),
            R"(search: "size" must be a non-negative integer, got -1)");
  EXPECT_EQ(parse(R"({"track_total_hits": null, "sort": 1})").error().message(),
            "sort: must be a string, object, or array of those; got 1");
}

std::string query_text(const SearchExpression& e) {
  return e.query ? e.query->display() : "<none>";
}

// A default size of 7 instead of 10 shows that size comes from the argument; track_total_hits must
// equal a default-constructed TrackTotalHits, and aggregations are checked through
// has_aggregations.
TEST(SearchRequest, EmptyObjectGivesEveryDefault) {
  const SearchExpression e = parse("{}", 7).value();
  EXPECT_FALSE(e.query.has_value());
  EXPECT_FALSE(e.has_aggregations());
  EXPECT_EQ(e.size, 7u);
  EXPECT_EQ(e.from, 0u);
  EXPECT_FALSE(e.sort.has_value());
  EXPECT_FALSE(e.search_after.has_value());
  EXPECT_FALSE(e.collapse.has_value());
  EXPECT_EQ(e.track_total_hits, TrackTotalHits{});
  EXPECT_FALSE(e.rescore.has_value());
}

// An object whose only key is a query type is read as the query itself, while a lone request key
// such as "size" is read as a request. The size still comes from the default, here 4.
TEST(SearchRequest, BareQueryShortcut) {
  const SearchExpression e = parse(R"({"term": {"tag": "a"}})", 4).value();
  // The two forms are compared by their display text, not as objects, so equal output is all this
  // case asks for.
  EXPECT_EQ(query_text(e), parse(R"({"query": {"term": {"tag": "a"}}})").value().query->display());
  EXPECT_EQ(e.size, 4u);
  // A single request key takes the normal path.
  const SearchExpression only_size = parse(R"({"size": 3})").value();
  EXPECT_FALSE(only_size.query.has_value());
  EXPECT_EQ(only_size.size, 3u);
  // A one-key fusion object is a bare query too.
  const SearchExpression fusion =
      parse(R"({"fusion": {"sources": [{"match_all": {}}, {"match_none": {}}]}})").value();
  // The fusion form is a bare query too; it lands in the query::RankingExpression alternative of
  // the expression variant.
  EXPECT_TRUE(std::holds_alternative<query::RankingExpression>(fusion.query->expression));
}

// A "query" inside "query" is unwrapped once, giving match_all; a third level is refused as an
// unknown query type "query", as third_level_not_unwrapped shows.
TEST(SearchRequest, QueryIsUnwrappedOnce) {
  EXPECT_EQ(query_text(parse(R"({"query": {"query": {"match_all": {}}}})").value()),
            "match_all");
  EXPECT_EQ(query_text(parse(R"({"query": {"match_all": {}}, "from": 2})").value()),
            "match_all");
}

// An explicit null for size, from or search_after keeps the default; here size stays 5 and from
// stays 0.
TEST(SearchRequest, PagingAndNullsKeepDefaults) {
  const SearchExpression e = parse(R"({"size": null, "from": null, "search_after": null})", 5)
                                 .value();
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(e.from, 0u);
  EXPECT_FALSE(e.search_after.has_value());
  // 18446744073709551615 is accepted for both size and from and read as UINT64_MAX, so no upper
  // bound is applied and the largest unsigned 64-bit integer reads without overflow.
  const SearchExpression big =
      parse(R"({"size": 18446744073709551615, "from": 18446744073709551615})").value();
  EXPECT_EQ(big.size, UINT64_MAX);
  EXPECT_EQ(big.from, UINT64_MAX);
}

// Both spellings give the same single aggregation, stored as a pair whose first member is its name
// "t".
TEST(SearchRequest, AggsOrAggregations) {
  for (const char* request : {R"({"aggs": {"t": {"terms": {"field": "a"}}}})",
                              R"({"aggregations": {"t": {"terms": {"field": "a"}}}})"}) {
    SCOPED_TRACE(request);
    const SearchExpression e = parse(request).value();
    ASSERT_TRUE(e.has_aggregations());
    ASSERT_EQ(e.aggregations.size(), 1u);
    EXPECT_EQ(e.aggregations[0].first, "t");
  }
  // An empty aggs object counts as no aggregations.
  EXPECT_FALSE(parse(R"({"aggs": {}, "size": 1})").value().has_aggregations());
}

// An empty collapse object or a null field means no collapse; a string field is held so that it
// compares equal to "tag" directly.
TEST(SearchRequest, CollapseTotalsAndCursor) {
  EXPECT_FALSE(parse(R"({"collapse": {}, "size": 1})").value().collapse.has_value());
  EXPECT_FALSE(parse(R"({"collapse": {"field": null}})").value().collapse.has_value());
  EXPECT_EQ(parse(R"({"collapse": {"field": "tag"}})").value().collapse, "tag");

  struct TotalCase {
    const char* value;
    TrackTotalHits expected;
  };
  // true gives Exact and false gives Off, each carrying the boolean in the third member. An
  // integer gives UpTo with that count, from 0 up to UINT64_MAX, and leaves the third member at
  // its default.
  const TotalCase totals[] = {
      {"true", {TrackTotalHits::Mode::Exact, 0, true}},
      {"false", {TrackTotalHits::Mode::Off, 0, false}},
      {"0", {TrackTotalHits::Mode::UpTo, 0}},
      {"10000", {TrackTotalHits::Mode::UpTo, 10000}},
      {"18446744073709551615", {TrackTotalHits::Mode::UpTo, UINT64_MAX}},
  };
  for (const TotalCase& c : totals) {
    SCOPED_TRACE(c.value);
    // The value text is spliced into the JSON as written, e.g. {"size": 1, "track_total_hits":
    // 10000}.
    const std::string request = std::string(R"({"size": 1, "track_total_hits": )") + c.value + "}";
    EXPECT_EQ(parse(request).value().track_total_hits, c.expected);
  }

  // Cursor values keep their JSON kind: null becomes missing, and an integer that fits in int64
  // becomes i64. 9223372036854775808, one past INT64_MAX, and the fraction 1.5 both become f64.
  const SearchExpression e =
      parse(R"({"search_after": [null, true, "x", -3, 9223372036854775808, 1.5], "size": 1})")
          .value();
  const std::vector<SortValue> expected = {
      SortValue::missing(), SortValue::boolean(true),  SortValue::str("x"),
      SortValue::i64(-3),   SortValue::f64(9223372036854775808.0), SortValue::f64(1.5)};
  EXPECT_EQ(e.search_after, expected);
}

TEST(SearchRequest, Rescore) {
  // Without a "query" member there is no rescore, even when window_size is given.
  EXPECT_FALSE(parse(R"({"rescore": {"window_size": 5}})").value().rescore.has_value());
  // A query section without "rescore_query" also gives no rescore, though its weights and mode are
  // still checked, as the refusal table shows.
  EXPECT_FALSE(parse(R"({"rescore": {"query": {"query_weight": 2}}})").value().rescore);
  // The rescore query goes through the same one-level "query" unwrapping, so it displays as
  // match_all; the defaults are a window of 10, both weights 1.0 and mode Total.
  const SearchExpression defaults =
      parse(R"({"rescore": {"query": {"rescore_query": {"query": {"match_all": {}}}}}})").value();
  ASSERT_TRUE(defaults.rescore.has_value());
  EXPECT_EQ(defaults.rescore->query.display(), "match_all");
  EXPECT_EQ(defaults.rescore->window_size, 10u);
  EXPECT_EQ(defaults.rescore->query_weight, 1.0f);
  EXPECT_EQ(defaults.rescore->rescore_query_weight, 1.0f);
  EXPECT_EQ(defaults.rescore->score_mode, RescoreMode::Total);

  const SearchExpression set = parse(R"({"rescore": {"window_size": 3, "query": {
      "rescore_query": {"match_none": {}}, "query_weight": 2, "rescore_query_weight": 0.1,
      "score_mode": "max"}}})")
                                   .value();
  EXPECT_EQ(set.rescore->window_size, 3u);
  EXPECT_EQ(set.rescore->query_weight, 2.0f);
  // Weights are held as float, so 0.1 from the JSON compares equal to 0.1f, not to the double 0.1.
  EXPECT_EQ(set.rescore->rescore_query_weight, 0.1f);
  EXPECT_EQ(set.rescore->score_mode, RescoreMode::Max);
}

// "_source" and "fields" are read with the rest of the request, into the
// hit output the results carry.
TEST(SearchRequest, SourceAndFieldsAreReadWithTheRequest) {
  // A bare string under "excludes" becomes a one-element exclude list with empty includes; the
  // "fields" list is kept as given.
  const SearchExpression e =
      parse(R"({"_source": {"excludes": "b"}, "fields": ["n"], "size": 2})").value();
  EXPECT_EQ(e.size, 2u);
  EXPECT_FALSE(e.query.has_value());
  EXPECT_EQ(e.output, (HitOutput{SourceFilter{SourceFilter::IncludeExclude{{}, {"b"}}},
                                 std::vector<std::string>{"n"}}));
  // Without "_source" or "fields" the output stays at its default.
  EXPECT_TRUE(parse(R"({"size": 2})").value().output.is_default());
}

}  // namespace
}  // namespace kest::exec
