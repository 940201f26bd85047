#include "exec/sorted_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "exec/column_keys.h"
#include "exec/execute.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "price": {"type": "double"},
    "ok": {"type": "boolean"},
    "day": {"type": "date"},
    "nums": {"type": "long"},
    "big": {"type": "long"}}})";

SearchExpression request(std::string_view body, uint64_t size = 10) {
  return expression::parse_search(json::parse(body).value(), size).value();
}

// Two segments; "nums" and "tag" are multi-valued in some documents.
std::shared_ptr<const search::SegmentStore> store() {
  return testing::StoreBuilder(kMapping)
      .segment(4, {R"({"_id": "a", "title": "red", "tag": ["b", "y"], "n": 3, "price": 2.5,
                      "nums": [1, 2], "ok": true, "day": "2020-01-02"})",
                   R"({"_id": "b", "title": "red red", "tag": "c", "n": -1, "nums": [1, 2, 10],
                      "day": "2019-05-01"})",
                   R"({"_id": "c", "tag": "a", "nums": [1, 2, 10, 11], "price": 0.5})",
                   R"({"_id": "gone", "n": 100})"},
               {3})
      .segment(2, {R"({"_id": "d", "title": "red", "tag": "c", "n": 3, "nums": 3, "ok": false})",
                   R"({"_id": "e", "title": "blue", "n": 7,
                      "big": [9223372036854775807, 1]})"})
      .build();
}

struct Page {
  std::vector<std::string> ids;
  std::vector<std::string> sort;  // each hit's sort values as JSON
  uint64_t total = 0;
};

Result<Page> search(const std::shared_ptr<const search::SegmentStore>& s, std::string_view body) {
  KEST_ASSIGN_OR_RETURN(SearchExpression e,
                        expression::parse_search(json::parse(body).value(), 10));
  KEST_ASSIGN_OR_RETURN(results::SearchResults r, run_search(s, e));
  Page page;
  page.total = r.total().value;
  for (size_t i = 0; i < r.hits().size(); ++i) {
    results::Hit hit = r.hit(i);
    page.ids.emplace_back(hit.id().value().value_or("?"));
    json::Array values;
    if (hit.ref().sort_values) {
      for (const SortValue& v : *hit.ref().sort_values) values.push_back(v.to_json());
    }
    page.sort.push_back(json::to_string(json::Value(std::move(values))));
  }
  return page;
}

TEST(SortedSearch, OrdersByKeysWithModesAndMissing) {
  const auto s = store();
  struct Case {
    const char* request;
    std::vector<std::string> ids;
    std::vector<std::string> sort;
  };
  const Case cases[] = {
      // Ties on n end on (segment id, document): d lives in segment 2.
      {R"({"sort": ["n"]})", {"b", "d", "a", "e", "c"}, {"[-1]", "[3]", "[3]", "[7]", "[null]"}},
      {R"({"sort": ["n", "_id"]})", {"b", "a", "d", "e", "c"},
       {R"([-1,"b"])", R"([3,"a"])", R"([3,"d"])", R"([7,"e"])", R"([null,"c"])"}},
      {R"({"sort": [{"n": "desc"}]})", {"e", "d", "a", "b", "c"}, {}},
      {R"({"sort": [{"n": {"order": "desc", "missing": "_first"}}]})",
       {"c", "e", "d", "a", "b"}, {}},
      {R"({"sort": [{"tag": {"mode": "max"}}, "_id"]})", {"c", "b", "d", "a", "e"},
       {R"(["a","c"])", R"(["c","b"])", R"(["c","d"])", R"(["y","a"])", R"([null,"e"])"}},
      {R"({"sort": ["tag", "_id"]})", {"c", "a", "b", "d", "e"}, {}},
      {R"({"sort": [{"nums": {"mode": "avg"}}]})", {"a", "d", "b", "c", "e"},
       {"[1.5]", "[3.0]", "[4.333333333333333]", "[6.0]", "[null]"}},
      {R"({"sort": [{"nums": {"mode": "median"}}]})", {"a", "b", "d", "c", "e"},
       {"[1.5]", "[2.0]", "[3.0]", "[6.0]", "[null]"}},
      {R"({"sort": [{"nums": {"mode": "sum", "order": "desc"}}]})", {"c", "b", "d", "a", "e"},
       {"[24]", "[13]", "[3]", "[3]", "[null]"}},
      {R"({"sort": ["ok", "_id"]})", {"d", "a", "b", "c", "e"}, {}},
      {R"({"sort": [{"price": "desc"}, "_id"]})", {"a", "c", "b", "d", "e"}, {}},
      {R"({"sort": ["_doc"]})", {"d", "e", "a", "b", "c"},
       {"[[2,0]]", "[[2,1]]", "[[4,0]]", "[[4,1]]", "[[4,2]]"}},
      {R"({"sort": ["day"], "size": 2})", {"b", "a"}, {"[1556668800000]", "[1577923200000]"}},
      // Without a _score key nothing is scored.
      {R"({"query": {"match": {"title": "red"}}, "sort": [{"_score": "desc"}, "_id"]})",
       {"b", "a", "d"}, {}},
      {R"({"sort": ["n", "_id"], "from": 3, "size": 5})", {"e", "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Result<Page> page = search(s, c.request);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page.value().ids, c.ids);
    if (!c.sort.empty()) {
      EXPECT_EQ(page.value().sort, c.sort);
    }
  }
}

TEST(SortedSearch, ScoresOnlyWhenAKeyIsScore) {
  const auto s = store();
  results::SearchResults r =
      run_search(s, request(R"({"query": {"match": {"title": "red"}}, "sort": ["n"]})")).value();
  ASSERT_EQ(r.hits().size(), 3u);
  for (const HitRef& hit : r.hits()) EXPECT_EQ(hit.score, 0.0f);
  results::SearchResults scored =
      run_search(s, request(R"({"query": {"match": {"title": "red"}}, "sort": ["_score"]})"))
          .value();
  for (const HitRef& hit : scored.hits()) EXPECT_GT(hit.score, 0.0f);
}

TEST(SortedSearch, SizeZeroCountsEveryLiveMatch) {
  const Page page = search(store(), R"({"sort": ["n"], "size": 0})").value();
  EXPECT_TRUE(page.ids.empty());
  EXPECT_EQ(page.total, 5u);
}

TEST(SortedSearch, CursorKeepsOnlyLaterDocuments) {
  const auto s = store();
  struct Case {
    const char* request;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {R"({"sort": ["n", "_id"], "search_after": [3, "a"]})", {"d", "e", "c"}},
      {R"({"sort": ["n", "_id"], "search_after": [3.0, "d"]})", {"e", "c"}},
      {R"({"sort": ["n", "_id"], "search_after": [null, "b"]})", {"c"}},
      {R"({"sort": [{"n": "desc"}, "_id"], "search_after": [3, "d"]})", {"b", "c"}},
      // A _score cursor is a number, a _doc cursor the pair the hit shows.
      {R"({"query": {"match": {"title": "red"}}, "sort": ["_score", "_id"],
           "search_after": [0, "z"]})", {}},
      {R"({"sort": ["_doc"], "search_after": [[2, 1]]})", {"a", "b", "c"}},
      // Date text converts to the key's milliseconds.
      {R"({"sort": ["day"], "search_after": ["2019-12-31"]})", {"a", "d", "e", "c"}},
      {R"({"sort": ["tag", "_id"], "search_after": ["b", "b"]})", {"b", "d", "e"}},
      {R"({"sort": ["ok", "_id"], "search_after": [false, "d"]})", {"a", "b", "c", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Result<Page> page = search(s, c.request);
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(page.value().ids, c.ids);
    EXPECT_EQ(page.value().total, c.request[2] == 'q' ? 3u : 5u);
  }
}

TEST(SortedSearch, Refusals) {
  const auto s = store();
  constexpr const char* kNeedsSort =
      R"(search_after needs a sort: give "sort" with the keys the cursor's values follow)";
  struct Case {
    const char* request;
    const char* message;
  };
  const Case cases[] = {
      {R"({"sort": [{"tag": {"mode": "avg"}}]})",
       "sort mode 'avg' on [tag]: sum, avg and median apply to numeric and date fields only, and "
       "[tag] holds keyword values"},
      // An unmapped keyword column fails when its first value is read.
      {R"({"sort": [{"_id": {"mode": "sum"}}]})",
       "sort mode 'sum' on [_id]: sum, avg and median apply to numeric and date fields only, and "
       "[_id] holds keyword values"},
      {R"({"sort": [{"big": {"mode": "sum"}}]})",
       "sort mode 'sum' on [big]: the sum of document 'e''s values overflows a 64-bit integer"},
      {R"({"sort": ["n"], "search_after": [5.5]})",
       "search_after: cursor value 5.5 for sort field 0 is not an integer, and the field's keys "
       "are integers"},
      {R"({"sort": ["n"], "search_after": [18446744073709551615]})",
       "search_after: cursor value 1.8446744073709552e19 for sort field 0 is not an integer, and "
       "the field's keys are integers"},
      {R"({"sort": ["n"], "search_after": ["x"]})",
       R"(search_after: cursor value "x" for sort field 0 is not a number, and the field's keys )"
       "are numbers"},
      {R"({"sort": ["day"], "search_after": ["yesterday"]})",
       R"(search_after: cursor value "yesterday" for sort field 0 is not a date, and the )"
       "field's keys are dates"},
      // A cursor of another kind than the keys would order before or after
      // every key and start the paging over or end it.
      {R"({"sort": ["tag", "_id"], "search_after": [5, "x"]})",
       "search_after: cursor value 5 for sort field 0 is not a string, and the field's keys are "
       "strings"},
      {R"({"sort": ["n", "_id"], "search_after": [3, 1.5]})",
       "search_after: cursor value 1.5 for sort field 1 is not a string, and the field's keys are "
       "strings"},
      {R"({"sort": ["ok"], "search_after": ["true"]})",
       R"(search_after: cursor value "true" for sort field 0 is not a boolean, and the field's )"
       "keys are booleans"},
      {R"({"sort": ["ok"], "search_after": [1]})",
       "search_after: cursor value 1 for sort field 0 is not a boolean, and the field's keys are "
       "booleans"},
      {R"({"sort": ["n", "_id"], "search_after": [1]})",
       "search_after: the cursor has 1 values and the sort has 2 keys; they must match"},
      {R"({"sort": ["_score"], "search_after": ["x"]})",
       R"(search_after: cursor value "x" for sort field 0 does not fit _score, which takes a )"
       "number"},
      {R"({"sort": ["_doc"], "search_after": [12]})",
       "search_after: cursor value 12 for sort field 0 does not fit _doc, which takes the "
       "[segment, document] pair the hit shows"},
      {R"({"sort": ["n"], "search_after": [[1, 2, 3]]})",
       "search_after: cursor values must be a number, string, boolean, or null; got [1,2,3]"},
      // Without a sort every page would be the first, whatever the cursor.
      {R"({"search_after": [3]})", kNeedsSort},
      {R"({"sort": [], "search_after": [3, "a"]})", kNeedsSort},
      {R"({"search_after": [1], "aggs": {"t": {"terms": {"field": "tag"}}}})", kNeedsSort},
      {R"({"search_after": ["c"], "collapse": {"field": "tag"}})", kNeedsSort},
      {R"({"query": {"fusion": {"sources": [{"match_all": {}}, {"term": {"tag": "c"}}]}},
           "search_after": [1]})",
       kNeedsSort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Result<Page> r = search(s, c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Fields without sortable values would give every document a missing key and
// leave the hits in index order: refused, pointing to a keyword sub-field
// where there is one that keeps doc values. So are fields mapped without
// doc values, and fields the mapping does not hold.
TEST(SortedSearch, RefusesFieldsWithoutSortableValues) {
  const auto s = testing::StoreBuilder(R"({"properties": {
      "title": {"type": "text", "fields": {"raw": {"type": "keyword"}}},
      "body": {"type": "text"},
      "caption": {"type": "text", "fields": {"raw": {"type": "keyword", "doc_values": false}}},
      "quiet": {"type": "keyword", "doc_values": false},
      "count": {"type": "long", "doc_values": false},
      "when": {"type": "date", "doc_values": false},
      "flag": {"type": "boolean", "doc_values": false},
      "addr": {"type": "ip", "doc_values": false},
      "v": {"type": "dense_vector", "dims": 2},
      "p": {"type": "geo_point"},
      "g": {"type": "geo_shape"},
      "kids": {"type": "nested", "properties": {"n": {"type": "long"}}}}})")
                     .segment(1, {R"({"_id": "a", "title": "b", "body": "b", "p": "1,2",
                                       "quiet": "b", "count": 2, "when": 2, "flag": true,
                                       "addr": "10.0.0.2"})",
                                  R"({"_id": "b", "title": "a", "body": "a", "p": "3,4",
                                       "quiet": "a", "count": 1, "when": 1, "flag": false,
                                       "addr": "10.0.0.1"})"})
                     .build();
  struct Case {
    const char* sort;
    const char* message;
  };
  const std::string no_doc_values =
      "]: the field keeps no doc values (\"doc_values\": false in its mapping), which a sort "
      "reads";
  const std::string quiet = "sort[quiet" + no_doc_values;
  const std::string count = "sort[count" + no_doc_values;
  const std::string when = "sort[when" + no_doc_values;
  const std::string flag = "sort[flag" + no_doc_values;
  const std::string addr = "sort[addr" + no_doc_values;
  const std::string raw = "sort[caption.raw" + no_doc_values;
  const Case cases[] = {
      {R"("caption")", "sort[caption]: cannot sort on a text field, which has no sortable "
                       "values"},
      {R"("quiet")", quiet.c_str()},
      {R"({"count": {"order": "desc", "mode": "sum"}})", count.c_str()},
      {R"({"when": "desc"})", when.c_str()},
      {R"("flag")", flag.c_str()},
      {R"("addr")", addr.c_str()},
      {R"("caption.raw")", raw.c_str()},
      {R"("title")", "sort[title]: cannot sort on a text field, which has no sortable values; "
                     "sort on 'title.raw' instead"},
      {R"({"body": "desc"})", "sort[body]: cannot sort on a text field, which has no sortable "
                              "values"},
      {R"("v")", "sort[v]: cannot sort on a dense_vector field, which has no sortable values"},
      {R"({"p": {"order": "asc"}})",
       "sort[p]: cannot sort on a geo_point field, which has no sortable values"},
      {R"("g")", "sort[g]: cannot sort on a geo_shape field, which has no sortable values"},
      {R"("kids")", "sort[kids]: cannot sort on a nested field, which has no sortable values"},
  };
  for (const Case& c : cases) {
    for (const std::string query : {"", R"("query": {"match": {"body": "a"}}, )"}) {
      const std::string body = "{" + query + R"("sort": [)" + c.sort + "]}";
      SCOPED_TRACE(body);
      const Result<Page> r = search(s, body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  const Result<Page> sub = search(s, R"({"sort": ["title.raw"]})");
  ASSERT_TRUE(sub.has_value()) << sub.error().display();
  EXPECT_EQ(sub->ids, (std::vector<std::string>{"b", "a"}));
  // A field the mapping does not hold (often a misspelt one) would sort every
  // hit as missing: refused, as a collapse on it is.
  const Result<Page> unmapped = search(s, R"({"sort": ["nowhere", "_doc"]})");
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().message(), "sort[nowhere]: the field is not mapped");
}

// Several 2048-document windows with deletions and missing values: the scan
// that reads a word of numbers at a time against a model sort.
TEST(SortedSearch, WordScanEqualsAModelSort) {
  std::vector<std::string> docs;
  std::vector<size_t> deleted;
  struct Row {
    std::optional<int64_t> n;
    std::string id;
  };
  std::vector<Row> live;
  for (size_t i = 0; i < 4300; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%05zu", i);
    std::optional<int64_t> n;
    if (i % 17 != 5) n = static_cast<int64_t>((i * 7919) % 1000) - 500;
    docs.push_back(n ? R"({"_id": ")" + std::string(id) + R"(", "n": )" + std::to_string(*n) + "}"
                     : R"({"_id": ")" + std::string(id) + R"("})");
    if (i % 13 == 0) {
      deleted.push_back(i);
    } else {
      live.push_back(Row{n, id});
    }
  }
  const auto s = testing::StoreBuilder(kMapping).segment(1, docs, deleted).build();
  for (const bool desc : {false, true}) {
    for (const bool missing_first : {false, true}) {
      std::vector<Row> want = live;
      std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
        if (a.n.has_value() != b.n.has_value()) return a.n.has_value() != missing_first;
        if (a.n && *a.n != *b.n) return desc ? *a.n > *b.n : *a.n < *b.n;
        return a.id < b.id;
      });
      const std::string sort = std::string(R"({"n": {"order": ")") + (desc ? "desc" : "asc") +
                               R"(", "missing": ")" + (missing_first ? "_first" : "_last") +
                               R"("}}, "_id")";
      // A single key: a cursor drops every document equal to it.
      for (const size_t at : {size_t{1500}, want.size() - 10}) {
        const Row& c = want[at - 1];
        const std::string key = sort.substr(0, sort.find(", \"_id\""));
        SCOPED_TRACE(key + " single after " + std::to_string(at));
        const Page page = search(s, R"({"size": 20, "sort": [)" + key + R"(], "search_after": [)" +
                                        (c.n ? std::to_string(*c.n) : "null") + "]}")
                              .value();
        std::vector<std::string> expected;
        for (const Row& r : want) {
          if (expected.size() == 20) break;
          // After a missing value (missing last here) nothing follows.
          const bool after = c.n && (!r.n ? !missing_first : (desc ? *r.n < *c.n : *r.n > *c.n));
          if (after) expected.push_back(r.id);
        }
        EXPECT_EQ(page.ids, expected);
      }
      for (const size_t at : {size_t{0}, size_t{1500}, want.size() - 10}) {
        SCOPED_TRACE(sort + " after " + std::to_string(at));
        std::string body = R"({"size": 20, "sort": [)" + sort + "]";
        if (at > 0) {
          const Row& c = want[at - 1];
          body += R"(, "search_after": [)" + (c.n ? std::to_string(*c.n) : "null") + R"(, ")" +
                  c.id + R"("])";
        }
        const Page page = search(s, body + "}").value();
        std::vector<std::string> expected;
        for (size_t i = at; i < std::min(want.size(), at + 20); ++i) expected.push_back(want[i].id);
        EXPECT_EQ(page.ids, expected);
        EXPECT_EQ(page.total, live.size());
      }
    }
  }
}

// The keyword scan against a model sort, with cursors between the terms of
// the dictionary and beyond both of its ends.
TEST(SortedSearch, KeywordScanEqualsAModelSort) {
  std::vector<std::string> docs;
  struct Row {
    std::optional<std::string> tag;
    std::string id;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < 3000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%05zu", i);
    std::optional<std::string> tag;
    if (i % 11 != 3) tag = "k" + std::to_string((i * 31) % 97);
    docs.push_back(tag ? R"({"_id": ")" + std::string(id) + R"(", "tag": ")" + *tag + R"("})"
                       : R"({"_id": ")" + std::string(id) + R"("})");
    rows.push_back(Row{tag, id});
  }
  const auto s = testing::StoreBuilder(kMapping).segment(1, docs).build();
  for (const bool desc : {false, true}) {
    std::vector<Row> want = rows;
    std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
      if (a.tag.has_value() != b.tag.has_value()) return a.tag.has_value();
      if (a.tag && *a.tag != *b.tag) return desc ? *a.tag > *b.tag : *a.tag < *b.tag;
      return a.id < b.id;
    });
    const std::string key = std::string(R"({"tag": ")") + (desc ? "desc" : "asc") + R"("})";
    // A single key ties on document order, which here is _id order.
    for (const bool single : {false, true}) {
      const std::string sort = single ? key : key + R"(, "_id")";
      for (const char* cursor_tag : {"", "k5x", "k50", "zz", "a"}) {
        SCOPED_TRACE(sort + " after " + cursor_tag);
        const std::string cursor =
            std::string(R"([")") + cursor_tag + (single ? R"("])" : R"(", "d99999"])");
        const Page page =
            search(s, R"({"size": 15, "sort": [)" + sort + R"(], "search_after": )" + cursor + "}")
                .value();
        std::vector<std::string> expected;
        for (const Row& r : want) {
          if (expected.size() == 15) break;
          const bool after = !r.tag || (desc ? *r.tag < cursor_tag : *r.tag > cursor_tag);
          if (after) expected.push_back(r.id);
        }
        EXPECT_EQ(page.ids, expected);
      }
      const Page first = search(s, R"({"size": 15, "sort": [)" + sort + "]}").value();
      std::vector<std::string> expected;
      for (size_t i = 0; i < 15; ++i) expected.push_back(want[i].id);
      EXPECT_EQ(first.ids, expected);
    }
  }
}

// Segments whose values differ from run to run of 64 documents, so that the
// run summaries of a sorted scan rule many runs out, against a model sort of
// every live match: several segments (ties end on segment, then document),
// deletions, runs with missing values, -0.0 beside 0.0, numbers and
// keywords, a filtering match and every document, cursors and page sizes.
// Over every document the summaries' value order is read from the cursor on
// (n, price, tag), or the runs best first where too many documents have no
// value for an order to be kept (big, missing in about half of them).
// Over every document the summaries' value order is read from the cursor on
// (n, price, tag), or the runs best first where too many documents have no
// value for an order to be kept (big, missing in about half of them).
TEST(SortedSearch, RunSummariesKeepTheModelOrder) {
  struct Row {
    std::string id;  // s{segment}d{document}: _id order is (segment, document) order
    bool red = false;
    bool green = false;  // a few documents: too few for a summary to be made
    std::optional<int64_t> n;
    std::optional<double> price;
    std::optional<std::string> tag;
    std::optional<int64_t> big;
  };
  std::vector<Row> live;
  testing::StoreBuilder builder(kMapping);
  std::mt19937_64 rng(42);
  const uint32_t sizes[] = {2500, 4200, 1300};
  for (uint64_t seg = 1; seg <= 3; ++seg) {
    std::vector<std::string> docs;
    std::vector<size_t> deleted;
    for (uint32_t d = 0; d < sizes[seg - 1]; ++d) {
      Row row;
      char id[24];
      std::snprintf(id, sizeof id, "s%llud%05u", static_cast<unsigned long long>(seg), d);
      row.id = id;
      row.red = rng() % 5 < 2;
      row.green = d % 211 == 0;
      const int64_t run = d / 64;
      const int64_t jitter = static_cast<int64_t>(rng() % 40);
      // Falling runs, values spread over everything, rising runs; all with
      // many ties, which end on the document.
      const int64_t v = seg == 1 ? 100 - run * 3 - jitter % 6
                        : seg == 2 ? static_cast<int64_t>(rng() % 2000) - 1000
                                   : run * 2 + jitter % 5;
      if (!(seg == 2 && d >= 1000 && d < 1100) && rng() % 400 != 0) row.n = v;
      if (!(seg == 1 && d >= 640 && d < 700)) {
        row.price = jitter == 0 ? (d % 2 == 0 ? -0.0 : 0.0) : static_cast<double>(v) / 8.0;
      }
      if (rng() % 2 == 0) row.big = v / 4;
      if (rng() % 300 != 0) {
        char t[32];
        std::snprintf(t, sizeof t, "t%05lld", static_cast<long long>(v + 60000));
        row.tag = t;
      }
      std::string doc = R"({"_id": ")" + row.id + R"(", "title": ")" +
                        (row.green ? "green" : row.red ? "red" : "blue") + "\"";
      if (row.n) doc += R"(, "n": )" + std::to_string(*row.n);
      if (row.price) doc += R"(, "price": )" + std::to_string(*row.price);
      if (row.tag) doc += R"(, "tag": ")" + *row.tag + "\"";
      if (row.big) doc += R"(, "big": )" + std::to_string(*row.big);
      docs.push_back(doc + "}");
      if (rng() % 14 == 0) {
        deleted.push_back(d);
      } else {
        live.push_back(std::move(row));
      }
    }
    builder.segment(seg, docs, deleted);
  }
  const auto s = builder.build();

  // -1, 0, 1: a's key against b's, with missing values placed as asked.
  const auto compare_key = [](const Row& a, const Row& b, const std::string& field, bool desc,
                              bool missing_first) {
    int c = 0;
    bool a_has = false;
    bool b_has = false;
    if (field == "n") {
      a_has = a.n.has_value();
      b_has = b.n.has_value();
      if (a_has && b_has) c = *a.n < *b.n ? -1 : (*a.n > *b.n ? 1 : 0);
    } else if (field == "big") {
      a_has = a.big.has_value();
      b_has = b.big.has_value();
      if (a_has && b_has) c = *a.big < *b.big ? -1 : (*a.big > *b.big ? 1 : 0);
    } else if (field == "price") {
      a_has = a.price.has_value();
      b_has = b.price.has_value();
      if (a_has && b_has) c = *a.price < *b.price ? -1 : (*a.price > *b.price ? 1 : 0);
    } else {
      a_has = a.tag.has_value();
      b_has = b.tag.has_value();
      if (a_has && b_has) c = a.tag->compare(*b.tag) < 0 ? -1 : (*a.tag == *b.tag ? 0 : 1);
    }
    if (a_has != b_has) return (a_has == missing_first) ? 1 : -1;
    return desc ? -c : c;
  };
  const auto value_json = [](const Row& r, const std::string& field) -> std::string {
    if (field == "n") return std::to_string(*r.n);
    if (field == "big") return std::to_string(*r.big);
    if (field == "price") return std::to_string(*r.price);
    return "\"" + *r.tag + "\"";
  };
  const auto has_value = [](const Row& r, const std::string& field) {
    if (field == "big") return r.big.has_value();
    return field == "n" ? r.n.has_value()
                        : (field == "price" ? r.price.has_value() : r.tag.has_value());
  };
  // The few green documents first, before any summary is made.
  for (const std::string title : {"green", "red", ""}) {
    std::vector<Row> matching;
    for (const Row& r : live) {
      if (title.empty() || (title == "red" ? r.red && !r.green : r.green)) matching.push_back(r);
    }
    const std::string query = title.empty() ? R"({"match_all": {}})"
                                            : R"({"match": {"title": ")" + title + R"("}})";
    for (const std::string field : {"n", "price", "tag", "big"}) {
      for (const bool desc : {false, true}) {
        for (const bool missing_first : {false, true}) {
          std::vector<Row> want = matching;
          std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
            const int c = compare_key(a, b, field, desc, missing_first);
            return c != 0 ? c < 0 : a.id < b.id;
          });
          const std::string key = R"({")" + field + R"(": {"order": ")" +
                                  (desc ? "desc" : "asc") + R"(", "missing": ")" +
                                  (missing_first ? "_first" : "_last") + R"("}})";
          for (const bool single : {true, false}) {
            // A page of many hits keeps the bounds loose for long.
            for (const size_t size : {size_t{1}, size_t{10}, size_t{33}, size_t{1100}}) {
              // No cursor, and one at the model's 40th hit (when it has a value).
              for (const bool cursor : {false, true}) {
                const Row& at = want[std::min<size_t>(39, want.size() / 2)];
                if (cursor && !has_value(at, field)) continue;
                std::string body = R"({"query": )" + query + R"(, "size": )" +
                                   std::to_string(size) + R"(, "sort": [)" + key +
                                   (single ? "" : R"(, "_id")") + "]";
                std::vector<std::string> expected;
                for (const Row& r : want) {
                  if (expected.size() == size) break;
                  if (cursor) {
                    const int c = compare_key(r, at, field, desc, missing_first);
                    if (c < 0 || (c == 0 && (single || r.id <= at.id))) continue;
                  }
                  expected.push_back(r.id);
                }
                if (cursor) {
                  body += R"(, "search_after": [)" + value_json(at, field) +
                          (single ? "" : R"(, ")" + at.id + "\"") + "]";
                }
                body += "}";
                SCOPED_TRACE(body);
                const Result<Page> page = search(s, body);
                ASSERT_TRUE(page.has_value()) << page.error().display();
                EXPECT_EQ(page.value().ids, expected);
                EXPECT_EQ(page.value().total, matching.size());
              }
            }
          }
        }
      }
    }
  }
}

// A match whose documents hold the largest values: a walk in ascending
// value order passes thousands of entries it does not match before its
// first hit, gives up, and the matches left are read in document order;
// descending, the walk settles the page at once. Ties, missing values,
// deletions and cursors against a model sort.
TEST(SortedSearch, MarkedMatchesKeepTheModelOrderWhenTheWalkGivesUp) {
  struct Row {
    std::string id;
    std::optional<int64_t> n;
  };
  std::vector<Row> live;
  std::vector<std::string> docs;
  std::vector<size_t> deleted;
  for (uint32_t i = 0; i < 10000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%05u", i);
    const int64_t v = static_cast<int64_t>((uint64_t{i} * 7919) % 10000) / 3;
    const bool late = v >= 2300;
    std::optional<int64_t> n;
    if (i % 50 != 7) n = v;
    std::string doc = R"({"_id": ")" + std::string(id) + R"(", "title": ")" +
                      (late ? "late" : "early") + "\"";
    if (n) doc += R"(, "n": )" + std::to_string(*n);
    docs.push_back(doc + "}");
    if (i % 11 == 3) {
      deleted.push_back(i);
    } else if (late) {
      live.push_back(Row{id, n});
    }
  }
  const auto s = testing::StoreBuilder(kMapping).segment(1, docs, deleted).build();
  for (const bool desc : {false, true}) {
    for (const bool missing_first : {false, true}) {
      std::vector<Row> want = live;
      std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
        if (a.n.has_value() != b.n.has_value()) return a.n.has_value() != missing_first;
        if (a.n && *a.n != *b.n) return desc ? *a.n > *b.n : *a.n < *b.n;
        return a.id < b.id;
      });
      const std::string key = std::string(R"({"n": {"order": ")") + (desc ? "desc" : "asc") +
                              R"(", "missing": ")" + (missing_first ? "_first" : "_last") +
                              R"("}})";
      for (const size_t size : {size_t{1}, size_t{10}, size_t{100}}) {
        for (const bool cursor : {false, true}) {
          const Row& at = want[want.size() / 3];
          std::string body = R"({"query": {"match": {"title": "late"}}, "size": )" +
                             std::to_string(size) + R"(, "sort": [)" + key + "]";
          if (cursor) body += R"(, "search_after": [)" + std::to_string(*at.n) + "]";
          body += "}";
          SCOPED_TRACE(body);
          std::vector<std::string> expected;
          for (const Row& r : want) {
            if (expected.size() == size) break;
            if (cursor) {
              // A single key: everything up to and tying with the cursor goes.
              const bool after =
                  !r.n ? !missing_first : (desc ? *r.n < *at.n : *r.n > *at.n);
              if (!after) continue;
            }
            expected.push_back(r.id);
          }
          const Result<Page> page = search(s, body);
          ASSERT_TRUE(page.has_value()) << page.error().display();
          EXPECT_EQ(page.value().ids, expected);
          EXPECT_EQ(page.value().total, live.size());
        }
      }
    }
  }
}

// Segments without deletions, values rising with the document: the first
// entries of the value order lie among the first documents, so a term's
// matches are probed there ("a", which settles the page) or probed in vain
// and then marked ("b", only on the last documents); descending, they are
// marked at once. Against a model sort, with ties, a second key and cursors.
TEST(SortedSearch, ProbedMatchesKeepTheModelOrder) {
  struct Row {
    std::string id;  // s{segment}d{document}: _id order is (segment, document) order
    int64_t n = 0;
    bool a = false;
    bool b = false;
  };
  std::vector<Row> rows;
  testing::StoreBuilder builder(kMapping);
  const uint32_t sizes[] = {6000, 3000};
  for (uint64_t seg = 1; seg <= 2; ++seg) {
    std::vector<std::string> docs;
    const uint32_t size = sizes[seg - 1];
    for (uint32_t d = 0; d < size; ++d) {
      char id[24];
      std::snprintf(id, sizeof id, "s%llud%05u", static_cast<unsigned long long>(seg), d);
      Row row{id, static_cast<int64_t>(d / 40), d % 3 == 0, d >= size / 4 * 3};
      std::string title = row.a ? "a" : "c";
      if (row.b) title += " b";
      docs.push_back(R"({"_id": ")" + row.id + R"(", "title": ")" + title + R"(", "n": )" +
                     std::to_string(row.n) + "}");
      rows.push_back(std::move(row));
    }
    builder.segment(seg, docs);
  }
  const auto s = builder.build();
  for (const char* word : {"a", "b"}) {
    std::vector<Row> matching;
    for (const Row& r : rows) {
      if (word[0] == 'a' ? r.a : r.b) matching.push_back(r);
    }
    for (const bool desc : {false, true}) {
      std::vector<Row> want = matching;
      std::stable_sort(want.begin(), want.end(), [&](const Row& x, const Row& y) {
        if (x.n != y.n) return desc ? x.n > y.n : x.n < y.n;
        return x.id < y.id;
      });
      const std::string key = std::string(R"({"n": ")") + (desc ? "desc" : "asc") + R"("})";
      for (const bool single : {true, false}) {
        for (const size_t size : {size_t{1}, size_t{10}, size_t{50}}) {
          for (const bool cursor : {false, true}) {
            const Row& at = want[20];
            std::string body = std::string(R"({"query": {"match": {"title": ")") + word +
                               R"("}}, "size": )" + std::to_string(size) + R"(, "sort": [)" +
                               key + (single ? "" : R"(, "_id")") + "]";
            if (cursor) {
              body += R"(, "search_after": [)" + std::to_string(at.n) +
                      (single ? "" : R"(, ")" + at.id + "\"") + "]";
            }
            body += "}";
            SCOPED_TRACE(body);
            std::vector<std::string> expected;
            for (const Row& r : want) {
              if (expected.size() == size) break;
              if (cursor) {
                const bool before = desc ? r.n > at.n : r.n < at.n;
                if (before || (r.n == at.n && (single || r.id <= at.id))) continue;
              }
              expected.push_back(r.id);
            }
            const Result<Page> page = search(s, body);
            ASSERT_TRUE(page.has_value()) << page.error().display();
            EXPECT_EQ(page.value().ids, expected);
            EXPECT_EQ(page.value().total, matching.size());
          }
        }
      }
    }
  }
}

// Segments searched on the pool or on the calling thread give one answer:
// each task keeps its own readers and collector.
TEST(SortedSearch, EverySchedulingArmAgrees) {
  testing::StoreBuilder builder(kMapping);
  for (uint64_t seg = 1; seg <= 4; ++seg) {
    std::vector<std::string> docs;
    for (size_t i = 0; i < 300 * seg; ++i) {
      docs.push_back(R"({"_id": "s)" + std::to_string(seg) + "-" + std::to_string(i) +
                     R"(", "tag": ")" + std::to_string(i % 37) + R"(", "n": )" +
                     std::to_string((i * 31 + seg) % 101) + "}");
    }
    builder.segment(seg, docs);
  }
  const auto s = builder.build();
  const char* requests[] = {
      R"({"sort": ["tag", {"n": "desc"}, "_id"], "size": 30, "from": 5})",
      R"({"sort": ["n", "_id"], "size": 30, "search_after": [50, "s3-1"]})",
      R"({"collapse": {"field": "tag"}, "size": 40})",
  };
  for (const char* body : requests) {
    SCOPED_TRACE(body);
    test_force_schedule(ForcedSchedule{ScheduleArm::Sequential, std::nullopt});
    const Result<Page> want = search(s, body);
    test_force_schedule(std::nullopt);
    ASSERT_TRUE(want.has_value());
    for (const ForcedSchedule& f : {ForcedSchedule{ScheduleArm::AllParallel, std::nullopt},
                                    ForcedSchedule{ScheduleArm::Walk, size_t{1}}}) {
      test_force_schedule(f);
      const Result<Page> got = search(s, body);
      test_force_schedule(std::nullopt);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got.value().ids, want.value().ids);
      EXPECT_EQ(got.value().total, want.value().total);
    }
  }
}

// Every document by one integer key is read in the column's value order;
// a term every document holds matches the same documents through the
// segment scan. Both must give the same pages, sort values and totals:
// ties across segments listed out of id order, deletions, a few documents
// without a value (and, in one store, too many for a value order), plain
// and bit-packed columns, cursors on, between, before and after the values.
TEST(SortedSearch, ValueOrderWalkAgreesWithTheSegmentScan) {
  constexpr const char* kAllMapping = R"({"properties": {
      "all": {"type": "keyword"}, "n": {"type": "long"}}})";
  struct Shape {
    const char* name;
    uint32_t missing_one_in;  // 0: every document has a value
    // wide and skewed spread their ranks past 32 bits: the walk then reads
    // each entry's value from the column rather than beside the order.
    bool wide;                // values over the whole 64-bit range: a plain column
    bool skewed;              // a few values far above the rest: guesses at a cursor miss
    bool unordered_segment;   // one segment with a third of its values missing
  };
  const Shape shapes[] = {{"dense", 0, false, false, false},
                          {"missing", 40, false, false, false},
                          {"wide", 25, true, false, false},
                          {"skewed", 0, false, true, false},
                          {"no value order", 0, false, false, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(7);
    testing::StoreBuilder builder(kAllMapping);
    // Ids out of order: ties across segments end on the segment id.
    const std::pair<uint64_t, uint32_t> segments[] = {{3, 900}, {1, 1500}, {2, 700}};
    for (const auto& [id, size] : segments) {
      std::vector<std::string> docs;
      std::vector<size_t> deleted;
      for (uint32_t d = 0; d < size; ++d) {
        std::string doc = R"({"_id": "s)" + std::to_string(id) + "-" + std::to_string(d) +
                          R"(", "all": "x")";
        const bool missing = (shape.missing_one_in != 0 && rng() % shape.missing_one_in == 0) ||
                             (shape.unordered_segment && id == 2 && d % 3 == 0);
        if (!missing) {
          int64_t v = shape.wide ? static_cast<int64_t>(rng())
                                 : static_cast<int64_t>(rng() % 300) - 100;
          if (shape.skewed && rng() % 50 == 0) v = int64_t{1} << (40 + rng() % 20);
          doc += R"(, "n": )" + std::to_string(v);
        }
        docs.push_back(doc + "}");
        if (rng() % 9 == 0) deleted.push_back(d);
      }
      builder.segment(id, docs, deleted);
    }
    const auto s = builder.build();
    // 57.0 is coerced to the integer before the walk.
    const std::string cursors[] = {"", "0", "57", "57.0", "-100", "-101", "199", "200", "null",
                                   "-9223372036854775808", "9223372036854775807"};
    // Min and max are the same for single values: one each.
    for (const auto& [order, mode] : {std::pair{"asc", "min"}, std::pair{"desc", "max"}}) {
      for (const char* missing : {"_last", "_first"}) {
        for (const auto& [size, from] :
             {std::pair{1, 0}, std::pair{10, 0}, std::pair{37, 5}, std::pair{4000, 0}}) {
          for (const std::string& cursor : cursors) {
            const std::string rest =
                R"(, "sort": [{"n": {"order": ")" + std::string(order) +
                R"(", "missing": ")" + missing + R"(", "mode": ")" + mode +
                R"("}}], "size": )" + std::to_string(size) +
                R"(, "from": )" + std::to_string(from) +
                (cursor.empty() ? "" : R"(, "search_after": [)" + cursor + "]") + "}";
            const std::string scanned = R"({"query": {"term": {"all": "x"}})" + rest;
            const Result<Page> want = search(s, scanned);
            ASSERT_TRUE(want.has_value()) << want.error().display();
            // With match_all and without a query alike.
            for (const std::string& walked :
                 {R"({"query": {"match_all": {}})" + rest, "{" + rest.substr(1)}) {
              SCOPED_TRACE(walked);
              const Result<Page> got = search(s, walked);
              ASSERT_TRUE(got.has_value()) << got.error().display();
              EXPECT_EQ(got.value().ids, want.value().ids);
              EXPECT_EQ(got.value().sort, want.value().sort);
              EXPECT_EQ(got.value().total, want.value().total);
            }
          }
        }
      }
    }
    // Errors come before either road: the same refusal for a cursor that
    // does not fit the key.
    const Result<Page> bad = search(s, R"({"sort": ["n"], "search_after": ["x"]})");
    const Result<Page> bad_scan =
        search(s, R"({"query": {"term": {"all": "x"}}, "sort": ["n"], "search_after": ["x"]})");
    ASSERT_FALSE(bad.has_value());
    ASSERT_FALSE(bad_scan.has_value());
    EXPECT_EQ(bad.error().display(), bad_scan.error().display());
  }
}

TEST(TopFieldCollector, KeepsTheBestUnderAFullHeapAndMerges) {
  const std::vector<SortField> fields = {
      SortField{SortTarget::Field, "a", false, false, SortMode::Min},
      SortField{SortTarget::Field, "b", true, false, SortMode::Max}};
  const auto entry = [](int64_t a, int64_t b, uint64_t seg, DocId doc) {
    return FieldDoc{{SortValue::i64(a), SortValue::i64(b)}, SegmentId(seg), doc, 0.0f};
  };
  TopFieldCollector one(2, fields, 100);
  one.collect(entry(1, 1, 1, 0));
  one.collect(entry(2, 5, 1, 1));
  // Ties with the worst on the first key, better on the second: replaces it.
  one.collect(entry(2, 6, 1, 2));
  EXPECT_FALSE(one.competitive_first(SortValue::i64(3)));
  EXPECT_TRUE(one.competitive_first(SortValue::i64(2)));
  TopFieldCollector other(2, fields, 100);
  // Equal keys in another segment: the lower segment id comes first.
  other.collect(entry(1, 1, 0, 9));
  TopFieldCollector merged(2, fields, 4);
  merged.merge(std::move(one));
  merged.merge(std::move(other));
  const std::vector<FieldDoc> docs = std::move(merged).into_sorted();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].segment, SegmentId(0));
  EXPECT_EQ(docs[1].segment, SegmentId(1));
  EXPECT_EQ(docs[1].doc, 0u);
  TopFieldCollector none(0, fields, 100);
  none.collect(entry(0, 0, 0, 0));
  EXPECT_TRUE(std::move(none).into_sorted().empty());
}

}  // namespace
}  // namespace kest::exec
