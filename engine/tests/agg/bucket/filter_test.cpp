// filter and filters: match sets against a brute-force model over every way
// a collector is fed, one set shared by the collectors of a segment, query
// failures reaching the search, and the request forms end to end.

#include "agg/bucket/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "agg/bucket/agg_request.h"
#include "exec/fake_query.h"
#include "exec/store_fixture.h"

namespace kest::agg::bucket {
namespace {

using exec::testing::FakeBoundQuery;
using exec::testing::FakeSpec;
using exec::testing::Posting;

// Counts supplier requests: one per match set built.
class CountingQuery final : public query::BoundQuery {
 public:
  CountingQuery(const FakeSpec& spec, std::atomic<int>& calls) : inner_(spec), calls_(calls) {}
  Result<std::unique_ptr<query::ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override {
    calls_.fetch_add(1);
    return inner_.scorer_supplier(segment);
  }

 private:
  FakeBoundQuery inner_;
  std::atomic<int>& calls_;
};

std::shared_ptr<const search::SegmentStore> numbered_store(uint64_t id, size_t docs) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < docs; ++i) bodies.push_back(R"({"n": )" + std::to_string(i) + "}");
  return exec::testing::StoreBuilder(R"({"properties": {"n": {"type": "long"}}})")
      .segment(id, bodies)
      .build();
}

uint64_t filter_count(const AggregationResult& r) {
  return std::get<BucketResult>(r.result).buckets.at(0).doc_count;
}

// Each way of feeding the collectors against the model: the documents both
// matched and offered. At the top level sparse documents are held and
// tested at finish; under a bucket parent, and past the holding limit, they
// are counted through match sets.
TEST(FilterMatchSet, EveryFeedCountsWhatTheModelCounts) {
  constexpr uint32_t kDocs = 5000;  // three windows, the last one partial
  const auto store = numbered_store(1, kDocs);
  const segment::SegmentReader& segment = *store->segments()[0].reader;
  std::mt19937 rng(7);
  for (double density : {0.0, 0.002, 0.3, 1.0}) {
    FakeSpec spec;
    std::vector<bool> matches(kDocs, false);
    std::bernoulli_distribution pick(density);
    for (uint32_t d = 0; d < kDocs; ++d) {
      if (!pick(rng)) continue;
      matches[d] = true;
      spec.lists[1].push_back({d, 1.0f});
    }
    std::vector<uint64_t> live((kDocs + 63) / 64, 0);
    std::vector<DocId> offered;
    std::vector<DocId> sparse;  // below the holding limit of 5000 / 32
    for (uint32_t d = 0; d < kDocs; ++d) {
      if (d % 97 == 5) sparse.push_back(d);
      if (rng() % 3 == 0) continue;
      live[d / 64] |= uint64_t{1} << (d % 64);
      offered.push_back(d);
    }
    const auto model = [&](auto&& offered_doc) {
      uint64_t n = 0;
      for (uint32_t d = 0; d < kDocs; ++d) n += matches[d] && offered_doc(d) ? 1u : 0u;
      return n;
    };
    const auto among = [&](const std::vector<DocId>& docs) {
      return model([&](uint32_t d) { return std::binary_search(docs.begin(), docs.end(), d); });
    };
    // filter, then filters; odd kinds under a bucket parent.
    const auto make = [&](int kind) -> std::unique_ptr<AggregatorFactory> {
      std::unique_ptr<AggregatorFactory> f;
      if (kind < 2) {
        f = std::make_unique<FilterAggFactory>(std::make_unique<FakeBoundQuery>(spec),
                                               SubFactories{}, std::make_shared<BucketBudget>());
      } else {
        std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries;
        queries.emplace_back("q", std::make_unique<FakeBoundQuery>(spec));
        f = std::make_unique<FiltersAggFactory>(std::move(queries),
                                                std::make_shared<BucketBudget>());
      }
      if (kind % 2 == 1) f->mark_sub_aggregation();
      return f;
    };
    for (int kind : {0, 1, 2, 3}) {
      const auto factory = make(kind);
      const auto fed = [&](auto&& feed) {
        auto c = factory->create_collector(segment);
        EXPECT_TRUE(c);
        feed(**c);
        auto r = (*c)->finish();
        EXPECT_TRUE(r);
        return filter_count(*r);
      };
      for (const auto& [first, end] : {std::pair<DocId, DocId>{0, kDocs}, {63, 64}, {64, 2048},
                                       {100, 4097}, {4999, 7000}, {10, 10}}) {
        EXPECT_EQ(fed([&](Aggregator& c) { c.collect_range(first, end); }),
                  model([&](uint32_t d) { return d >= first && d < end; }))
            << kind << " " << density << " [" << first << ", " << end << ")";
      }
      EXPECT_EQ(fed([&](Aggregator& c) { c.collect_live(live); }), among(offered))
          << kind << " " << density;
      // In runs as the search hands them over, the first one by one.
      EXPECT_EQ(fed([&](Aggregator& c) {
                  for (size_t k = 0; k < offered.size(); k += 512) {
                    const size_t n = std::min<size_t>(512, offered.size() - k);
                    if (k == 0) {
                      for (size_t i = 0; i < n; ++i) c.collect(offered[i]);
                    } else {
                      c.collect_docs(std::span<const DocId>(offered).subspan(k, n));
                    }
                  }
                }),
                among(offered))
          << kind << " " << density;
      EXPECT_EQ(fed([&](Aggregator& c) { c.collect_docs(sparse); }), among(sparse))
          << kind << " " << density;
    }
  }
}

TEST(FilterMatchSet, CollectorsOfOneSegmentShareOneSet) {
  const auto store = numbered_store(1, 100);
  const segment::SegmentReader& segment = *store->segments()[0].reader;
  FakeSpec spec;
  spec.lists[1] = {{3, 1.0f}, {50, 1.0f}};
  std::atomic<int> calls{0};
  FilterAggFactory factory(std::make_unique<CountingQuery>(spec, calls), {},
                           std::make_shared<BucketBudget>());
  factory.mark_sub_aggregation();
  {
    auto a = factory.create_collector(segment);
    auto b = factory.create_collector(segment);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(calls.load(), 1);
    (*b)->collect_range(0, 10);
    EXPECT_EQ(filter_count(*(*b)->finish()), 1u);
  }
  // Released with its last collector: the next one builds it again.
  ASSERT_TRUE(factory.create_collector(segment));
  EXPECT_EQ(calls.load(), 2);
}

TEST(FilterMatchSet, QueryFailuresFailTheCollector) {
  const auto store = numbered_store(4, 10);
  const segment::SegmentReader& segment = *store->segments()[0].reader;
  FakeSpec good;
  good.lists[4] = {{1, 1.0f}};
  for (bool supplier : {true, false}) {
    FakeSpec bad;
    bad.lists[4] = {{1, 1.0f}};
    (supplier ? bad.failing_suppliers : bad.failing_scorers).push_back(4);
    std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries;
    queries.emplace_back("ok", std::make_unique<FakeBoundQuery>(good));
    queries.emplace_back("bad", std::make_unique<FakeBoundQuery>(bad));
    // At the top level the queries wait for documents and fail at finish;
    // under a bucket parent, at once.
    FilterAggFactory filter(std::make_unique<FakeBoundQuery>(bad), {},
                            std::make_shared<BucketBudget>());
    FiltersAggFactory filters(std::move(queries), std::make_shared<BucketBudget>());
    for (const AggregatorFactory* f : {static_cast<const AggregatorFactory*>(&filter),
                                       static_cast<const AggregatorFactory*>(&filters)}) {
      // At the top level the query waits for documents and fails at finish,
      // whichever way they come.
      auto one = f->create_collector(segment);
      ASSERT_TRUE(one);
      (*one)->collect(1);
      auto r = (*one)->finish();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::IndexCorrupted);
      EXPECT_EQ(r.error().message(), "fake failure in segment 4");
      auto range = f->create_collector(segment);
      (*range)->collect_range(0, 10);
      EXPECT_EQ((*range)->finish().error().message(), "fake failure in segment 4");
    }
    // Under a bucket parent it runs at once.
    filter.mark_sub_aggregation();
    filters.mark_sub_aggregation();
    for (const AggregatorFactory* f : {static_cast<const AggregatorFactory*>(&filter),
                                       static_cast<const AggregatorFactory*>(&filters)}) {
      auto sub = f->create_collector(segment);
      ASSERT_FALSE(sub);
      EXPECT_EQ(sub.error().message(), "fake failure in segment 4");
    }
  }
}

TEST(FiltersMatchSets, RefusedAboveTheMemoryLimit) {
  const auto store = numbered_store(1, 130);  // three words per set
  const segment::SegmentReader& segment = *store->segments()[0].reader;
  FakeSpec spec;
  const auto factory = [&](size_t filters) {
    std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries;
    for (size_t i = 0; i < filters; ++i) {
      queries.emplace_back(std::to_string(i), std::make_unique<FakeBoundQuery>(spec));
    }
    return FiltersAggFactory(std::move(queries), std::make_shared<BucketBudget>(), 48);
  };
  EXPECT_TRUE(factory(2).create_collector(segment));
  auto over = factory(3).create_collector(segment);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_EQ(over.error().message(),
            "filters: 3 named filters need 72 bytes of match sets over a segment of 130 "
            "documents, more than the limit of 48; use fewer filters");
}

TEST(FiltersMerge, SumsByPositionAndChargesTheBudget) {
  FakeSpec spec;
  std::vector<std::pair<std::string, std::unique_ptr<query::BoundQuery>>> queries;
  for (const char* name : {"z", "a", "m"}) {
    queries.emplace_back(name, std::make_unique<FakeBoundQuery>(spec));
  }
  auto budget = std::make_shared<BucketBudget>(4);
  FiltersAggFactory factory(std::move(queries), budget);
  const auto part = [](std::vector<uint64_t> counts) {
    BucketResult r;
    for (uint64_t c : counts) r.buckets.push_back(Bucket{std::string("ignored"), c, {}});
    return AggregationResult{std::move(r)};
  };
  std::vector<AggregationResult> parts;
  parts.push_back(part({1, 2, 3}));
  parts.push_back(AggregationResult::metric(MetricResult{}));  // another shape: dropped
  parts.push_back(part({10, 20, 30, 40}));                      // surplus bucket ignored
  auto merged = factory.merge_results(std::move(parts));
  ASSERT_TRUE(merged);
  EXPECT_EQ(json::to_string(json::Value(merged->to_json())),
            R"({"buckets":[{"key":"z","doc_count":11},{"key":"a","doc_count":22},)"
            R"({"key":"m","doc_count":33}]})");
  EXPECT_EQ(budget->used(), 3u);
  auto over = factory.merge_results({});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("filters would bring the request to 6 buckets"),
            std::string::npos)
      << over.error().message();
}

// The request forms end to end.
constexpr const char* kMapping = R"({"properties": {
    "tag": {"type": "keyword"}, "n": {"type": "long"}, "title": {"type": "text"}}})";

// Segment 1: a(p, 1, red) b(q, 2, blue) c(p, 3, red) d(p, 100, deleted);
// segment 2: e(q, 5, red) f(none, 6, green).
std::shared_ptr<const search::SegmentStore> store() {
  return exec::testing::StoreBuilder(kMapping)
      .segment(1,
               {R"({"_id": "a", "n": 1, "tag": "p", "title": "red"})",
                R"({"_id": "b", "n": 2, "tag": "q", "title": "blue"})",
                R"({"_id": "c", "n": 3, "tag": "p", "title": "red"})",
                R"({"_id": "d", "n": 100, "tag": "p", "title": "red"})"},
               {3})
      .segment(2, {R"({"_id": "e", "n": 5, "tag": "q", "title": "red"})",
                   R"({"_id": "f", "n": 6, "title": "green"})"})
      .build();
}

using testing::aggs;

TEST(FilterAggregation, RequestsEndToEnd) {
  struct Case {
    const char* request;
    const char* want;
  };
  const Case cases[] = {
      // Whole segments, live sets, per match: the deleted d is never counted.
      {R"({"size": 0, "aggs": {"f": {"filter": {"term": {"tag": "p"}},
           "aggs": {"s": {"sum": {"field": "n"}}}}}})",
       R"({"f":{"buckets":[{"key":"filter","doc_count":2,"s":{"value":4.0}}]}})"},
      {R"({"size": 3, "aggs": {"f": {"filter": {"query": {"term": {"tag": "p"}}},
           "aggs": {"s": {"sum": {"field": "n"}}}}}})",
       R"({"f":{"buckets":[{"key":"filter","doc_count":2,"s":{"value":4.0}}]}})"},
      // A match of the filter outside the search's matches does not count.
      {R"({"size": 0, "query": {"match": {"title": "red"}},
           "aggs": {"f": {"filter": {"range": {"n": {"gte": 2}}},
                          "aggs": {"g": {"filter": {"term": {"tag": "q"}}}}}}})",
       R"({"f":{"buckets":[{"key":"filter","doc_count":2,)"
       R"("g":{"buckets":[{"key":"filter","doc_count":1}]}}]}})"},
      // Nothing matches: the sub-aggregations are still there.
      {R"({"size": 0, "aggs": {"f": {"filter": {"term": {"tag": "nope"}},
           "aggs": {"m": {"max": {"field": "n"}}}}}})",
       R"({"f":{"buckets":[{"key":"filter","doc_count":0,"m":{"value":null}}]}})"},
      // filters keep the request's order, zero counts included; a value may
      // wrap its query as {"query": ...}.
      {R"({"size": 0, "query": {"match": {"title": "red"}}, "aggs": {"fs": {"filters":
           {"filters": {"z": {"term": {"tag": "q"}}, "none": {"term": {"tag": "x"}},
                        "a": {"query": {"term": {"tag": "p"}}}}}}}})",
       R"({"fs":{"buckets":[{"key":"z","doc_count":1},{"key":"none","doc_count":0},)"
       R"({"key":"a","doc_count":2}]}})"},
      {R"({"size": 0, "aggs": {"fs": {"filters": {"filters": {}}}}})", R"({"fs":{"buckets":[]}})"},
      // Refusals: a query that cannot bind, unknown members, sub-aggregations.
      {R"({"aggs": {"f": {"filter": {"nested": {"path": "tag", "query": {"match_all": {}}}}}}})",
       R"(error: nested: "tag" is not a nested field)"},
      {R"({"aggs": {"f": {"filters": {"filters": {"a": {"nested": {"path": "n",
           "query": {"match_all": {}}}}}}}}})",
       R"(error: nested: "n" is not a nested field)"},
      {R"({"aggs": {"f": {"filters": {"filters": {}, "other_bucket": true}}}})",
       "error: f.filters: unknown field `other_bucket`, expected one of `filters`"},
      // A member beside a wrapped query would be dropped.
      {R"({"aggs": {"f": {"filter": {"query": {"term": {"tag": "p"}}, "note": 1}}}})",
       "error: f.filter: unknown field `note`, expected one of `query`"},
      {R"({"aggs": {"fs": {"filters": {"filters": {"a": {"query": {"match_all": {}},
           "note": true}}}}}})",
       "error: fs.filters[a]: unknown field `note`, expected one of `query`"},
      {R"({"aggs": {"f": {"filters": {"filters": {"a": {"match_all": {}}}},
           "aggs": {"s": {"sum": {"field": "n"}}}}}})",
       "error: sub-aggregations under a `filters` aggregation are not yet supported"},
  };
  const auto s = store();
  for (const Case& c : cases) EXPECT_EQ(aggs(s, c.request), c.want) << c.request;
}

TEST(FilterAggregation, EmptyIndex) {
  const auto empty = exec::testing::StoreBuilder(kMapping).build();
  EXPECT_EQ(aggs(empty, R"({"aggs": {"f": {"filter": {"match_all": {}},
                "aggs": {"s": {"sum": {"field": "n"}}}},
                "fs": {"filters": {"filters": {"b": {"match_all": {}}, "a": {"match_all": {}}}}}}})"),
            R"({"f":{"buckets":[{"key":"filter","doc_count":0}]},)"
            R"("fs":{"buckets":[{"key":"b","doc_count":0},{"key":"a","doc_count":0}]}})");
}

}  // namespace
}  // namespace kest::agg::bucket
