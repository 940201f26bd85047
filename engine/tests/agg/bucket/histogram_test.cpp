// Histogram rule, filled merge and the rule-generic collectors: the rule's
// arithmetic edges, the merge's filling and limits, and every collector and
// feed against a brute-force model over real segments of every encoding.

#include "agg/bucket/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agg/bucket/filled_merge.h"
#include "agg/bucket/rule.h"
#include "agg/bucket/rule_collector.h"
#include "agg/column_source.h"
#include "agg/sub_agg.h"
#include "core/json.h"
#include "agg/bucket/value_store.h"
#include "exec/store_fixture.h"

namespace kest::agg::bucket {
namespace {

using Pairs = std::vector<KeyCount>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each case checks that index_of_float floors value / interval and that key_of turns the index
// back into the bucket's lower edge, index times interval. For example, -0.1 / 5 is -0.02, which
// floors to -1 and keys at -5. NaN falls in bucket 0, and values past the int64 range, infinities
// included, saturate to INT64_MAX or INT64_MIN, whose keys are their nearest f64.
TEST(HistogramRule, IndexAndKey) {
  struct Case {
    double interval;
    double value;
    int64_t index;
    double key;
  };
  // With interval 0.1, 0.3 therefore floors to index 2 and keys at 0.2 rather than 0.3, while 0.35
  // floors to index 3, whose key 3 * 0.1 carries the f64 error 0.30000000000000004.
  const Case cases[] = {
      {5, 0, 0, 0},
      {5, 4.9, 0, 0},
      {5, 5, 1, 5},
      {5, -0.1, -1, -5},
      // 0.3 / 0.1 is 2.9999999999999996 in f64.
      {0.1, 0.3, 2, 0.2},
      {0.1, 0.35, 3, 0.30000000000000004},
      {0.5, -0.25, -1, -0.5},
      {1, kNaN, 0, 0},
      {1, 1e300, INT64_MAX, 9223372036854775807.0},
      {1, -kInf, INT64_MIN, -9223372036854775808.0},
      {1, kInf, INT64_MAX, 9223372036854775807.0},
  };
  for (const Case& c : cases) {
    const HistogramRule rule{c.interval};
    EXPECT_EQ(rule.index_of_float(c.value), c.index) << c.value << " / " << c.interval;
    EXPECT_EQ(rule.key_of(c.index), c.key) << c.value << " / " << c.interval;
  }
  // Integers go through their nearest f64, booleans are 0 and 1.
  EXPECT_EQ(HistogramRule{2}.index_of(int64_t{(int64_t{1} << 53) + 1}), int64_t{1} << 52);
  // Interval 1 keeps 1 in bucket 1; with interval 2 the quotient 0.5 floors to 0, the same
  // flooring the float cases use.
  EXPECT_EQ(HistogramRule{1}.index_of(int64_t{1}), 1);
  EXPECT_EQ(HistogramRule{2}.index_of(int64_t{1}), 0);
}

// Unlike the rule's flooring, this rounds to the nearest integer, and only an exact half moves
// away from zero, so 1.4999 stays 1. NaN gives 0, and out-of-range values clamp to the int64 ends.
TEST(RoundToI64, HalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(round_to_i64(2.5), 3);
  EXPECT_EQ(round_to_i64(-2.5), -3);
  EXPECT_EQ(round_to_i64(1.4999), 1);
  EXPECT_EQ(round_to_i64(kNaN), 0);
  EXPECT_EQ(round_to_i64(1e300), INT64_MAX);
  EXPECT_EQ(round_to_i64(-1e300), INT64_MIN);
}

// Success maps to the empty string and failure to the error text, so one EXPECT_EQ checks both
// whether select_buckets refused and what it said.
std::string message(const Result<Pairs>& r) { return r ? "" : r.error().message(); }

// select_buckets takes index and count pairs, a minimum count, a label for messages and an
// optional budget. A minimum of 2 drops index 4, whose count is 1. A minimum of 0 fills every
// missing index between the first and last with count 0, so {1, 4} becomes 1, 2, 3, 4.
TEST(SelectBuckets, MinDocCountAndFilling) {
  const IndexSums sums{{1, 3}, {4, 1}, {6, 2}};
  EXPECT_EQ(*select_buckets(sums, 1, "h", nullptr), (Pairs{{1, 3}, {4, 1}, {6, 2}}));
  EXPECT_EQ(*select_buckets(sums, 2, "h", nullptr), (Pairs{{1, 3}, {6, 2}}));
  EXPECT_EQ(*select_buckets(sums, 4, "h", nullptr), Pairs{});
  EXPECT_EQ(*select_buckets(IndexSums{{1, 1}, {4, 2}}, 0, "h", nullptr),
            (Pairs{{1, 1}, {2, 0}, {3, 0}, {4, 2}}));
  EXPECT_EQ(*select_buckets(IndexSums{}, 0, "h", nullptr), Pairs{});
  // A lone pair at INT64_MAX fills only itself, so the fill must stop at the last index without
  // stepping past the int64 maximum.
  EXPECT_EQ(*select_buckets(IndexSums{{INT64_MAX, 1}}, 0, "h", nullptr), (Pairs{{INT64_MAX, 1}}));
}

// With a minimum of 0 the filled count is last minus first plus one. So 0 to 65535 gives exactly
// 65536 and passes, while 0 to 65536 gives 65537 and is refused with the caller's label at the
// front of the message.
TEST(SelectBuckets, FillLimit) {
  const Result<Pairs> at_limit = select_buckets(IndexSums{{0, 1}, {65535, 1}}, 0, "h", nullptr);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 65536u);
  EXPECT_EQ(message(select_buckets(IndexSums{{0, 1}, {65536, 1}}, 0, "histogram on 'n'", nullptr)),
            "histogram on 'n' would return 65537 buckets with min_doc_count 0, more than the "
            "limit of 65536; raise min_doc_count or widen the interval");
  // From INT64_MIN to 0 the count itself is too large for the size type, so the message gives no
  // number.
  EXPECT_EQ(message(select_buckets(IndexSums{{INT64_MIN, 1}, {0, 1}}, 0, "h", nullptr)),
            "h would return more than usize buckets with min_doc_count 0, more than the limit of "
            "65536; raise min_doc_count or widen the interval");
  // Sparse keys far apart are no problem without filling.
  EXPECT_EQ(select_buckets(IndexSums{{INT64_MIN, 1}, {INT64_MAX, 1}}, 1, "h", nullptr)->size(), 2u);
}

// One budget is charged across calls. The first call fills 0 to 5 and uses 6. The second keeps
// only index 9, the one count of at least 2, and brings the total to 7. The third would add 0 to
// 3, four buckets, reaching 11 against a limit of 10, so it is refused and the message names that
// total.
TEST(SelectBuckets, ChargesTheRequestBudget) {
  BucketBudget budget(10);
  EXPECT_TRUE(select_buckets(IndexSums{{0, 1}, {5, 1}}, 0, "h", &budget));
  EXPECT_EQ(budget.used(), 6u);
  EXPECT_TRUE(select_buckets(IndexSums{{0, 1}, {5, 1}, {9, 3}}, 2, "h", &budget));
  EXPECT_EQ(budget.used(), 7u);
  EXPECT_EQ(message(select_buckets(IndexSums{{0, 1}, {3, 1}}, 0, "histogram on 'n'", &budget)),
            "histogram on 'n' would bring the request to 11 buckets, more than the limit of 10; "
            "lower size or narrow the aggregation");
}

// ---- Collectors against a model.

using Model = std::map<int64_t, uint64_t>;

// Documents d passing want(d), each adding 1 per distinct key index.
template <typename Want>
Model model_of(const std::vector<std::vector<double>>& docs, const HistogramRule& rule,
               Want want) {
  Model out;
  for (size_t d = 0; d < docs.size(); ++d) {
    if (!want(static_cast<DocId>(d))) continue;
    // Gathering each document's indices first makes two values in one bucket count that document
    // once there.
    std::map<int64_t, bool> seen;
    for (double v : docs[d]) seen[*rule.index_of_float(v)] = true;
    for (const auto& [k, unused] : seen) ++out[k];
  }
  return out;
}

// Besides reading each bucket's index and count, this checks what every collector result must
// hold: each bucket carries its index, indices strictly ascend, and no bucket has count 0. It
// therefore fits only results built with a minimum count of at least 1.
Model buckets_of(const AggregationResult& r) {
  Model out;
  const BucketResult& b = std::get<BucketResult>(r.result);
  int64_t last = INT64_MIN;
  // first lets the opening bucket pass the ascending check even when its index is INT64_MIN.
  bool first = true;
  for (const Bucket& bucket : b.buckets) {
    EXPECT_TRUE(bucket.key_index.has_value());
    const int64_t k = *bucket.key_index;
    EXPECT_TRUE(first || k > last) << "keys must ascend";
    EXPECT_GT(bucket.doc_count, 0u);
    first = false;
    last = k;
    out[k] = bucket.doc_count;
  }
  return out;
}

using RuleCollectors = testing::ValueStoreTest;

constexpr double kIntervals[] = {5, 0.1, 1, 1e9};

// For every value field, interval, top-level or sub-aggregation form, segment and feed, a new
// collector is fed and finished. Its buckets must equal the model of the documents that the feed's
// want predicate selects.
TEST_F(RuleCollectors, EveryFeedMatchesTheModel) {
  for (const char* field : testing::kValueFields) {
    for (const double interval : kIntervals) {
      for (const bool top_level : {true, false}) {
        // A minimum count of 1 and no budget, so buckets_of's no-zero-count check holds.
        HistogramAggFactory factory(field, interval, 1, nullptr);
        if (!top_level) factory.mark_sub_aggregation();
        const HistogramRule rule{interval};
        for (size_t s = 0; s < segments_.size(); ++s) {
          const auto& values = docs(s, field);
          const DocId n = static_cast<DocId>(values.size());
          SCOPED_TRACE(std::string(field) + " interval " + std::to_string(interval) + " segment " +
                       std::to_string(s) + (top_level ? " top" : " sub"));
          // A value 2^63 intervals or more from 0 has no key: refused.
          bool keyless = false;
          for (const auto& doc : values) {
            // A quotient at or past 2^63 cannot floor into int64; at interval 0.1 a value of 1e18
            // already gives 1e19, over 2^63 (about 9.22e18). This is checked over all of the
            // segment's documents, not just those the feed selects, because the refusal comes at
            // creation, before any document is fed.
            for (const double v : doc) keyless = keyless || std::fabs(v / interval) >= 0x1p63;
          }
          for (const testing::Feed& f : feeds(s, n)) {
            // A collector for each feed keeps one feed's counts out of the next.
            Result<std::unique_ptr<Aggregator>> c = factory.create_collector(reader(s));
            if (keyless) {
              ASSERT_FALSE(c.has_value());
              EXPECT_EQ(c.error().kind(), ErrorKind::InvalidQuery);
              continue;
            }
            ASSERT_TRUE(c) << c.error().message();
            f.feed(**c);
            Result<AggregationResult> r = (*c)->finish();
            ASSERT_TRUE(r);
            EXPECT_EQ(buckets_of(*r), model_of(values, rule, f.want)) << f.name;
          }
        }
      }
    }
  }
}

// Each segment's live documents are collected and finished separately, and the model totals are
// summed over segments. merge_results must then give the summed counts under the given minimum.
// With 0, every index from the smallest to the largest appears, with gaps at count 0; otherwise
// only totals reaching the minimum stay.
TEST_F(RuleCollectors, MergeAcrossSegmentsWithMinDocCount) {
  for (const char* field : {"l", "d", "m", "b"}) {
    for (const uint64_t min_doc_count : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      // Fields starting with 'd' use interval 0.1, the others 5.
      const double interval = field[0] == 'd' ? 0.1 : 5;
      HistogramAggFactory factory(field, interval, min_doc_count, nullptr);
      const HistogramRule rule{interval};
      std::vector<AggregationResult> parts;
      Model total;
      for (size_t s = 0; s < segments_.size(); ++s) {
        auto c = factory.create_collector(reader(s));
        ASSERT_TRUE(c);
        (*c)->collect_live(reader(s).live_docs()->words());
        parts.push_back(*(*c)->finish());
        // The model counts only live documents, matching collect_live above.
        for (const auto& [k, n] : model_of(docs(s, field), rule, [&](DocId d) { return is_live(s, d); })) {
          total[k] += n;
        }
      }
      Result<AggregationResult> merged = factory.merge_results(std::move(parts));
      ASSERT_TRUE(merged) << merged.error().message();
      const BucketResult& b = std::get<BucketResult>(merged->result);
      std::vector<std::pair<double, uint64_t>> want;
      // With no buckets at all there is nothing to fill, so the expected list stays empty even at
      // a minimum of 0.
      if (min_doc_count == 0 && !total.empty()) {
        for (int64_t k = total.begin()->first; k <= total.rbegin()->first; ++k) {
          // Gaps read as 0 through count, without being inserted into total.
          want.emplace_back(rule.key_of(k), total.count(k) ? total[k] : 0);
        }
      } else {
        for (const auto& [k, n] : total) {
          if (n >= min_doc_count) want.emplace_back(rule.key_of(k), n);
        }
      }
      std::vector<std::pair<double, uint64_t>> got;
      // Merged buckets are compared by their f64 keys, so the expected side turns indices into
      // keys with key_of.
      for (const Bucket& bucket : b.buckets) got.emplace_back(std::get<double>(bucket.key), bucket.doc_count);
      EXPECT_EQ(got, want) << field << " min_doc_count " << min_doc_count;
    }
  }
}

// Under a batching parent: documents go to parent buckets by a key of their
// own, in batches of several flushes, and every parent's histogram matches
// the model of its documents.
TEST_F(RuleCollectors, SubAggregationPerParentBucket) {
  constexpr size_t kParents = 5;
  for (const char* field : {"l", "s", "d", "m", "md", "mb", "c"}) {
    for (const double interval : {5.0, 0.1}) {
      auto factory = std::make_shared<HistogramAggFactory>(field, interval, 1, nullptr);
      factory->mark_sub_aggregation();
      const HistogramRule rule{interval};
      const SubFactories subs{{"h", factory}};
      for (size_t s = 0; s < segments_.size(); ++s) {
        const auto& values = docs(s, field);
        // The batch holds documents for kParents parent buckets of this segment; record, flush and
        // finish_bucket drive the histogram underneath.
        SubAggBatch batch(subs, reader(s), kParents);
        for (DocId d = 0; d < values.size(); ++d) {
          if (!is_live(s, d)) continue;
          // Each live document goes to parent d mod 5.
          batch.record(d % kParents, d);
          // Documents 0 mod 4 belong to a second parent as well.
          if (d % 4 == 0) batch.record((d + 1) % kParents, d);
          // Flushing at every multiple of 97 splits a parent's documents over several flushes, so
          // its counts must carry across them.
          if (d % 97 == 0) batch.flush();
        }
        for (size_t p = 0; p < kParents; ++p) {
          auto subs_result = batch.finish_bucket(p);
          ASSERT_TRUE(subs_result) << subs_result.error().message();
          ASSERT_EQ(subs_result->size(), 1u);
          // The predicate repeats both record rules. Document 4, for example, belongs to parent 4
          // and, being 0 mod 4, also to parent 0.
          const Model want = model_of(values, rule, [&](DocId d) {
            return is_live(s, d) && (d % kParents == p || (d % 4 == 0 && (d + 1) % kParents == p));
          });
          EXPECT_EQ(buckets_of((*subs_result)[0].second), want)
              << field << " " << interval << " segment " << s << " parent " << p;
        }
      }
    }
  }
}

TEST_F(RuleCollectors, SubAggregationRowsTurnSparseWhenCellsRunOut) {
  // Interval 1 over "l" (-100 .. 99): 200 cells a row, so 81 rows fit the
  // dense cells and later ones are sparse; every row gives the same buckets.
  auto factory = std::make_shared<HistogramAggFactory>("l", 1, 1, nullptr);
  const SubFactories subs{{"h", factory}};
  const auto& values = docs(0, "l");
  constexpr size_t kParents = 120;
  SubAggBatch batch(subs, reader(0), kParents);
  for (size_t p = 0; p < kParents; ++p) {
    // Parent p records 20 documents at (d * 31 + p) mod the segment size; the model below rebuilds
    // the same set for each parent.
    for (DocId d = 0; d < 20; ++d) batch.record(p, static_cast<DocId>((d * 31 + p) % values.size()));
  }
  for (size_t p = 0; p < kParents; ++p) {
    auto r = batch.finish_bucket(p);
    ASSERT_TRUE(r);
    const Model want = model_of(values, HistogramRule{1}, [&](DocId d) {
      for (DocId k = 0; k < 20; ++k) {
        if ((k * 31 + p) % values.size() == d) return true;
      }
      return false;
    });
    EXPECT_EQ(buckets_of((*r)[0].second), want) << p;
  }
}

// A field absent from the mapping and a keyword field still yield an empty bucket list rather than
// an error. This holds for the top-level collector, the sub-aggregation collector and a merge of
// no parts alike, even at a minimum of 0.
TEST_F(RuleCollectors, MissingAndKeywordFieldsGiveNoBuckets) {
  for (const char* field : {"nope", "t"}) {
    HistogramAggFactory factory(field, 1, 0, nullptr);
    auto c = factory.create_collector(reader(0));
    ASSERT_TRUE(c);
    (*c)->collect_range(0, 100);
    (*c)->collect(3);
    auto r = (*c)->finish();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::get<BucketResult>(r->result).buckets.empty());
    auto sub = factory.create_sub_collector(nullptr, reader(0));
    sub->collect_batch(reader(0), 0, std::vector<DocId>{1, 2});
    auto b = sub->finish_bucket(reader(0), 0);
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::get<BucketResult>(b->result).buckets.empty());
    auto merged = factory.merge_results({});
    ASSERT_TRUE(merged);
    EXPECT_TRUE(std::get<BucketResult>(merged->result).buckets.empty());
  }
}

// An interval so small that a value lies 2^63 intervals or more from 0 would
// key its bucket at the saturated index: refused, by the top-level and the
// sub-aggregation forms alike; the same interval over values near 0 works.
TEST_F(RuleCollectors, RefusesKeysPastTheIndexRange) {
  // With interval 1e-18, the value -100 in "l" lies 1e20 intervals from 0, past 2^63, so creation
  // fails and the message names that value.
  HistogramAggFactory tiny("l", 1e-18, 1, nullptr);
  Result<std::unique_ptr<Aggregator>> c = tiny.create_collector(reader(0));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::InvalidQuery);
  EXPECT_TRUE(c.error().message().starts_with("histogram on 'l': the value -"))
      << c.error().message();
  EXPECT_TRUE(c.error().message().ends_with(
      "intervals of 1e-18 from 0, past the bucket keys that can be computed exactly; use a "
      "larger interval"))
      << c.error().message();
  // The sub-aggregation form is created without a result that could carry a refusal, so its
  // refusal comes from finish_bucket, with the same text as the top-level one.
  auto sub = tiny.create_sub_collector(nullptr, reader(0));
  sub->collect_batch(reader(0), 0, std::vector<DocId>{1, 2});
  auto b = sub->finish_bucket(reader(0), 0);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), c.error().message());
  // The boolean column's values are 0 and 1: 1e18 intervals at most.
  HistogramAggFactory fits("b", 1e-18, 1, nullptr);
  // 1 / 1e-18 is 1e18, under 2^63, so the same interval is accepted there.
  EXPECT_TRUE(fits.create_collector(reader(0)).has_value());
}

// With interval 10 and values 0 and 163839, the indices run 0 to 16383, giving a dense span of
// width 16384. Raising the top value to 163840 adds index 16384, one too many, and stats_span
// returns no span.
TEST(StatsSpan, DenseUpToTheLimit) {
  for (const auto& [top, width] : {std::pair{163839, uint64_t{16384}}, std::pair{163840, uint64_t{0}}}) {
    const auto store = exec::testing::StoreBuilder(R"({"properties": {"n": {"type": "long"}}})")
                           .segment(1, {R"({"n": 0})", R"({"n": )" + std::to_string(top) + "}"})
                           .build();
    auto column = open_field_column(*store->segments()[0].reader, "n");
    ASSERT_TRUE(column && *column);
    const std::optional<KeySpan> span = stats_span(**column, HistogramRule{10});
    if (width == 0) {
      EXPECT_FALSE(span) << top;
    } else {
      ASSERT_TRUE(span) << top;
      EXPECT_EQ(span->base, 0);
      EXPECT_EQ(span->width, width);
    }
  }
}

// Parts are summed per index. a's carried index 1 and b's rounded key meet in one bucket of 3 + 4
// = 7, keyed back at 10, and the metric part adds nothing.
TEST(HistogramMerge, SumsByCarriedIndexOrRoundedKey) {
  HistogramAggFactory factory("n", 10, 1, nullptr);
  const auto part = [](std::vector<Bucket> buckets) { return bucket_result(std::move(buckets)); };
  Bucket a;
  a.key = 10.0;
  a.doc_count = 3;
  a.key_index = 1;
  Bucket b;  // no index: 9.9999 / 10 rounds to 1
  b.key = 9.9999;
  b.doc_count = 4;
  Bucket other;  // another key kind is ignored
  other.key = std::string("x");
  other.doc_count = 9;
  std::vector<AggregationResult> parts;
  parts.push_back(part({a}));
  parts.push_back(part({b, other}));
  parts.push_back(AggregationResult::metric({}));
  auto merged = factory.merge_results(std::move(parts));
  ASSERT_TRUE(merged);
  EXPECT_EQ(json::to_string(json::Value(merged->to_json())), R"({"buckets":[{"key":10.0,"doc_count":7}]})");
}

// The factory's budget outlives a merge. With a minimum of 0, each merge fills 0 to 3, four
// buckets, so the first uses 4 of 5 and the second would reach 8 and is refused.
TEST(HistogramMerge, BudgetBoundsEveryMerge) {
  auto budget = std::make_shared<BucketBudget>(5);
  HistogramAggFactory factory("n", 1, 0, budget);
  Bucket lo;
  lo.key = 0.0;
  lo.doc_count = 1;
  lo.key_index = 0;
  Bucket hi = lo;
  hi.key = 3.0;
  hi.key_index = 3;
  auto once = [&] {
    std::vector<AggregationResult> parts;
    parts.push_back(bucket_result({lo, hi}));
    return factory.merge_results(std::move(parts));
  };
  ASSERT_TRUE(once());  // 4 buckets
  Result<AggregationResult> second = once();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "histogram on 'n' would bring the request to 8 buckets, more than the limit of 5; "
            "lower size or narrow the aggregation");
}

namespace other_rules {

// A rule that places negative values nowhere, keys an index k at k / 2,
// and marks values that reached it as f64 (index + 1000) so the test sees
// which path read them.
template <bool AsFloat>
struct MarkingRule {
  // Whether single-document reads hand integer values to index_of_float instead of index_of.
  static constexpr bool kSingleReadsAsFloat = AsFloat;
  std::optional<int64_t> index_of(int64_t v) const {
    if (v < 0) return std::nullopt;
    // Integers read as integers go to index v / 10 with no marker.
    return v / 10;
  }
  std::optional<int64_t> index_of_float(double v) const {
    if (v < 0) return std::nullopt;
    // The added 1000 marks values that took the float path.
    return static_cast<int64_t>(v) / 10 + 1000;
  }
  // buckets_of compares indices and counts only, so this key does not enter the checks.
  double key_of(int64_t k) const { return static_cast<double>(k) / 2; }
};

template <bool AsFloat>
Model marking_model(const std::vector<std::vector<double>>& docs, bool single_read,
                    const std::vector<DocId>& which) {
  // Expected counts: negative values are dropped, each document counts once per index, and the
  // 1000 marker appears only when the rule asks for floats and the read is single-document.
  Model out;
  for (const DocId d : which) {
    std::set<int64_t> seen;
    for (double v : docs[d]) {
      if (v < 0) continue;
      seen.insert(static_cast<int64_t>(v) / 10 + (AsFloat && single_read ? 1000 : 0));
    }
    for (int64_t k : seen) ++out[k];
  }
  return out;
}

using OtherRules = testing::ValueStoreTest;

// Rules beyond the histogram's: values a rule places nowhere count
// nowhere, and integers reach single-document reads as f64 only when the
// rule asks for it, in every collector.
TEST_F(OtherRules, NoBucketAndSingleReadsAsFloat) {
  // For each AsFloat, run(true) reads a whole range and must show no marker. run(false) reads the
  // listed documents and the sub-aggregation reads a batch, and both must carry the marker exactly
  // when AsFloat is set.
  const auto check = [&]<bool AsFloat>() {
    for (const char* field : {"l", "s", "m"}) {
      const auto& values = docs(0, field);
      std::vector<DocId> all;
      for (DocId d = 0; d < values.size(); ++d) all.push_back(d);
      auto column = open_field_column(reader(0), field);
      ASSERT_TRUE(column && *column);
      const auto run = [&](bool whole) {
        auto c = make_rule_collector(IntCountMap{}, **column, MarkingRule<AsFloat>{});
        if (whole) {
          c->collect_range(0, static_cast<DocId>(values.size()));
        } else {
          c->collect_docs(all);
        }
        return buckets_of(*c->finish());
      };
      EXPECT_EQ(run(true), marking_model<AsFloat>(values, false, all)) << field;
      EXPECT_EQ(run(false), marking_model<AsFloat>(values, true, all)) << field;
      HistogramSubAgg<MarkingRule<AsFloat>> sub(*column, std::nullopt, MarkingRule<AsFloat>{});
      // Documents go to parent bucket 2 and are read back from that same bucket.
      sub.collect_batch(reader(0), 2, all);
      EXPECT_EQ(buckets_of(*sub.finish_bucket(reader(0), 2)),
                marking_model<AsFloat>(values, true, all))
          << field;
    }
  };
  // Both rule variants run the same checks.
  check.template operator()<false>();
  check.template operator()<true>();
}

}  // namespace other_rules

}  // namespace
}  // namespace kest::agg::bucket
