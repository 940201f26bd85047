// Range collectors and merge against a brute-force model over every encoding
// and feed; the merge by position and the request budget.

#include "agg/bucket/range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agg/bucket/rule.h"
#include "agg/bucket/value_store.h"
#include "agg/sub_agg.h"
#include "core/json.h"

namespace kest::agg::bucket {
namespace {

using Counts = std::vector<uint64_t>;

// Half-open test [from, to), with a missing bound left open on that side; a range with from >= to
// takes nothing, e.g. {3, 3} would need 3 <= x and x < 3.
bool takes(const RangeDef& r, double x) {
  return (!r.from || *r.from <= x) && (!r.to || x < *r.to);
}

// Per range, the documents passing want with at least one value in it.
template <typename Want>
Counts model_of(const std::vector<std::vector<double>>& docs, const std::vector<RangeDef>& ranges,
                Want want) {
  Counts out(ranges.size(), 0);
  for (size_t d = 0; d < docs.size(); ++d) {
    if (!want(static_cast<DocId>(d))) continue;
    for (size_t i = 0; i < ranges.size(); ++i) {
      bool hit = false;
      // A document with several values inside one range counts once for it, so the hit is ORed
      // over its values before it is added.
      for (double v : docs[d]) hit = hit || takes(ranges[i], v);
      out[i] += hit ? 1u : 0u;
    }
  }
  return out;
}

// Checks the buckets come back one per range in request order, each echoing its range's bounds and
// key, and returns their counts in that order so they compare directly with model_of.
Counts counts_of(const AggregationResult& r, const std::vector<RangeDef>& ranges) {
  const BucketResult& b = std::get<BucketResult>(r.result);
  Counts out;
  EXPECT_EQ(b.buckets.size(), ranges.size());
  for (size_t i = 0; i < b.buckets.size(); ++i) {
    const RangeKey& key = std::get<RangeKey>(b.buckets[i].key);
    EXPECT_EQ(key.from, ranges[i].from);
    EXPECT_EQ(key.to, ranges[i].to);
    EXPECT_EQ(key.key, ranges[i].key);
    out.push_back(b.buckets[i].doc_count);
  }
  return out;
}

// Open, overlapping, empty and inverted ranges around the values of the
// fixture's fields.
std::vector<RangeDef> random_ranges(std::mt19937_64& rng) {
  auto bound = [&]() -> std::optional<double> {
    // A quarter of the bounds are open; the rest are halves from -60 to 59.5 (rng() % 240 gives
    // 0..239, minus 120, halved), and from and to are drawn independently, so from can exceed to.
    if (rng() % 4 == 0) return std::nullopt;
    return static_cast<double>(static_cast<int64_t>(rng() % 240) - 120) / 2;
  };
  std::vector<RangeDef> out;
  // Zero to five random ranges come first, then the three fixed ones, so the list is never empty.
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) out.push_back(RangeDef{bound(), bound(), std::nullopt});
  out.push_back(RangeDef{0.0, 1.0, std::string("k")});  // booleans: false only
  out.push_back(RangeDef{3.0, 3.0, std::nullopt});       // empty
  // Fully open: takes every document with at least one value.
  out.push_back(RangeDef{std::nullopt, std::nullopt, std::nullopt});
  return out;
}

using RangeCollectors = testing::ValueStoreTest;

TEST_F(RangeCollectors, EveryFeedMatchesTheModel) {
  std::mt19937_64 rng(11);
  for (const char* field : testing::kValueFields) {
    for (int round = 0; round < 4; ++round) {
      const std::vector<RangeDef> ranges = random_ranges(rng);
      RangeAggFactory factory("range", field, ranges, nullptr);
      for (size_t s = 0; s < segment_count(); ++s) {
        const auto& values = docs(s, field);
        SCOPED_TRACE(std::string(field) + " round " + std::to_string(round) + " segment " +
                     std::to_string(s));
        for (const testing::Feed& f : feeds(s, static_cast<DocId>(values.size()))) {
          // Each feed gets a fresh collector, so its counts are compared alone against the
          // documents its want predicate accepts.
          Result<std::unique_ptr<Aggregator>> c = factory.create_collector(reader(s));
          ASSERT_TRUE(c) << c.error().message();
          f.feed(**c);
          Result<AggregationResult> r = (*c)->finish();
          ASSERT_TRUE(r);
          EXPECT_EQ(counts_of(*r, ranges), model_of(values, ranges, f.want)) << f.name;
        }
      }
    }
  }
}

TEST_F(RangeCollectors, MergeSumsByPositionAndUnderParents) {
  const std::vector<RangeDef> ranges = {{std::nullopt, 0.0, std::nullopt},
                                        {-10.0, 10.0, std::string("mid")},
                                        {5.0, std::nullopt, std::nullopt}};
  auto factory = std::make_shared<RangeAggFactory>("range", "m", ranges, nullptr);
  std::vector<AggregationResult> parts;
  Counts total(ranges.size(), 0);
  for (size_t s = 0; s < segment_count(); ++s) {
    auto c = factory->create_collector(reader(s));
    ASSERT_TRUE(c);
    (*c)->collect_live(reader(s).live_docs()->words());
    parts.push_back(*(*c)->finish());
    // The collector above was fed the live set; the model uses is_live for the same documents, and
    // the per-segment models are summed into the expected merged total.
    const Counts part = model_of(docs(s, "m"), ranges, [&](DocId d) { return is_live(s, d); });
    for (size_t i = 0; i < total.size(); ++i) total[i] += part[i];
  }
  parts.push_back(AggregationResult::metric({}));  // another kind is ignored
  Result<AggregationResult> merged = factory->merge_results(std::move(parts));
  ASSERT_TRUE(merged);
  EXPECT_EQ(counts_of(*merged, ranges), total);

  // Under a batching parent each bucket has its own collector; a bucket that
  // received nothing still lists every range.
  SubAggBatch batch({{"r", factory}}, reader(0), 3);
  // Documents alternate between parents 0 and 1 by parity, deleted ones included, and parent 2
  // gets none; the model's predicate mirrors that, returning false for p = 2 so every range
  // expects zero there.
  for (DocId d = 0; d < docs(0, "m").size(); ++d) batch.record(d % 2, d);
  for (size_t p = 0; p < 3; ++p) {
    auto subs = batch.finish_bucket(p);
    ASSERT_TRUE(subs);
    EXPECT_EQ(counts_of((*subs)[0].second, ranges),
              model_of(docs(0, "m"), ranges, [&](DocId d) { return p < 2 && d % 2 == p; }))
        << p;
  }
}

TEST(RangeMerge, EmptyListsAndRendering) {
  // With no ranges, merging nothing yields an empty bucket list; with two ranges, merging nothing
  // still yields one zero-count bucket per range, and an absent bound is left out of the
  // rendering.
  RangeAggFactory none("range", "n", {}, nullptr);
  auto empty = none.merge_results({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_string(json::Value(empty->to_json())), R"({"buckets":[]})");
  RangeAggFactory factory("range", "n",
                          {{0.0, 10.0, std::string("named")}, {std::nullopt, 5.0, std::nullopt}},
                          nullptr);
  auto zero = factory.merge_results({});
  ASSERT_TRUE(zero);
  // A range's key leads its bucket; a range without one renders none.
  EXPECT_EQ(json::to_string(json::Value(zero->to_json())),
            R"({"buckets":[{"key":"named","from":0.0,"to":10.0,"doc_count":0},)"
            R"({"to":5.0,"doc_count":0}]})");
}

TEST(RangeMerge, ChargesTheRequestBudget) {
  // Each merge charges one bucket per range to the shared budget: the first brings the request to
  // 2 of 3, the second would reach 4 and fails, naming the factory's own type and field.
  auto budget = std::make_shared<BucketBudget>(3);
  RangeAggFactory factory("date_range", "d", {{0.0, 1.0, std::nullopt}, {1.0, 2.0, std::nullopt}},
                          budget);
  ASSERT_TRUE(factory.merge_results({}));
  Result<AggregationResult> second = factory.merge_results({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "date_range on 'd' would bring the request to 4 buckets, more than the limit of 3; "
            "lower size or narrow the aggregation");
}

}  // namespace
}  // namespace kest::agg::bucket
