// nested and reverse_nested over real nested blocks (two nested levels,
// deletions, a segment without nested documents), the refusals, and tables
// that break the block layout.

#include "agg/bucket/nested.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agg/bucket/agg_request.h"
#include "exec/store_fixture.h"

namespace kest::agg::bucket {
namespace {

// Two nested levels: comments under each root, and replies under each comment.
constexpr const char* kMapping = R"({"properties": {
    "title": {"type": "text"}, "likes": {"type": "long"},
    "comments": {"type": "nested", "properties": {
        "author": {"type": "keyword"}, "stars": {"type": "long"},
        "replies": {"type": "nested", "properties": {"who": {"type": "keyword"}}}}}}})";

// p4 is deleted with its block; segment 2 has no nested document at all.
std::shared_ptr<const search::SegmentStore> store() {
  // Live comments are three in p1, one in p2 and one in p6; live replies are three in p1 and one
  // in p6.
  return exec::testing::StoreBuilder(kMapping)
      .segment(1,
               {R"({"_id": "p1", "likes": 5, "comments": [
                     {"author": "ann", "stars": 4, "replies": [{"who": "x"}, {"who": "y"}]},
                     {"author": "bob", "stars": 1},
                     {"author": "ann", "stars": 5, "replies": [{"who": "x"}]}]})",
                R"({"_id": "p2", "likes": 40, "comments": [{"author": "cid", "stars": 2}]})",
                R"({"_id": "p3", "likes": 12})",
                R"({"_id": "p4", "likes": 7, "comments": [{"author": "ann", "stars": 3}]})"},
               {3})
      .segment(2, {R"({"_id": "p5", "likes": 1})"})
      .segment(3, {R"({"_id": "p6", "likes": 100, "comments": [
                     {"author": "ann", "stars": 2, "replies": [{"who": "z"}]}]})"})
      .build();
}

using testing::aggs;

TEST(NestedAggregation, RequestsEndToEnd) {
  struct Case {
    const char* request;
    const char* want;
  };
  // Worked counts: the comments' stars sum to 4 + 1 + 5 + 2 + 2 = 14. ann's live comments are two
  // in p1 and one in p6, whose roots' likes give 5 + 100 = 105. Likes of at least 10 keep p2, p3
  // and p6, of which p2 and p6 have one comment each. The refusals cover a reverse_nested at root
  // level, including one under another reverse_nested, a path option, a non-nested path, a path
  // equal to the enclosing one, and a missing path.
  const Case cases[] = {
      // Only the comments, not their replies, though the walk passes them.
      {R"({"size": 0, "aggs": {"c": {"nested": {"path": "comments"},
           "aggs": {"s": {"sum": {"field": "comments.stars"}}}}}})",
       R"({"c":{"buckets":[{"key":"nested","doc_count":5,"s":{"value":14.0}}]}})"},
      // Replies from the roots directly, and per comment under comments.
      {R"({"size": 0, "aggs": {"r": {"nested": {"path": "comments.replies"}},
           "c": {"nested": {"path": "comments"}, "aggs": {"r": {"nested": {"path": "comments.replies"}}}}}})",
       R"({"r":{"buckets":[{"key":"nested","doc_count":4}]},)"
       R"("c":{"buckets":[{"key":"nested","doc_count":5,"r":{"buckets":[{"key":"nested","doc_count":4}]}}]}})"},
      // A filter inside binds at the comments' level; reverse_nested counts
      // each root once however many of its comments match.
      {R"({"size": 1, "aggs": {"c": {"nested": {"path": "comments"}, "aggs": {
           "ann": {"filter": {"term": {"comments.author": "ann"}}, "aggs": {
             "back": {"reverse_nested": {}, "aggs": {"l": {"sum": {"field": "likes"}}}}}}}}}})",
       R"({"c":{"buckets":[{"key":"nested","doc_count":5,"ann":{"buckets":[{"key":"filter",)"
       R"("doc_count":3,"back":{"buckets":[{"key":"reverse_nested","doc_count":2,)"
       R"("l":{"value":105.0}}]}}]}}]}})"},
      // Under a filtering query only the matching roots' comments count;
      // back at the root level a nested aggregation walks again.
      {R"({"size": 0, "query": {"range": {"likes": {"gte": 10}}}, "aggs": {
           "c": {"nested": {"path": "comments"}, "aggs": {"back": {"reverse_nested": {},
             "aggs": {"again": {"nested": {"path": "comments"}}}}}}}})",
       R"({"c":{"buckets":[{"key":"nested","doc_count":2,"back":{"buckets":[{"key":)"
       R"("reverse_nested","doc_count":2,"again":{"buckets":[{"key":"nested","doc_count":2}]}}]}}]}})"},
      // Refusals.
      {R"({"aggs": {"r": {"reverse_nested": {}}}})",
       "error: reverse_nested: not inside a nested aggregation"},
      {R"({"aggs": {"c": {"nested": {"path": "comments"}, "aggs": {
           "r": {"reverse_nested": {}, "aggs": {"rr": {"reverse_nested": {}}}}}}}})",
       "error: reverse_nested: not inside a nested aggregation"},
      {R"({"aggs": {"c": {"nested": {"path": "comments"}, "aggs": {"r": {"reverse_nested": {"path": "x"}}}}}})",
       "error: r.reverse_nested: unknown field `path`, expected an empty object"},
      {R"({"aggs": {"c": {"nested": {"path": "title"}}}})",
       R"(error: nested aggregation: "title" is not a nested field)"},
      {R"({"aggs": {"c": {"nested": {"path": "comments"}, "aggs": {"d": {"nested": {"path": "comments"}}}}}})",
       R"(error: nested aggregation: "comments" is not under the enclosing nested path "comments")"},
      {R"({"aggs": {"c": {"nested": {}}}})", "error: c.nested requires 'path'"},
  };
  const auto s = store();
  // aggs gives the aggregations as JSON, or "error: " followed by the message, so successes and
  // refusals compare alike.
  for (const Case& c : cases) EXPECT_EQ(aggs(s, c.request), c.want) << c.request;
}

TEST(NestedAggregation, IndexWithoutMapping) {
  // An empty mapping string builds an index with no mapping, against which no nested path can be
  // resolved.
  const auto bare = exec::testing::StoreBuilder("").segment(1, {R"({"_id": "a"})"}).build();
  EXPECT_EQ(aggs(bare, R"({"aggs": {"c": {"nested": {"path": "comments"}}}})"),
            "error: nested aggregation: index has no mapping");
}

// Tables a valid segment never has: the walks report them, within bounds.
TEST(NestedAggregation, TablesBreakingTheBlockLayout) {
  // The builder serves only for its mapping; the tables here are built by hand from owner lists.
  exec::testing::StoreBuilder builder(kMapping);
  const mapping::Mapping& m = builder.mapping();
  // The two nested fields, comments and comments.replies.
  const std::vector<FieldId> ids = segment::nested_paths::nested_fields(m);
  ASSERT_EQ(ids.size(), 2u);
  // Each owner entry belongs to the document at its position; 0 marks a root.
  const auto table = [&](std::vector<uint16_t> owners) {
    auto t = segment::NestedPaths::create(ids, m.fields(), std::move(owners));
    EXPECT_TRUE(t);
    return *t;
  };
  // A valid table first: roots 0 and 3; comment 1 has reply 2.
  const auto valid = table({0, 1, 2, 0, 1});
  // Nested collection at level 1 from roots 0 and 3 counts comments 1 and 4 and skips reply 2,
  // giving 2.
  auto nested = make_nested_collector(valid, 1, ChildCollectors());
  nested->collect(0);
  nested->collect(3);
  EXPECT_EQ(json::to_string(json::Value((*nested->finish()).to_json())),
            R"({"buckets":[{"key":"nested","doc_count":2}]})");
  // reverse_nested from 1, 2 and 4 finds roots 0 and 3, and counts root 0 once for both of its
  // descendants.
  auto back = make_reverse_nested_collector(valid, ChildCollectors());
  for (DocId d : {DocId{1}, DocId{2}, DocId{4}}) back->collect(d);
  EXPECT_EQ(json::to_string(json::Value((*back->finish()).to_json())),
            R"({"buckets":[{"key":"reverse_nested","doc_count":2}]})");

  struct Case {
    std::vector<uint16_t> owners;
    bool reverse;
    std::vector<DocId> docs;
    const char* message;
  };
  // In {1, 2, 0, 1}, document 1 has only a non-root before it, so walking back finds no root. {0,
  // 1} holds two documents, so document 2 lies outside it for both walks.
  const Case cases[] = {
      {{1, 2, 0, 1}, true, {1}, "reverse_nested aggregation: document 1 has no root document in "
                                "the nested-paths table of 4 documents"},
      {{0, 1}, true, {1, 2}, "reverse_nested aggregation: document 2 has no root document in "
                             "the nested-paths table of 2 documents"},
      {{0, 1}, false, {0, 2}, "nested aggregation: document 2 lies past the nested-paths table "
                              "of 2 documents"},
  };
  // Broken tables fail at finish rather than at collect, with IndexCorrupted and a message giving
  // the document and the table's size.
  for (const Case& c : cases) {
    auto t = table(c.owners);
    auto collector = c.reverse ? make_reverse_nested_collector(t, ChildCollectors())
                               : make_nested_collector(t, 1, ChildCollectors());
    collector->collect_docs(c.docs);
    auto r = collector->finish();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kest::agg::bucket
