// script_score through whole searches: the expression rescoring the inner
// query's matches, and its errors reaching the caller before any search.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "search_helpers.h"

namespace kest::query {
namespace {

using testing::hits;
using testing::IdScore;

// One segment of three documents with a text title: a and b contain fox, b twice, and c holds only
// dog, so a match on fox finds a and b.
std::shared_ptr<const search::SegmentStore> make_store() {
  return exec::testing::StoreBuilder(R"({"properties": {"title": {"type": "text"}}})")
      .segment(1, {R"({"_id": "a", "title": "fox"})", R"({"_id": "b", "title": "fox fox dog"})",
                   R"({"_id": "c", "title": "dog"})"})
      .build();
}

// Wraps source in a script_score over a match on fox. source is spliced into a JSON string as is,
// so it must hold no quote or backslash, and params must already be JSON text.
std::string script(const std::string& source, const std::string& params = "{}") {
  return R"({"script_score": {"query": {"match": {"title": "fox"}}, "script": {"source": ")" +
         source + R"(", "params": )" + params + "}}}";
}

TEST(ScriptScoreSearch, RescoresTheInnerMatches) {
  const auto store = make_store();
  const std::vector<IdScore> plain = hits(store, R"({"match": {"title": "fox"}})");
  ASSERT_EQ(plain.size(), 2u);
  // With _score alone, the rescored hits must equal the plain ones in ids, order and scores.
  EXPECT_EQ(hits(store, script("_score")), plain);
  EXPECT_EQ(hits(store, script("factor * _score", R"({"factor": 2})")),
            (std::vector<IdScore>{{plain[0].id, plain[0].score * 2},
                                  {plain[1].id, plain[1].score * 2}}));
  // The expression may reverse the order.
  const std::vector<IdScore> reversed = hits(store, script("10 - _score"));
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_EQ(reversed[0].id, plain[1].id);
  // The expected value subtracts in double and then rounds to float, so it matches the score
  // exactly.
  EXPECT_EQ(reversed[0].score, static_cast<float>(10.0 - double{plain[1].score}));
  EXPECT_EQ(hits(store, script("Math.log(_score)"))[0].score,
            static_cast<float>(std::log1p(double{plain[0].score})));
  // Without "query" every document matches with 1.
  EXPECT_EQ(hits(store, R"({"script_score": {"script": {"source": "_score + 1"}}})").size(), 3u);
}

TEST(ScriptScoreSearch, ErrorsReachTheCaller) {
  const auto store = make_store();
  struct Case {
    std::string query;
    std::string message;
  };
  // Messages are compared exactly. An empty source, a dotted parameter name, a name absent from
  // params and an unknown top-level key each fail at parse, before any search runs.
  const Case cases[] = {
      {script(""), "script_score: expected an expression at offset 0"},
      {script("params.factor * _score", R"({"params": 2})"),
       "script_score: unexpected '.' after the expression at offset 6"},
      {script("factor * _score"),
       "script_score: unknown identifier 'factor' (parameters are named without a prefix) at "
       "offset 0"},
      // The inner query binds first.
      {R"({"script_score": {"query": {"nested": {"path": "title", "query": {"match_all": {}}}},
          "script": {"source": "("}}})",
       "nested: \"title\" is not a nested field"},
      {R"({"script_score": {"script": {"source": "1"}, "boost": 2}})",
       "script_score: unknown field `boost`, expected one of query, script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // error_of returns no error when the search succeeds, and fails the test if the error kind is
    // not InvalidQuery.
    EXPECT_EQ(testing::error_of(store, c.query), c.message);
  }
}

}  // namespace
}  // namespace kest::query
