// Searches whose script_score or function_score gives a document no valid
// score fail, naming the value, on every path that scores documents; valid
// scripts and functions keep their scores.

#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"

namespace kest::exec {
namespace {

// Two segments keep scoring split across segments: segment 1 holds a (tag x, n 1) and b (tag y, n
// 4), and segment 2 holds c (tag x, n 9).
std::shared_ptr<const search::SegmentStore> store() {
  return testing::StoreBuilder(R"({"properties": {"tag": {"type": "keyword"},
                                                  "n": {"type": "long"}}})")
      .segment(1, {R"({"_id": "a", "tag": "x", "n": 1})", R"({"_id": "b", "tag": "y", "n": 4})"})
      .segment(2, {R"({"_id": "c", "tag": "x", "n": 9})"})
      .build();
}

// A request around a script_score over every document; `rest` adds members.
std::string request(const std::string& source, const std::string& rest = "") {
  // The source is pasted unescaped into a JSON string, so it must hold no quote or backslash. Rest
  // lands just before the final brace, so it must start with a comma.
  return R"({"query": {"script_score": {"query": {"match_all": {}}, "script": {"source": ")" +
         source + R"("}}})" + rest + "}";
}

// Match_all scores each document 1, so _score % 0 is 1 % 0 and _score - 2 is -1. The value column
// is the text the error must print inside the brackets.
TEST(ScriptScoreSearch, InvalidScoresFailTheSearch) {
  const auto s = store();
  struct Case {
    const char* source;
    const char* value;
  };
  const Case cases[] = {
      {"1 / 0", "Infinity"},
      {"-1 / 0", "-Infinity"},
      {"0 / 0", "NaN"},
      {"_score % 0", "NaN"},
      {"Math.sqrt(-1)", "NaN"},
      {"Math.ln(0)", "-Infinity"},
      {"Math.log(-1)", "-Infinity"},
      {"_score - 2", "-1"},
      {"-0.5", "-0.5"},
      // Finite as a 64-bit value, infinite as a 32-bit score.
      {"Math.pow(10, 300)", "1e+300"},
  };
  const std::string tails[] = {
      "",                                        // plain
      R"(, "sort": ["_score"])",                 // sorted by score
      R"(, "aggs": {"t": {"terms": {"field": "tag"}}})",
      R"(, "collapse": {"field": "tag"})",
  };
  // Every source is tried with every tail, and each pair must fail with the same kind and exact
  // message whichever path scores the documents.
  for (const Case& c : cases) {
    for (const std::string& tail : tails) {
      const std::string body = request(c.source, tail);
      SCOPED_TRACE(body);
      const Result<results::SearchResults> r = testing::search_request(s, body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      EXPECT_EQ(r.error().message(), "script_score: script returned an invalid score [" +
                                         std::string(c.value) +
                                         "]; a score must be finite and non-negative");
    }
  }
}

TEST(ScriptScoreSearch, OneInvalidDocumentIsEnough) {
  // Only "b" lacks tag x and scores exactly 1 inside, so only its script
  // value divides by 0.
  const std::string body =
      R"j({"query": {"script_score": {"query": {"bool": {"should": [{"term": {"tag": "x"}},
          {"match_all": {}}]}}, "script": {"source": "1 / (_score - 1)"}}}})j";
  // A single failing document among three is enough to fail the whole search.
  const Result<results::SearchResults> r = testing::search_request(store(), body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "script_score: script returned an invalid score [Infinity]; a score must be finite "
            "and non-negative");
  // A score of 0 is a score.
  const Result<results::SearchResults> zero =
      testing::search_request(store(), request("_score - 1"));
  ASSERT_TRUE(zero.has_value()) << zero.error().display();
  EXPECT_EQ(zero->hits().size(), 3u);
  for (const HitRef& h : zero->hits()) EXPECT_EQ(h.score, 0.0f);
}

TEST(ScriptScoreSearch, RescoreWithAnInvalidScoreFails) {
  const std::string body =
      R"j({"query": {"match_all": {}}, "rescore": {"window_size": 10, "query": {
          "rescore_query": {"script_score": {"query": {"match_all": {}},
                                             "script": {"source": "Math.sqrt(-1)"}}}}}})j";
  // The rescore window of 10 covers all three documents, and the rescore query's invalid score
  // fails the search just as a main query's would.
  const Result<results::SearchResults> r = testing::search_request(store(), body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "script_score: script returned an invalid score [NaN]; a score must be finite and "
            "non-negative");
}

TEST(ScriptScoreSearch, ValidScoresAreKept) {
  const Result<results::SearchResults> r =
      testing::search_request(store(), request("_score * 2 + 0.5"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->hits().size(), 3u);
  // 1 × 2 + 0.5 = 2.5 is exact in float, so exact equality holds for every hit.
  for (const HitRef& h : r->hits()) EXPECT_EQ(h.score, 2.5f);
}

// A function_score body over every document; the match_all inside scores 1.
std::string function_score(const std::string& body) {
  // Body follows the query member and its comma, so it must not start with one. The three closing
  // braces end function_score, query and the root.
  return R"({"query": {"function_score": {"query": {"match_all": {}}, )" + body + "}}}";
}

TEST(FunctionScoreSearch, NaNOrInfiniteScoresFailTheSearch) {
  const auto s = store();
  struct Case {
    const char* body;
    const char* value;
  };
  // For field_value_factor, a gives 1 × 1e38, which stays finite, but b and c give 4e38 and 9e38,
  // beyond the float maximum of about 3.4e38. For weights 1e308 and 0, the infinite weight times 0
  // is NaN.
  const Case cases[] = {
      // Beyond the 32-bit range as written, then multiplied.
      {R"("functions": [{"weight": 1e308}, {"weight": 1e308}])", "Infinity"},
      // Finite weights whose product or sum overflows.
      {R"("functions": [{"weight": 3e38}, {"weight": 3e38}])", "Infinity"},
      {R"("functions": [{"weight": -3e38}, {"weight": -3e38}], "score_mode": "sum")",
       "-Infinity"},
      {R"("functions": [{"weight": 1e308}, {"weight": 0}])", "NaN"},
      {R"("functions": [{"weight": 1e308}, {"weight": -1e308}], "score_mode": "avg")", "NaN"},
      // Only the documents whose n is at least 4 overflow.
      {R"("field_value_factor": {"field": "n", "factor": 1e38}, "boost_mode": "replace")",
       "Infinity"},
  };
  const std::string tails[] = {
      "",
      R"(, "sort": ["_score"])",
      R"(, "aggs": {"t": {"terms": {"field": "tag"}}})",
      R"(, "collapse": {"field": "tag"})",
  };
  for (const Case& c : cases) {
    for (const std::string& tail : tails) {
      std::string body = function_score(c.body);
      // Inserting before the last character puts the tail just inside the root object, as a
      // sibling of query.
      body.insert(body.size() - 1, tail);
      SCOPED_TRACE(body);
      const Result<results::SearchResults> r = testing::search_request(s, body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
      // Unlike the script_score message, this one asks only for a finite score. Negative scores
      // pass, as the next test shows.
      EXPECT_EQ(r.error().message(), "function_score: functions returned an invalid score [" +
                                         std::string(c.value) + "]; a score must be finite");
    }
  }
}

// 3e38 lies below the float maximum and is kept as is. With replace, the weight -2 becomes the
// score, because function_score accepts negative scores.
TEST(FunctionScoreSearch, LargeFiniteAndNegativeScoresAreKept) {
  const struct {
    const char* body;
    float score;
  } cases[] = {
      {R"("functions": [{"weight": 3e38}])", 3e38f},
      {R"("functions": [{"weight": -2}], "boost_mode": "replace")", -2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Result<results::SearchResults> r =
        testing::search_request(store(), function_score(c.body));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->hits().size(), 3u);
    for (const HitRef& h : r->hits()) EXPECT_EQ(h.score, c.score);
  }
}

}  // namespace
}  // namespace kest::exec
