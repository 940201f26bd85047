/*
 * Runs search requests end to end through parse_search and run_search over a two-segment store,
 * checking collapse, rescore and fusion. scored gives chosen documents exact scores, so every
 * expected order can be worked out by hand, and run flattens each result page into Got. The fusion
 * score table instead calls reciprocal_rank_fusion, fuse_hit_score and score_fusion directly on
 * hand-built ScoringResults. Refusals are checked by their exact error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "exec/execute.h"
#include "exec/fusion.h"
#include "exec/rescore.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

// One field of each kind collapse can group on: keyword, long, double and boolean.
constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"},
    "n": {"type": "long"},
    "price": {"type": "double"},
    "ok": {"type": "boolean"}}})";

// Segment 3 is searched before segment 1 (store order is build order).
std::shared_ptr<const search::SegmentStore> store() {
  // d holds no fields, e holds the literal keyword "__null__", and g holds two tags, which a
  // collapse on tag refuses.
  return testing::StoreBuilder(kMapping)
      .segment(3, {R"({"_id": "a", "tag": "x", "n": 7, "price": 0.0, "ok": true})",
                   R"({"_id": "b", "tag": "x", "n": 1, "price": -0.0})",
                   R"({"_id": "c", "tag": "x", "ok": true, "price": 2.5})",
                   R"({"_id": "d"})",
                   R"({"_id": "e", "tag": "__null__", "ok": false})"})
      .segment(1, {R"({"_id": "f", "tag": "7", "n": 7})", R"({"_id": "g", "tag": ["y", "z"]})",
                   R"({"_id": "h", "tag": "y", "n": 1})"})
      .build();
}

// A query giving each listed document exactly its score.
std::string scored(const std::vector<std::pair<const char*, double>>& scores) {
  // Each id becomes a constant_score clause that filters on that _id and takes the score as its
  // boost, all under one bool should. A document matches only its own clause, so its score is that
  // boost, and unlisted documents are not hits.
  json::Array should;
  for (const auto& [id, score] : scores) {
    json::Object term{{"_id", id}};
    json::Object filter{{"term", json::Value(std::move(term))}};
    json::Object cs{{"filter", json::Value(std::move(filter))}, {"boost", score}};
    should.push_back(json::Value(json::Object{{"constant_score", json::Value(std::move(cs))}}));
  }
  return json::to_string(json::Value(json::Object{{"bool", json::Object{{"should", should}}}}));
}

// Parallel vectors with one entry per hit in page order, plus the total the search reported.
struct Got {
  std::vector<std::string> ids;
  std::vector<float> scores;
  std::vector<std::string> keys;  // collapse keys as JSON, "-" when none
  std::vector<std::string> sorts;  // sort values as a JSON array, "-" when none
  uint64_t total = 0;
};

// A failure in parse_search or run_search comes back as the error, which the refusal tests compare
// by message.
Result<Got> run(const std::shared_ptr<const search::SegmentStore>& s, const std::string& body) {
  KEST_ASSIGN_OR_RETURN(SearchExpression e,
                        expression::parse_search(json::parse(body).value(), 10));
  KEST_ASSIGN_OR_RETURN(results::SearchResults r, run_search(s, e));
  Got got;
  got.total = r.total().value;
  for (size_t i = 0; i < r.hits().size(); ++i) {
    results::Hit hit = r.hit(i);
    got.ids.emplace_back(hit.id().value().value_or("?"));
    got.scores.push_back(hit.ref().score);
    got.keys.push_back(hit.ref().collapse_key ? json::to_string(*hit.ref().collapse_key) : "-");
    std::string sorts = "-";
    if (hit.ref().sort_values) {
      json::Array values;
      // Each value goes through its own to_json, so a missing value reads null and -0.0 keeps its
      // sign.
      for (const SortValue& v : *hit.ref().sort_values) values.push_back(v.to_json());
      sorts = json::to_string(json::Value(std::move(values)));
    }
    got.sorts.push_back(std::move(sorts));
  }
  return got;
}

TEST(Collapse, BestDocumentPerGroup) {
  const auto s = store();
  struct Case {
    std::string request;
    std::vector<std::string> ids;
    std::vector<std::string> keys;
    uint64_t total;
  };
  // g is left out, so 7 documents match, and each total is 7 however many groups are shown.
  const std::string q = scored({{"a", 1.0}, {"b", 3.0}, {"c", 2.0}, {"d", 1.5}, {"e", 1.5},
                                {"f", 1.0}, {"h", 0.5}});
  // Worked by hand: on tag, x holds a 1, b 3 and c 2 and is shown by b. On n, group 1 keeps b over
  // h, the null group keeps c 2, and a and f tie at 1 in group 7, won by f of segment 1. On price,
  // d wins the null group. On ok, b wins the null group and c beats a for true. Groups then order
  // by their best score.
  const Case cases[] = {
      // The keyword "__null__" is a group of its own, apart from no value.
      {R"({"query": )" + q + R"(, "collapse": {"field": "tag"}})", {"b", "d", "e", "f", "h"},
       {R"("x")", "null", R"("__null__")", R"("7")", R"("y")"}, 7},
      // Equal scores: the lower segment id, then the lower document.
      {R"({"query": )" + q + R"(, "collapse": {"field": "n"}})", {"b", "c", "f"},
       {"1", "null", "7"}, 7},
      {R"({"query": )" + q + R"(, "collapse": {"field": "n"}, "from": 1, "size": 1})", {"c"},
       {"null"}, 7},
      // 0.0 and -0.0 are different groups; booleans stay booleans.
      {R"({"query": )" + q + R"(, "collapse": {"field": "price"}})", {"b", "c", "d", "a"},
       {"-0.0", "2.5", "null", "0.0"}, 7},
      {R"({"query": )" + q + R"(, "collapse": {"field": "ok"}})", {"b", "c", "e"},
       {"null", "true", "false"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Result<Got> got = run(s, c.request);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().ids, c.ids);
    EXPECT_EQ(got.value().keys, c.keys);
    EXPECT_EQ(got.value().total, c.total);
  }
}

TEST(Collapse, UnderASortEachGroupIsItsFirstDocument) {
  const auto s = store();
  // Every document but g (two tags); by score b 3, d 1.5, e 1.5, a 1, f 1,
  // h 0.5, c 0.25.
  const std::string q = scored({{"a", 1.0}, {"b", 3.0}, {"c", 0.25}, {"d", 1.5}, {"e", 1.5},
                                {"f", 1.0}, {"h", 0.5}});
  // Every case collapses on tag; only the sort and paging change.
  const std::string base = R"({"query": )" + q + R"(, "collapse": {"field": "tag"}, )";
  struct Case {
    std::string request;
    std::vector<std::string> ids;
    std::vector<std::string> sorts;
    std::vector<std::string> keys;
  };
  // Worked by hand under n desc: x is shown by a (7), y by h (1) and "7" by f (7), while d and e,
  // with no n, stand for the null and "__null__" groups; f and a tie on 7 and f's segment 1 goes
  // first. Under n asc, x switches to b (1), which ties h and follows it. With search_after [1], b
  // and h equal the cursor rather than follow it, so groups x and y drop out. In the price case a
  // and b tie at zero and _id puts a first.
  const Case cases[] = {
      // Group "x" is a (n 7), not b (the best score); groups order by their
      // documents' keys, equal keys by segment (1 before 3), documents
      // without a value last.
      {base + R"("sort": [{"n": "desc"}]})", {"f", "a", "h", "d", "e"},
       {"[7]", "[7]", "[1]", "[null]", "[null]"},
       {R"("7")", R"("x")", R"("y")", "null", R"("__null__")"}},
      {base + R"("sort": [{"n": "asc"}]})", {"h", "b", "f", "d", "e"},
       {"[1]", "[1]", "[7]", "[null]", "[null]"},
       {R"("y")", R"("x")", R"("7")", "null", R"("__null__")"}},
      {base + R"("sort": [{"n": "asc"}], "from": 1, "size": 2})", {"b", "f"},
       {"[1]", "[7]"}, {R"("x")", R"("7")"}},
      // The cursor applies to the groups' documents: "x" stays behind it
      // although c, of that group, lies after it.
      {base + R"("sort": [{"n": "asc"}], "search_after": [1]})", {"f", "d", "e"},
       {"[7]", "[null]", "[null]"}, {R"("7")", "null", R"("__null__")"}},
      // Sorted by score, the groups are those of the collapse by score.
      {base + R"("sort": ["_score"]})", {"b", "d", "e", "f", "h"},
       {"[3.0]", "[1.5]", "[1.5]", "[1.0]", "[0.5]"},
       {R"("x")", "null", R"("__null__")", R"("7")", R"("y")"}},
      // -0.0 and 0.0 are different groups, though equal under the sort.
      {R"({"query": )" + q + R"(, "collapse": {"field": "price"}, "sort": ["price", "_id"]})",
       {"a", "b", "c", "d"}, {R"([0.0,"a"])", R"([-0.0,"b"])", R"([2.5,"c"])", R"([null,"d"])"},
       {"0.0", "-0.0", "2.5", "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Result<Got> got = run(s, c.request);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().ids, c.ids);
    EXPECT_EQ(got.value().sorts, c.sorts);
    EXPECT_EQ(got.value().keys, c.keys);
    EXPECT_EQ(got.value().total, 7u);
  }
}

TEST(Collapse, RefusesAFieldThatCannotGroupHits) {
  const auto s = testing::StoreBuilder(R"({"properties": {
      "body": {"type": "text"}, "v": {"type": "dense_vector", "dims": 2},
      "at": {"type": "geo_point"}, "quiet": {"type": "keyword", "doc_values": false},
      "notes": {"type": "nested", "properties": {"who": {"type": "keyword"}}}}})")
                     .segment(1, {R"({"_id": "a", "body": "red", "quiet": "q"})"})
                     .build();
  // Every message ends with this shared hint.
  const std::string tail = "; collapse needs a keyword, numeric, date or boolean field";
  struct Case {
    const char* field;
    std::string message;
  };
  const Case cases[] = {
      {"body", "collapse on 'body': a text field keeps no value per document" + tail},
      {"v", "collapse on 'v': a dense_vector field keeps no value per document" + tail},
      {"at", "collapse on 'at': a geo_point field keeps no value per document" + tail},
      {"nothing", "collapse on 'nothing': the field is not mapped" + tail},
      {"quiet", "collapse on 'quiet': the field keeps no doc values" + tail},
      {"notes.who",
       "collapse on 'notes.who': the field lies inside the nested field 'notes', whose values "
       "are not the hits'" + tail},
  };
  const std::string fusion =
      R"({"fusion": {"sources": [{"match_all": {}}, {"term": {"_id": "a"}}]}})";
  for (const Case& c : cases) {
    // Each field is tried on a plain request, under a sort and under a fusion query, and all three
    // must give the same message.
    for (const std::string& extra :
         {std::string(), std::string(R"(, "sort": ["_id"])"), R"(, "query": )" + fusion}) {
      const std::string request =
          R"({"collapse": {"field": ")" + std::string(c.field) + R"("})" + extra + "}";
      SCOPED_TRACE(request);
      const Result<Got> got = run(s, request);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // _id groups hits although the mapping does not list it.
  EXPECT_TRUE(run(s, R"({"collapse": {"field": "_id"}})").has_value());
}

TEST(Collapse, RefusesADocumentWithSeveralValues) {
  const Result<Got> got =
      run(store(), R"({"query": {"match_all": {}}, "collapse": {"field": "tag"}})");
  ASSERT_FALSE(got.has_value());
  // The message names the document, g with tags y and z, and its count of values.
  EXPECT_EQ(got.error().message(),
            "collapse on 'tag': document 'g' holds 2 values; collapse needs one");
}

TEST(Rescore, ScoreModes) {
  const auto s = store();
  // Page by score: a 4, b 3, c 2, d 1; the rescore query matches b (3.0)
  // and d (1.0) only.
  const std::string q = scored({{"a", 4.0}, {"b", 3.0}, {"c", 2.0}, {"d", 1.0}});
  const std::string r = scored({{"b", 3.0}, {"d", 1.0}});
  struct Case {
    const char* rescore;  // members of rescore.query besides rescore_query
    std::vector<std::string> ids;
    std::vector<float> scores;
  };
  // Worked by hand, with unmatched documents taking a rescore score of 0: the default adds
  // weighted scores, b 3 + 2 * 3 = 9 and d 1 + 2 * 1 = 3. Multiply gives b 9, d 1, a and c 0. Avg
  // halves each pair: b 3, a 2, c 1, d 1. Max keeps a at 4; min drops a and c to 0. Equal scores
  // keep c before d and a before c.
  const Case cases[] = {
      {R"("query_weight": 1, "rescore_query_weight": 2)", {"b", "a", "d", "c"},
       {9.0f, 4.0f, 3.0f, 2.0f}},
      {R"("score_mode": "multiply")", {"b", "d", "a", "c"}, {9.0f, 1.0f, 0.0f, 0.0f}},
      {R"("score_mode": "avg")", {"b", "a", "c", "d"}, {3.0f, 2.0f, 1.0f, 1.0f}},
      {R"("score_mode": "max")", {"a", "b", "c", "d"}, {4.0f, 3.0f, 2.0f, 1.0f}},
      {R"("score_mode": "min")", {"b", "d", "a", "c"}, {3.0f, 1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rescore);
    const std::string body = R"({"query": )" + q +
                             R"(, "rescore": {"window_size": 10, "query": {"rescore_query": )" + r +
                             ", " + c.rescore + "}}}";
    Result<Got> got = run(s, body);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().ids, c.ids);
    EXPECT_EQ(got.value().scores, c.scores);
  }
}

TEST(Rescore, HitsAfterTheWindowKeepTheirPlace) {
  const auto s = store();
  const std::string q = scored({{"a", 4.0}, {"b", 3.0}, {"c", 2.0}, {"d", 1.0}});
  const std::string r = scored({{"b", 3.0}});
  struct Case {
    uint64_t window;
    std::vector<std::string> ids;
    std::vector<float> scores;
  };
  // The rescore score is weighted by 3 and multiplied by the query score, so b becomes 3 * 9 = 27
  // and any other document in the window 0; window 0 leaves the page as it was, and 100 covers all
  // four.
  const Case cases[] = {
      {0, {"a", "b", "c", "d"}, {4.0f, 3.0f, 2.0f, 1.0f}},
      // a falls to 0 inside the window but c, after it, stays behind.
      {2, {"b", "a", "c", "d"}, {27.0f, 0.0f, 2.0f, 1.0f}},
      {100, {"b", "a", "c", "d"}, {27.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const std::string body = R"({"query": )" + q + R"(, "rescore": {"window_size": )" +
                             std::to_string(c.window) + R"(, "query": {"rescore_query": )" + r +
                             R"(, "score_mode": "multiply", "rescore_query_weight": 3}}})";
    Result<Got> got = run(s, body);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().ids, c.ids);
    EXPECT_EQ(got.value().scores, c.scores);
  }
}

// Each combination is refused with one shared message.
TEST(Rescore, RefusedWithSortOrCollapse) {
  for (const char* extra : {R"("sort": ["n"])", R"("collapse": {"field": "tag"})"}) {
    const std::string rescore = R"({"rescore": {"query": {"rescore_query": {"match_all": {}}}}, )";
    const Result<Got> got = run(store(), rescore + extra + "}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "rescore cannot be combined with sort or collapse: it re-orders hits by score");
  }
}

TEST(Fusion, ScoreTable) {
  // Two hand-built ranked lists in segment 1: the first ranks doc 0 then doc 1, the second docs 2,
  // 1 and 0, all at 4.
  const std::vector<ScoringResults> lists = {
      ScoringResults{{HitRef{SegmentId(1), 0, 2.0f, {}, {}}, HitRef{SegmentId(1), 1, 1.0f, {}, {}}},
                     2, false},
      ScoringResults{{HitRef{SegmentId(1), 2, 4.0f, {}, {}}, HitRef{SegmentId(1), 1, 4.0f, {}, {}},
                      HitRef{SegmentId(1), 0, 4.0f, {}, {}}},
                     3, false}};
  // With rank constant 60, rank r adds 1/(60 + r): doc 0 gets 1/61 + 1/63 = 0.032266, just above
  // doc 1's 2/62 = 0.032258, and the total 3 counts distinct documents.
  const ScoringResults rrf = reciprocal_rank_fusion(lists, std::nullopt, 10, 60.0f);
  ASSERT_EQ(rrf.hits.size(), 3u);
  EXPECT_EQ(rrf.total, 3u);
  // Doc 0: 1/61 + 1/63; doc 1: 2/62; doc 2: 1/61.
  EXPECT_EQ(rrf.hits[0].doc, 0u);
  EXPECT_FLOAT_EQ(rrf.hits[1].score, 2.0f / 62.0f);
  EXPECT_FLOAT_EQ(rrf.hits[2].score, 1.0f / 61.0f);
  // Weight 2 doubles the first list's term for doc 0, and the limit of 1 keeps only the top hit.
  const ScoringResults weighted =
      reciprocal_rank_fusion(lists, std::vector<float>{2.0f, 1.0f}, 1, 60.0f);
  ASSERT_EQ(weighted.hits.size(), 1u);
  EXPECT_FLOAT_EQ(weighted.hits[0].score, 2.0f / 61.0f + 1.0f / 63.0f);

  using M = query::FusionMethod;
  const std::vector<float> w13 = {1.0f, 3.0f};
  const std::vector<float> zero = {1.0f, -1.0f};
  struct Case {
    M method;
    std::vector<std::pair<size_t, float>> scores;
    std::optional<std::vector<float>> weights;
    float expected;
  };
  // Each pair is a source index and its score. Worked by hand: avg (1 * 2 + 3 * 4) / (1 + 3) =
  // 3.5, and with only source 1 present 12 / 3 = 4, so only present sources' weights divide; sum 2
  // + 12 = 14; geometric sqrt(2 * 8) = 4. A zero score makes the harmonic mean 0, a negative or
  // NaN score makes the geometric mean 0, and weights 1 and -1 give an average of 0 and a sum of 2
  // - 4 = -2.
  const Case cases[] = {
      {M::Avg, {{0, 2.0f}, {1, 4.0f}}, w13, 3.5f},
      {M::Avg, {{1, 4.0f}}, w13, 4.0f},
      {M::Sum, {{0, 2.0f}, {1, 4.0f}}, w13, 14.0f},
      {M::HarmonicMean, {{0, 2.0f}, {1, 4.0f}}, std::nullopt, 2.0f / (0.5f + 0.25f)},
      {M::HarmonicMean, {{0, 0.0f}, {1, 4.0f}}, std::nullopt, 0.0f},
      {M::GeometricMean, {{0, 2.0f}, {1, 8.0f}}, std::nullopt, 4.0f},
      {M::GeometricMean, {{0, -1.0f}, {1, 8.0f}}, std::nullopt, 0.0f},
      {M::GeometricMean, {{0, std::nanf("")}}, std::nullopt, 0.0f},
      {M::Avg, {{0, 2.0f}, {1, 4.0f}}, zero, 0.0f},
      {M::Sum, {{0, 2.0f}, {1, 4.0f}}, zero, -2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.method)) + " " + std::to_string(c.expected));
    EXPECT_FLOAT_EQ(fuse_hit_score(c.method, c.scores, c.weights), c.expected);
  }
  // Equal fused scores rank by segment id, then document.
  const ScoringResults sum = score_fusion(lists, M::Sum, std::nullopt, 10);
  ASSERT_EQ(sum.hits.size(), 3u);
  EXPECT_EQ(sum.hits[0].doc, 0u);  // 6
  EXPECT_EQ(sum.hits[1].doc, 1u);  // 5
  EXPECT_EQ(sum.hits[2].doc, 2u);  // 4
}

TEST(Fusion, RequestsAreFusedReshapedAndPaged) {
  const auto s = store();
  // Source one ranks a, b, f and source two h, a, c, so only a appears in both.
  const std::string one = scored({{"a", 3.0}, {"b", 2.0}, {"f", 1.0}});
  const std::string two = scored({{"h", 3.0}, {"a", 2.0}, {"c", 1.0}});
  // The fusion object is left open so each case appends its own options and closes it.
  const std::string fusion = R"({"fusion": {"sources": [)" + one + ", " + two + "]";
  // A fixed window of 3 keeps every hit of both sources whatever the size and from, so the sort
  // and collapse cases below see all five documents.
  const std::string window3 = fusion + R"(, "rank_window_size": 3}})";
  struct Case {
    std::string request;
    std::vector<std::string> ids;
    uint64_t total;
  };
  // Worked by hand for the rest: collapsing on n puts a and f in group 7, won by a, and h and b in
  // group 1, won by h with 1/61 over 1/62, leaving c alone. The total counts fused documents, not
  // groups: 2 when each source gives one hit. In the nested case h gets 1/62 + 1/61 and a 1/61,
  // then b 1/63, f 1/64 and c 1/65.
  const Case cases[] = {
      // a: 1/61 + 1/62; h: 1/61; b: 1/62; c: 1/63 and f: 1/63 (f in segment 1).
      {R"({"query": )" + fusion + "}}}", {"a", "h", "b", "f", "c"}, 5},
      // Page 2 of size 2 is filled: each source gives size + from hits.
      {R"({"query": )" + fusion + R"(}}, "size": 2, "from": 2})", {"b", "f"}, 5},
      // Equal fused scores: segment 1 before segment 3.
      {R"({"query": )" + fusion + R"(, "rank_window_size": 1}}})", {"h", "a"}, 2},
      {R"({"query": )" + fusion + R"(}}, "sort": [{"n": "desc"}, "_id"]})",
       {"a", "f", "b", "h", "c"}, 5},
      {R"({"query": )" + fusion +
           R"(}}, "sort": [{"n": "desc"}, "_id"], "search_after": [7, "f"]})",
       {"b", "h", "c"}, 5},
      // The keyword "7" and the number 7 never share a group; "x" keeps a.
      {R"({"query": )" + fusion + R"(}}, "collapse": {"field": "tag"}})", {"a", "h", "f"}, 5},
      {R"({"query": )" + fusion + R"(}}, "collapse": {"field": "n"}})", {"a", "h", "c"}, 5},
      // A sort or a collapse reshapes the whole window, then the page is
      // cut: a, f, b, h, c under n desc; a, f, h once collapsed on tag.
      {R"({"query": )" + window3 + R"(, "sort": [{"n": "desc"}, "_id"], "size": 2})", {"a", "f"},
       5},
      {R"({"query": )" + window3 + R"(, "sort": [{"n": "desc"}, "_id"], "size": 2, "from": 2})",
       {"b", "h"}, 5},
      {R"({"query": )" + window3 +
           R"(, "sort": [{"n": "desc"}, "_id"], "size": 2, "search_after": [7, "f"]})",
       {"b", "h"}, 5},
      {R"({"query": )" + window3 +
           R"(, "sort": [{"n": "desc"}, "_id"], "collapse": {"field": "tag"}, "size": 1,
               "from": 1})",
       {"f"}, 5},
      // The cursor follows the collapse: b, first after it, is of group "x",
      // which a, before it, already showed.
      {R"({"query": )" + window3 +
           R"(, "sort": [{"n": "desc"}, "_id"], "collapse": {"field": "tag"},
               "search_after": [7, "f"]})",
       {"h"}, 5},
      // A nested fusion enters as one ranked list (a, h, b, f, c), then h alone.
      {R"({"query": {"fusion": {"sources": [)" + fusion + R"(, "rank_window_size": 3}}, )" +
           scored({{"h", 1.0}}) + "]}}}",
       {"h", "a", "b", "f", "c"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Result<Got> got = run(s, c.request);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().ids, c.ids);
    EXPECT_EQ(got.value().total, c.total);
  }
}

}  // namespace
}  // namespace kest::exec
