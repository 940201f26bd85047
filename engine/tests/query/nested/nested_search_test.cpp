// The nested query through whole searches: joins to root documents, nested
// clauses inside nested clauses, deletions, segments without the field, the
// binding errors, and inner hits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_helpers.h"

namespace kest::query {
namespace {

using testing::hits;
using testing::IdScore;

// Two nested paths sit at the top level, comments and notes, and comments.replies sits beneath
// comments; title is plain text, so naming it as a nested path must fail to bind.
constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"},
    "comments": {"type": "nested", "properties": {
        "who": {"type": "keyword"},
        "said": {"type": "text"},
        "stars": {"type": "double"},
        "replies": {"type": "nested", "properties": {"text": {"type": "keyword"}}}}},
    "notes": {"type": "nested", "properties": {"x": {"type": "long"}}}}})";

// Segment 1: p, q, r and s (deleted); segment 2 holds no nested documents.
std::shared_ptr<const search::SegmentStore> make_store() {
  // The {3} list deletes the fourth document of segment 1, which is s, so its 9.0-star comment
  // must never surface; segment 2's only document, t, has no nested values at all.
  return exec::testing::StoreBuilder(kMapping)
      .segment(1,
               {R"({"_id": "p", "comments": [
                      {"who": "ann", "said": "good fox here", "stars": 0.5},
                      {"who": "bob", "said": "fox", "stars": 2.0},
                      {"who": "cat", "said": "dull", "stars": 1.0,
                       "replies": [{"text": "r1"}, {"text": "r2"}]}]})",
                R"({"_id": "q", "comments": [{"who": "ann", "said": "bad", "stars": 3.0,
                                              "replies": [{"text": "r1"}]}]})",
                R"({"_id": "r", "title": "fox", "notes": [{"x": 1}]})",
                R"({"_id": "s", "comments": [{"who": "ann", "stars": 9.0}]})"},
               {3})
      .segment(2, {R"({"_id": "t", "title": "fox"})"})
      .build();
}

// Each comment scores its stars.
constexpr const char* kStars = R"({"nested": {"path": "comments", "query":
    {"function_score": {"field_value_factor": {"field": "comments.stars"},
                        "boost_mode": "replace"}}}})";

// Scores come from kStars, so each root's score is the largest stars value among its live
// comments, and hits come back in descending score order.
TEST(NestedSearch, EachRootScoresItsBestChild) {
  const auto store = make_store();
  // p's comments score 0.5, 2.0 and 1.0; s is deleted; r and t have none.
  EXPECT_EQ(hits(store, kStars), (std::vector<IdScore>{{"q", 3.0f}, {"p", 2.0f}}));
  // Ann wrote comments under p, q and s, but s is deleted, which leaves two roots.
  EXPECT_EQ(hits(store, R"({"nested": {"path": "comments",
                              "query": {"term": {"comments.who": "ann"}}}})")
                .size(),
            2u);
  // Only r has notes; a match_all child scores 1.0 and the join passes that best score on to r.
  EXPECT_EQ(hits(store, R"({"nested": {"path": "notes", "query": {"match_all": {}}}})"),
            (std::vector<IdScore>{{"r", 1.0f}}));
  // A child query matching nothing, including in segment 2 where the path is empty, yields no
  // roots.
  EXPECT_TRUE(hits(store, R"({"nested": {"path": "comments",
                                "query": {"term": {"comments.who": "nobody"}}}})")
                  .empty());
}

TEST(NestedSearch, NestedInsideNestedJoinsLevelByLevel) {
  const auto store = make_store();
  // Replies join to their comment, comments to their root.
  const char* r1 = R"({"term": {"comments.replies.text": "r1"}})";
  // The term r1 sits in a reply under p's third comment and under q's comment, so two roots are
  // expected.
  const std::string inner = std::string(R"({"nested": {"path": "comments", "query":
      {"nested": {"path": "comments.replies", "query": )") + r1 + "}}}}";
  const std::vector<IdScore> via_comments = hits(store, inner);
  ASSERT_EQ(via_comments.size(), 2u);
  // A second-level path at top level joins the replies straight to roots.
  const std::string direct =
      std::string(R"({"nested": {"path": "comments.replies", "query": )") + r1 + "}}";
  // Joining replies straight to roots must give the same roots and scores as joining them through
  // their comments first.
  EXPECT_EQ(hits(store, direct), via_comments);
  // r2 only under p.
  EXPECT_EQ(hits(store, R"({"nested": {"path": "comments", "query": {"nested": {
                "path": "comments.replies", "query": {"match_all": {}}}}}})")
                .size(),
            2u);
  // The r2 reply exists only under p's third comment, so p is the first and only root.
  EXPECT_EQ(hits(store, R"({"nested": {"path": "comments.replies",
                              "query": {"term": {"comments.replies.text": "r2"}}}})")
                .front()
                .id,
            "p");
}

TEST(NestedSearch, CombinesWithOtherClauses) {
  const auto store = make_store();
  // A root matches through its title or its comments.
  const auto found = hits(store, R"({"bool": {"should": [
      {"match": {"title": "fox"}},
      {"nested": {"path": "comments", "query": {"match": {"comments.said": "fox"}}}}]}})");
  // Result order here depends on how the two clause scores combine, so the ids are sorted before
  // comparing.
  std::vector<std::string> ids;
  for (const IdScore& h : found) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  // p matches through its comments' "fox", r and t through their titles, and t comes from segment
  // 2, which has no nested documents.
  EXPECT_EQ(ids, (std::vector<std::string>{"p", "r", "t"}));
  // must_not of a nested clause.
  const auto without = hits(store, R"({"bool": {"must_not": [{"nested": {"path": "comments",
      "query": {"term": {"comments.who": "ann"}}}}]}})");
  // Excluding roots with a comment by ann removes p and q; s is already deleted, and r and t have
  // no comments, so they stay.
  ids.clear();
  for (const IdScore& h : without) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r", "t"}));
}

TEST(NestedSearch, BindingErrors) {
  const auto store = make_store();
  struct Case {
    const char* query;
    const char* message;
  };
  // Each case pairs a query with the exact message the binding error must carry, as the checks
  // below compare the whole text.
  const Case cases[] = {
      {R"({"nested": {"path": "comments", "query": {"match_all": {}}, "score_mode": "avg"}})",
       "nested: unknown field `score_mode`, expected one of path, query, inner_hits"},
      {R"({"nested": {"path": "title", "query": {"match_all": {}}}})",
       "nested: \"title\" is not a nested field"},
      {R"({"nested": {"path": "nope", "query": {"match_all": {}}}})",
       "nested: \"nope\" is not a nested field"},
      {R"({"nested": {"path": "comments", "query": {"nested": {"path": "notes",
          "query": {"match_all": {}}}}}})",
       "nested: \"notes\" is not under the enclosing nested path \"comments\""},
      // The inner clause's error passes unchanged.
      {R"({"nested": {"path": "comments", "query": {"script_score": {
          "script": {"source": "nope"}}}}})",
       "script_score: unknown identifier 'nope' (parameters are named without a prefix) at "
       "offset 0"},
      {R"({"nested": {"path": "comments", "inner_hits": {}, "query": {"nested": {
          "path": "comments.replies", "inner_hits": {}, "query": {"match_all": {}}}}}})",
       "inner_hits on nested \"comments.replies\": inner_hits inside a nested query that has "
       "inner_hits is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(testing::error_of(store, c.query), c.message);
  }
}

// One inner hit: offset is the child's position inside its root's array as _nested.offset reports
// it, score is the child's own score, and source is its serialised _source.
struct InnerHit {
  int64_t offset = 0;
  double score = 0.0;
  std::string source;
};

// The helper returns an empty list when the hit has no inner hits or none under this name; when
// total is given, it receives the named group's total value, which counts every match, not just
// the page shown.
std::vector<InnerHit> inner_hits(exec::results::SearchResults& r, size_t hit,
                                 std::string_view name, uint64_t* total = nullptr) {
  const std::optional<json::Object> all = r.hit(hit).inner_hits().value();
  if (!all || !all->contains(name)) return {};
  const json::Object& h = all->at(name).at("hits").as_object();
  if (total != nullptr) *total = h.at("total").at("value").to_number<uint64_t>();
  std::vector<InnerHit> out;
  for (const json::Value& v : h.at("hits").as_array()) {
    out.push_back({v.at("_nested").at("offset").to_number<int64_t>(), v.at("_score").as_double(),
                   json::to_string(v.at("_source"))});
  }
  return out;
}

// Only p has comments whose said text contains fox, namely ann's (offset 0) and bob's (offset 1);
// cat's "dull" does not match.
TEST(NestedSearch, InnerHitsShowTheMatchingChildrenBestFirst) {
  const auto store = make_store();
  auto r = testing::run(store, R"({"query": {"nested": {"path": "comments",
      "query": {"match": {"comments.said": "fox"}}, "inner_hits": {}}}})")
               .value();
  ASSERT_EQ(r.hits().size(), 1u);
  EXPECT_EQ(r.hit(0).id().value(), "p");
  const std::vector<InnerHit> children = inner_hits(r, 0, "comments");
  ASSERT_EQ(children.size(), 2u);
  // "fox" alone outscores "good fox here", and the root scores its best.
  EXPECT_EQ(children[0].offset, 1);
  EXPECT_EQ(children[1].offset, 0);
  EXPECT_GT(children[0].score, children[1].score);
  // The root's score must equal its top inner hit's score, since a root takes the score of its
  // best child.
  EXPECT_FLOAT_EQ(static_cast<float>(children[0].score), r.hits()[0].score);
  EXPECT_EQ(children[0].source, R"({"who":"bob","said":"fox","stars":2.0})");

  // Scored children through function_score, by name, paged.
  auto stars = testing::run(store, R"({"query": {"nested": {"path": "comments",
      "query": {"function_score": {"field_value_factor": {"field": "comments.stars"},
                                   "boost_mode": "replace"}},
      "inner_hits": {"name": "best", "size": 2, "from": 1}}}})")
                   .value();
  // With star scores, q (3.0) ranks ahead of p (2.0), so p is hit 1.
  ASSERT_EQ(stars.hits().size(), 2u);
  EXPECT_EQ(stars.hit(1).id().value(), "p");
  uint64_t total = 0;
  const std::vector<InnerHit> paged = inner_hits(stars, 1, "best", &total);
  // All three of p's comments match match_all-like function_score, so total is 3 even though
  // from=1 and size=2 page the list.
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(paged.size(), 2u);  // 2.0 skipped, then 1.0 and 0.5
  EXPECT_EQ(paged[0].offset, 2);
  EXPECT_EQ(paged[0].score, 1.0);
  EXPECT_EQ(paged[1].offset, 0);
  EXPECT_EQ(paged[1].score, 0.5);
}

// 18446744073709551615 is the largest uint64_t; searches using it as size or from must still
// succeed, without trying to set aside room for that many hits.
TEST(NestedSearch, InnerHitsPagesAtTheLargestValuesReserveNothing) {
  const auto store = make_store();
  const char* everything = R"({"query": {"nested": {"path": "comments", "query":
      {"match_all": {}}, "inner_hits": {"size": 18446744073709551615}}}})";
  auto all = testing::run(store, everything).value();
  ASSERT_EQ(all.hits().size(), 2u);
  size_t shown = 0;
  for (size_t i = 0; i < 2; ++i) shown += inner_hits(all, i, "comments").size();
  // p's three comments plus q's one come to four children, all shown, because the size exceeds
  // every count.
  EXPECT_EQ(shown, 4u);
  auto none = testing::run(store, R"({"query": {"nested": {"path": "comments", "query":
      {"match_all": {}}, "inner_hits": {"from": 18446744073709551615,
                                        "size": 18446744073709551615}}}})")
                  .value();
  uint64_t total = 0;
  // With from at the maximum, the page starts past every child, so nothing is listed, yet total
  // still reports the matching children.
  EXPECT_TRUE(inner_hits(none, 0, "comments", &total).empty());
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace kest::query
