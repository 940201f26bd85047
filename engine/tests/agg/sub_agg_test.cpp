// Sub-aggregation batching: ordinals by first flush, the flush threshold,
// per-bucket collectors and the merge by name.

#include "agg/sub_agg.h"

#include <gtest/gtest.h>

#include "agg/cardinality.h"
#include "agg/geo_metric.h"
#include "agg/metric.h"
#include "agg/percentiles.h"
#include "exec/store_fixture.h"

namespace kest::agg {
namespace {

// One batch as a sub-collector received it: the bucket ordinal and its documents in the order they
// were handed over. The defaulted equality lets whole vectors of calls be compared in EXPECT_EQ.
struct Call {
  uint32_t ordinal;
  std::vector<DocId> docs;
  bool operator==(const Call&) const = default;
};

// A sub-collector that records its batches.
class Recorder final : public SubAggregator {
 public:
  // Holds a reference to the factory's vector, so the factory must outlive the recorder. Every
  // recorder from one factory appends to the same list.
  explicit Recorder(std::vector<Call>& calls) : calls_(calls) {}
  void collect_batch(const segment::SegmentReader&, uint32_t ordinal,
                     std::span<const DocId> docs) override {
    // The span only views the batch's buffer during the call, so its documents are copied into the
    // Call.
    calls_.push_back({ordinal, {docs.begin(), docs.end()}});
  }
  Result<AggregationResult> finish_bucket(const segment::SegmentReader&, uint32_t) override {
    // Returns an empty metric, since the recording tests read only the recorded calls.
    return AggregationResult::metric({});
  }

 private:
  std::vector<Call>& calls_;
};

// A sub-collector taking documents in recording order with their ordinals.
class OrderedRecorder final : public SubAggregator {
 public:
  explicit OrderedRecorder(std::vector<std::pair<DocId, uint32_t>>& seen) : seen_(seen) {}
  void collect_batch(const segment::SegmentReader&, uint32_t, std::span<const DocId>) override {
    // With takes_ordered true, the batch must route every document through collect_ordered, so
    // reaching this fails the test.
    ADD_FAILURE() << "an ordered sub-collector got a run per bucket";
  }
  // Tells SubAggBatch to pass the whole buffer in recording order instead of one run per bucket.
  bool takes_ordered() const noexcept override { return true; }
  void collect_ordered(const segment::SegmentReader&, std::span<const DocId> docs,
                       std::span<const uint32_t> ordinals) override {
    // docs and ordinals are parallel: ordinals[i] is the ordinal of the bucket docs[i] was
    // recorded in. On a mismatch, ASSERT_EQ returns from this void method before the loop indexes
    // past the shorter span.
    ASSERT_EQ(docs.size(), ordinals.size());
    for (size_t i = 0; i < docs.size(); ++i) seen_.emplace_back(docs[i], ordinals[i]);
  }
  Result<AggregationResult> finish_bucket(const segment::SegmentReader&, uint32_t) override {
    return AggregationResult::metric({});
  }

 private:
  std::vector<std::pair<DocId, uint32_t>>& seen_;
};

// Makes Recorders into calls, or OrderedRecorders into seen.
class RecordingFactory final : public AggregatorFactory {
 public:
  // ordered picks which kind of sub-collector create_sub_collector hands out.
  explicit RecordingFactory(bool ordered = false) : ordered_(ordered) {}
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader&) const override {
    // Only the sub-collector path is exercised with this factory, so a top-level collector request
    // is answered with an error.
    return KestError::corrupted("not used");
  }
  Result<AggregationResult> merge_results(std::vector<AggregationResult>) const override {
    // Always fails, so merge_sub_aggs_by_name can be shown to pass a merge error out.
    return KestError::corrupted("merge fails");
  }
  std::unique_ptr<SubAggregator> create_sub_collector(
      std::shared_ptr<const AggregatorFactory>, const segment::SegmentReader&) const override {
    // The const method hands out its own mutable vectors, so the test reads what every collector
    // recorded through the factory.
    if (ordered_) return std::make_unique<OrderedRecorder>(seen);
    return std::make_unique<Recorder>(calls);
  }
  // Shared by every sub-collector this factory makes. Tests clear it between phases.
  mutable std::vector<Call> calls;
  mutable std::vector<std::pair<DocId, uint32_t>> seen;

 private:
  bool ordered_;
};

// One segment with documents 0 to 3. n is 1, 2 and 3 in the first three documents and absent from
// document 3.
std::shared_ptr<const search::SegmentStore> store() {
  return exec::testing::StoreBuilder(R"({"properties": {"n": {"type": "long"}}})")
      .segment(1, {R"({"n": 1})", R"({"n": 2})", R"({"n": 3})", R"({})"})
      .build();
}

TEST(SubAggBatch, OrdinalsFollowFirstFlushAndTheThresholdFlushes) {
  const auto s = store();
  const segment::SegmentReader& segment = *s->segments()[0].reader;
  auto factory = std::make_shared<RecordingFactory>();
  // Ten buckets and one recording sub-aggregation named "r".
  SubAggBatch batch({{"r", factory}}, segment, 10);
  // Buckets get ordinals in the order they are first recorded: 5 gets 0, 2 gets 1 and 9 gets 2.
  // The flush then hands each ordinal its documents in one call, with ordinals ascending and
  // documents in recording order.
  batch.record(5, 0);
  batch.record(2, 1);
  batch.record(5, 2);
  batch.record(9, 3);
  batch.flush();
  EXPECT_EQ(factory->calls, (std::vector<Call>{{0, {0, 2}}, {1, {1}}, {2, {3}}}));
  // Bucket 7 was never recorded, so it has no ordinal.
  EXPECT_EQ(batch.ordinal(7), kNoSubOrdinal);
  factory->calls.clear();
  // A bucket keeps its ordinal across flushes, so bucket 2 is still ordinal 1.
  batch.record(2, 3);
  batch.flush();
  batch.flush();  // nothing buffered: no call
  EXPECT_EQ(factory->calls, (std::vector<Call>{{1, {3}}}));
  factory->calls.clear();
  // One record short of kSubAggFlushDocs leaves everything buffered. The next record reaches the
  // threshold and flushes on its own, with no flush() call.
  for (uint64_t i = 0; i < kSubAggFlushDocs - 1; ++i) batch.record(0, 0);
  EXPECT_TRUE(factory->calls.empty());
  batch.record(0, 0);
  ASSERT_EQ(factory->calls.size(), 1u);
  EXPECT_EQ(factory->calls[0].docs.size(), kSubAggFlushDocs);
  // Bucket 0 is first recorded after buckets 5, 2 and 9, so it takes the next ordinal, 3. The same
  // document id was recorded every time, and each copy is kept.
  EXPECT_EQ(factory->calls[0].ordinal, 3u);
}

// Beside a collector taking runs per bucket, an ordered one sees the buffer
// as recorded, each document with its bucket's ordinal.
TEST(SubAggBatch, OrderedCollectorsSeeTheBufferAsRecorded) {
  const auto s = store();
  const segment::SegmentReader& segment = *s->segments()[0].reader;
  auto ordered = std::make_shared<RecordingFactory>(true);
  auto grouped = std::make_shared<RecordingFactory>();
  // Three buckets, with an ordered sub-aggregation "o" beside a grouped one "g". Both are fed by
  // the same batch.
  SubAggBatch batch({{"o", ordered}, {"g", grouped}}, segment, 3);
  // Ordinals by first record are: bucket 2 → 0, bucket 0 → 1 and bucket 1 → 2. Document 1 goes
  // into two buckets.
  batch.record(2, 0);
  batch.record(0, 1);
  batch.record(2, 1);
  batch.record(1, 3);
  batch.flush();
  // The ordered collector gets (document, ordinal) pairs in recording order, while the grouped one
  // gets runs per ordinal. Document 1 appears in the runs for both ordinal 0 and ordinal 1.
  EXPECT_EQ(ordered->seen, (std::vector<std::pair<DocId, uint32_t>>{{0, 0}, {1, 1}, {1, 0}, {3, 2}}));
  EXPECT_EQ(grouped->calls, (std::vector<Call>{{0, {0, 1}}, {1, {1}}, {2, {3}}}));
}

TEST(SubAggBatch, PerBucketCollectorsAndMergeByName) {
  const auto s = store();
  const segment::SegmentReader& segment = *s->segments()[0].reader;
  auto sum = std::make_shared<MetricAggFactory>("n", MetricKind::Sum);
  auto avg = std::make_shared<MetricAggFactory>("n", MetricKind::Avg);
  const SubFactories subs{{"sum", sum}, {"avg", avg}};
  // Two buckets, and add_bucket appends a third whose returned index is 2.
  SubAggBatch batch(subs, segment, 2);
  const size_t third = batch.add_bucket();
  // Bucket 1 gets documents 0 and 2 (n = 1 and 3), and bucket 0 gets document 3, which has no n.
  // The added bucket gets nothing, yet all three still finish.
  batch.record(1, 0);
  batch.record(1, 2);
  batch.record(0, 3);
  std::map<std::string, std::vector<AggregationResult>> gathered;
  for (size_t b : {size_t{0}, size_t{1}, third}) {
    auto results = batch.finish_bucket(b);
    ASSERT_TRUE(results) << results.error().message();
    // Collects each bucket's partial results under their sub-aggregation names, so each name gets
    // one result per bucket.
    for (auto& [name, r] : *results) gathered[name].push_back(std::move(r));
  }
  // A name not among subs is ignored by the merge, so only two results come back.
  gathered["undeclared"].push_back(AggregationResult::metric({}));
  auto merged = merge_sub_aggs_by_name(subs, std::move(gathered));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  // The merged list follows the order of subs, not the map's key order, which would put "avg"
  // first. Summing over the buckets gives 1 + 3 = 4, and the average of the values 1 and 3 is 2.
  EXPECT_EQ((*merged)[0].first, "sum");
  EXPECT_EQ(json::to_string(json::Value((*merged)[0].second.to_json())), R"({"value":4.0})");
  EXPECT_EQ(json::to_string(json::Value((*merged)[1].second.to_json())), R"({"value":2.0})");
  // A name with no gathered list is left out; a failing merge ends it.
  auto failing = std::make_shared<RecordingFactory>();
  std::map<std::string, std::vector<AggregationResult>> one;
  one["bad"].push_back(AggregationResult::metric({}));
  // With no gathered lists, "sum" has nothing to merge, so the result is an empty list rather than
  // an error.
  EXPECT_TRUE(merge_sub_aggs_by_name({{"sum", sum}}, {}).value().empty());
  // The failing factory's merge error is returned instead of a partial list.
  EXPECT_FALSE(merge_sub_aggs_by_name({{"bad", failing}}, std::move(one)));
}

// Cardinality's own sub-collector (one dictionary per segment, sparse sketches
// per bucket) and the general one (percentiles, the geo metrics) agree with top-level
// collectors over the same documents.
TEST(SubAggBatch, SubCollectorsMatchTopLevel) {
  std::vector<std::string> docs;
  // Builds 3000 documents. n takes 1500 distinct values (i % 1500), k holds one of 700 values
  // beside the constant "w", and at holds zero, one or two points.
  for (int i = 0; i < 3000; ++i) {
    // Every fifth document has no point, every seventh two.
    std::string at;
    if (i % 5 != 0) {
      // Latitudes run from -85 to 84 and longitudes from -179 to 179.
      at = R"(, "at": [{"lat": )" + std::to_string(i % 170 - 85) + R"(, "lon": )" +
           std::to_string(i % 359 - 179) + "}";
      if (i % 7 == 0) at += R"(, {"lat": 1, "lon": )" + std::to_string(i % 11) + "}";
      at += "]";
    }
    docs.push_back(R"({"n": )" + std::to_string(i % 1500) + R"(, "k": ["v)" +
                   std::to_string(i % 700) + R"(", "w"])" + at + "}");
  }
  const auto s = exec::testing::StoreBuilder(
                     R"({"properties": {"n": {"type": "long"}, "k": {"type": "keyword"},
                                            "at": {"type": "geo_point"}}})")
                     .segment(1, docs)
                     .build();
  const segment::SegmentReader& segment = *s->segments()[0].reader;
  // "missing" is not in the mapping, so cm and gm cover a field with no column. Each factory also
  // builds the top-level collector used as the reference below.
  const SubFactories subs{{"cn", std::make_shared<CardinalityAggFactory>("n", 13)},
                          {"ck", std::make_shared<CardinalityAggFactory>("k", 13)},
                          {"cm", std::make_shared<CardinalityAggFactory>("missing", 13)},
                          {"p", std::make_shared<PercentilesAggFactory>(
                                    "n", std::vector<double>{50}, 100)},
                          {"gb", std::make_shared<GeoMetricAggFactory>("at", GeoMetricKind::Bounds)},
                          {"gc", std::make_shared<GeoMetricAggFactory>("at", GeoMetricKind::Centroid)},
                          {"gm", std::make_shared<GeoMetricAggFactory>("missing", GeoMetricKind::Bounds)}};
  SubAggBatch batch(subs, segment, 2);
  // Every third document goes into bucket 0 and the rest into bucket 1. No flush() is called, so
  // finish_bucket itself must take in what is still buffered.
  for (DocId d = 0; d < 3000; ++d) batch.record(d % 3 == 0 ? 0 : 1, d);
  for (size_t b = 0; b < 2; ++b) {
    auto got = batch.finish_bucket(b);
    ASSERT_TRUE(got) << got.error().message();
    // finish_bucket returns its results in the order of subs, so entry i pairs with subs[i].
    for (size_t i = 0; i < subs.size(); ++i) {
      // A fresh top-level collector for each sub-aggregation and bucket, fed that bucket's
      // documents in ascending order.
      auto collector = subs[i].second->create_collector(segment).value();
      for (DocId d = 0; d < 3000; ++d) {
        if ((d % 3 == 0 ? 0u : 1u) == b) collector->collect(d);
      }
      const AggregationResult want = collector->finish().value();
      EXPECT_EQ(json::to_string(json::Value((*got)[i].second.to_json())),
                json::to_string(json::Value(want.to_json())))
          << subs[i].first << " bucket " << b;
    }
  }
}

// The metric sub-collector (one scan for all buckets) against top-level
// collectors fed the same documents one by one, merged alike, for every kind
// and column shape and for each way its reads go: a contiguous buffer, gaps
// (a merge with the walk), few documents (single reads) and documents
// recorded in two buckets.
TEST(SubAggBatch, MetricSubCollectorMatchesTopLevel) {
  constexpr DocId kDocs = 5000;
  std::vector<std::string> docs;
  for (DocId i = 0; i < kDocs; ++i) {
    std::string doc = R"({"k": "v)" + std::to_string(i % 13) + R"(", "f": )" +
                      std::to_string(static_cast<double>(i % 97) * 0.37 - 5);
    // n is absent from every fourth document. The rest get i × 7919 mod 1000.
    if (i % 4 != 0) doc += R"(, "n": )" + std::to_string(static_cast<int64_t>(i) * 7919 % 1000);
    if (i % 3 != 0) {
      // m is absent from every third document and otherwise holds two values, i % 17 and i % 5 +
      // 100, so the column is multi-valued.
      doc += R"(, "m": [)" + std::to_string(i % 17) + ", " + std::to_string(i % 5 + 100) + "]";
    }
    docs.push_back(doc + "}");
  }
  const auto s = exec::testing::StoreBuilder(
                     R"({"properties": {"n": {"type": "long"}, "f": {"type": "double"},
                                            "m": {"type": "long"}, "k": {"type": "keyword"}}})")
                     .segment(1, docs)
                     .build();
  const segment::SegmentReader& segment = *s->segments()[0].reader;
  using Buckets = std::vector<size_t> (*)(DocId);
  // Each pattern maps a document to the buckets it is recorded in. contiguous puts every document
  // in one bucket, and gaps skips every third document. few keeps only every 37th document (136 of
  // 5000), and repeats records even documents in both buckets.
  const std::pair<const char*, Buckets> patterns[] = {
      {"contiguous", [](DocId d) { return std::vector<size_t>{d % 3 == 0 ? 0u : 1u}; }},
      {"gaps", [](DocId d) { return d % 3 == 2 ? std::vector<size_t>{} : std::vector<size_t>{d % 2}; }},
      {"few", [](DocId d) { return d % 37 == 0 ? std::vector<size_t>{d % 2} : std::vector<size_t>{}; }},
      {"repeats", [](DocId d) { return d % 2 == 0 ? std::vector<size_t>{0, 1} : std::vector<size_t>{1}; }},
  };
  const MetricKind kinds[] = {MetricKind::Avg,   MetricKind::Sum,           MetricKind::Min,
                              MetricKind::Max,   MetricKind::Stats,         MetricKind::ExtendedStats,
                              MetricKind::ValueCount};
  for (const auto& [pattern, buckets_of] : patterns) {
    // The fields cover a long with gaps, a double, a multi-valued long, a keyword and an unmapped
    // name.
    for (const char* field : {"n", "f", "m", "k", "missing"}) {
      for (MetricKind kind : kinds) {
        auto factory = std::make_shared<MetricAggFactory>(field, kind);
        // A fresh batch and two fresh top-level collectors for each combination, so no state
        // carries over.
        SubAggBatch batch({{"x", factory}}, segment, 2);
        std::vector<std::unique_ptr<Aggregator>> top;
        for (int b = 0; b < 2; ++b) top.push_back(factory->create_collector(segment).value());
        for (DocId d = 0; d < kDocs; ++d) {
          for (size_t b : buckets_of(d)) {
            batch.record(b, d);
            top[b]->collect(d);
          }
        }
        for (size_t b = 0; b < 2; ++b) {
          auto got = batch.finish_bucket(b);
          ASSERT_TRUE(got) << got.error().message();
          std::vector<AggregationResult> got_partial;
          // Both sides go through merge_results with one partial each, so final results are
          // compared, rendered the same way.
          got_partial.push_back(std::move((*got)[0].second));
          std::vector<AggregationResult> want_partial;
          want_partial.push_back(top[b]->finish().value());
          EXPECT_EQ(json::to_string(json::Value(
                        factory->merge_results(std::move(got_partial)).value().to_json())),
                    json::to_string(json::Value(
                        factory->merge_results(std::move(want_partial)).value().to_json())))
              << pattern << " " << field << " kind " << static_cast<int>(kind) << " bucket " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest::agg
