// top_hits: the first documents in index order per segment and merged in
// segment order, every way collectors are fed, per parent bucket through the
// general sub-collector, and damaged sources.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agg/bucket/top_hits.h"
#include "agg/sub_agg.h"
#include "exec/store_fixture.h"

namespace kest::exec {
namespace {

constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"}, "title": {"type": "text"}, "n": {"type": "long"}}})";

// A document with an n and a title; n is what brief reports.
std::string doc(int n, const char* title) {
  return "{\"n\": " + std::to_string(n) + ", \"title\": \"" + title + "\"}";
}

// Segment 1: n 0..4, 2 deleted, titles red except 1; segment 2: n 10..12.
std::shared_ptr<const search::SegmentStore> store() {
  return testing::StoreBuilder(kMapping)
      .segment(1, {doc(0, "red"), doc(1, "blue"), doc(2, "red"), doc(3, "red"), doc(4, "red")},
               {2})
      .segment(2, {doc(10, "red"), doc(11, "red"), doc(12, "blue")})
      .build();
}

using testing::search_request;

// Renders only the aggregation named t, or the error text prefixed with error:.
std::string hits(const std::shared_ptr<const search::SegmentStore>& s, const std::string& request) {
  Result<results::SearchResults> r = search_request(s, request);
  if (!r) return "error: " + r.error().message();
  return json::to_string(r->aggregations().at("t"));
}

// The hits' "n" values and doc ids, compactly: "n@doc".
std::string brief(const std::string& rendered) {
  const json::Value v = json::parse(rendered).value();
  std::string out;
  for (const json::Value& h : v.at("hits").at("hits").as_array()) {
    if (!out.empty()) out += " ";
    out += std::to_string(h.at("_source").at("n").as_int64()) + "@" +
           std::to_string(h.at("_doc_id").to_number<uint64_t>());
  }
  return out;
}

TEST(TopHits, FirstDocumentsInIndexOrder) {
  struct Case {
    const char* what;
    std::string request;
    const char* want;
  };
  // Segment 1 keeps n 0, 1, 3, 4 at doc ids 0, 1, 3, 4 and segment 2 n 10 to 12 at ids 0 to 2; the
  // default size returns three, a red match keeps 0, 3, 4 then segment 2's first red 10, and the
  // largest uint64 size returns all seven live documents.
  const Case cases[] = {
      {"whole segments (live set)", R"({"size": 0, "aggs": {"t": {"top_hits": {}}}})",
       "0@0 1@1 3@3"},
      {"per match, not by score", R"({"size": 1, "query": {"match": {"title": "red"}},
                                     "aggs": {"t": {"top_hits": {"size": 4}}}})",
       "0@0 3@3 4@4 10@0"},
      {"across segments", R"({"size": 0, "query": {"range": {"n": {"gte": 3}}},
                              "aggs": {"t": {"top_hits": {"size": 3}}}})",
       "3@3 4@4 10@0"},
      {"everything", R"({"aggs": {"t": {"top_hits": {"size": 100}}}})",
       "0@0 1@1 3@3 4@4 10@0 11@1 12@2"},
      {"size 0", R"({"aggs": {"t": {"top_hits": {"size": 0}}}})", ""},
      {"huge size", R"({"aggs": {"t": {"top_hits": {"size": 18446744073709551615}}}})",
       "0@0 1@1 3@3 4@4 10@0 11@1 12@2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brief(hits(store(), c.request)), c.want) << c.what;
  }
  // The rendered form, and a segment without deletions (a whole range).
  const auto one = testing::StoreBuilder(kMapping).segment(1, {doc(7, "red"), doc(8, "x")}).build();
  EXPECT_EQ(hits(one, R"({"size": 0, "aggs": {"t": {"top_hits": {"size": 1}}}})"),
            R"({"hits":{"hits":[{"_doc_id":0,"_source":{"n":7,"title":"red"}}]}})");
  // A store with no segments yields an empty hit list.
  EXPECT_EQ(hits(testing::StoreBuilder(kMapping).build(), R"({"aggs": {"t": {"top_hits": {}}}})"),
            R"({"hits":{"hits":[]}})");
}

TEST(TopHits, DamagedSourceIsReportedNotSkipped) {
  // Document 1's stored source is replaced by truncated JSON.
  const auto s = testing::StoreBuilder(kMapping)
                     .segment(1, {doc(0, "red"), doc(1, "red"), doc(2, "red")}, {},
                              {"", "{\"n\": 1, \"title\"", ""})
                     .build();
  // The default size reaches document 1, so the search fails as corrupted rather than dropping
  // that hit.
  Result<results::SearchResults> r = search_request(s, R"({"aggs": {"t": {"top_hits": {}}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
  EXPECT_NE(r.error().message().find("top_hits: stored source of document 1 does not parse"),
            std::string::npos)
      << r.error().message();
  // A damaged document that is not kept is never read.
  EXPECT_EQ(brief(hits(s, R"({"aggs": {"t": {"top_hits": {"size": 1}}}})")), "0@0");
}

TEST(TopHits, Refusals) {
  struct Case {
    const char* request;
    const char* message;
  };
  // Each refusal is checked by a fragment of its message and by the error: prefix, which rfind at
  // position 0 tests.
  const Case cases[] = {
      {R"({"aggs": {"t": {"top_hits": {"sort": ["n"]}}}})", "unknown field `sort`"},
      {R"({"aggs": {"t": {"top_hits": {"size": -1}}}})", "size"},
      {R"({"aggs": {"t": {"top_hits": {}, "aggs": {"m": {"max": {"field": "n"}}}}}})",
       "aggregation 't' of type [top_hits] cannot have sub-aggregations"},
  };
  for (const Case& c : cases) {
    const std::string got = hits(store(), c.request);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.request << " gave " << got;
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  }
}

// Under a parent bucket aggregation every bucket keeps its own first
// documents, merged per bucket in segment order; a bucket that got nothing
// still has an (empty) result.
TEST(TopHits, PerParentBucket) {
  const std::shared_ptr<const search::SegmentStore> s = store();
  auto factory = std::make_shared<const agg::bucket::TopHitsAggFactory>(s->mapping(), 2);
  // Bucket 0: even n, bucket 1: odd n, bucket 2: nothing.
  const std::vector<std::vector<DocId>> buckets[] = {{{0, 4}, {1, 3}, {}}, {{0}, {1}, {}}};
  std::vector<std::vector<agg::AggregationResult>> per_bucket(3);
  // In segment 2, doc 0 holds n 10 and doc 1 n 11, so bucket 0 gathers n 0, 4, 10 and bucket 1 n
  // 1, 3, 11 across the two segments.
  for (size_t seg = 0; seg < 2; ++seg) {
    const segment::SegmentReader& reader = *s->segments()[seg].reader;
    // One sub-collector per segment serves all three parent ordinals; it is handed the factory's
    // shared pointer.
    std::unique_ptr<agg::SubAggregator> sub = factory->create_sub_collector(factory, reader);
    for (uint32_t ord = 0; ord < 3; ++ord) {
      // Documents arrive over several batches.
      for (DocId d : buckets[seg][ord]) sub->collect_batch(reader, ord, std::vector<DocId>{d});
    }
    // Every ordinal is finished in each segment, bucket 2 included, so each merge below gets one
    // part per segment.
    for (uint32_t ord = 0; ord < 3; ++ord) {
      Result<agg::AggregationResult> r = sub->finish_bucket(reader, ord);
      ASSERT_TRUE(r) << r.error().message();
      per_bucket[ord].push_back(std::move(*r));
    }
  }
  // The merge keeps the first two per bucket in segment order, dropping 10 and 11, and bucket 2
  // merges to no hits.
  const char* want[] = {"0@0 4@4", "1@1 3@3", ""};
  for (size_t ord = 0; ord < 3; ++ord) {
    Result<agg::AggregationResult> merged = factory->merge_results(std::move(per_bucket[ord]));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(brief(json::to_string(json::Value(merged->to_json()))), want[ord]) << ord;
  }
}

}  // namespace
}  // namespace kest::exec
