// The date-histogram factory: its merge (filtering, filling, limits, the
// request budget) on hand-made segment results, and its collectors and
// sub-collectors over real segments against a brute-force model that rounds
// every value of every live document on its own.

#include "agg/date_histogram/date_histogram.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agg/sub_agg.h"
#include "exec/store_fixture.h"

namespace kest::agg::date_histogram {
namespace {

using search::StoreSegment;

using Pairs = std::vector<std::pair<double, uint64_t>>;

// Shorthand for one day in milliseconds, the unit in which every key, instant and fixed interval
// in this file is written.
constexpr int64_t kDay = kMillisPerDay;

// A segment's buckets as its collector finishes them: uniform buckets carry
// their interval index; calendar buckets their position in the segment's
// own table, which means nothing in another segment.
AggregationResult segment_result(const Pairs& pairs, const DateInterval& interval) {
  // For intervals with a uniform rule, the key is turned back into the interval index a collector
  // would have counted under. For calendar units that have no rule (month, quarter and year), the
  // index is the bucket's position in this list and restarts at 0 in each segment.
  const std::optional<UniformRule> uniform = uniform_rule(interval);
  BucketResult out;
  for (const auto& [key, count] : pairs) {
    Bucket b;
    b.key = key;
    b.doc_count = count;
    // The dereference assumes each hand-made key is a bucket start of the interval. Every key used
    // below (0 and multiples of kDay) is one for day, week and 1 ms.
    b.key_index =
        uniform ? *uniform->index_of_float(key) : static_cast<int64_t>(out.buckets.size());
    out.buckets.push_back(std::move(b));
  }
  return AggregationResult{std::move(out)};
}

// Flattens a result to (key, count) pairs in bucket order. std::get throws if the result is not a
// bucket list or a key is not a double, so such a result fails the test.
Pairs pairs_of(const AggregationResult& r) {
  Pairs out;
  for (const Bucket& b : std::get<BucketResult>(r.result).buckets) {
    out.emplace_back(std::get<double>(b.key), b.doc_count);
  }
  return out;
}

// Builds a factory on field d. EXPECT_TRUE records a refused configuration as a failure but does
// not stop the test.
std::unique_ptr<DateHistogramAggFactory> factory(
    DateInterval interval, uint64_t min_doc_count,
    std::shared_ptr<bucket::BucketBudget> budget = nullptr) {
  Result<std::unique_ptr<DateHistogramAggFactory>> f =
      DateHistogramAggFactory::make("d", interval, min_doc_count, std::move(budget));
  EXPECT_TRUE(f) << f.error().message();
  return std::move(*f);
}

const DateInterval kDayInterval{true, CalendarUnit::Day, 0};
const DateInterval kMonthInterval{true, CalendarUnit::Month, 0};

// Exercises only the factory's merge: each element of segments becomes one segment's finished
// result, and no collector or real segment is involved.
Result<AggregationResult> merge(const DateInterval& interval, uint64_t min_doc_count,
                                std::vector<Pairs> segments,
                                std::shared_ptr<bucket::BucketBudget> budget = nullptr) {
  std::vector<AggregationResult> results;
  for (const Pairs& p : segments) results.push_back(segment_result(p, interval));
  return factory(interval, min_doc_count, std::move(budget))->merge_results(std::move(results));
}

TEST(DateHistogramMerge, SumsThenFiltersOrFills) {
  // Day 0 appears only in segment one. Day 3 appears in both, so it merges to 1 + 4 = 5.
  const std::vector<Pairs> segments = {{{0, 2}, {3 * kDay, 1}}, {{3 * kDay, 4}}};
  struct Case {
    uint64_t min_doc_count;
    Pairs want;
  };
  // With min_doc_count 0 the merge fills the empty days 1 and 2 between the lowest and highest key
  // with count 0. With 1 they are left out.
  const Case kCases[] = {
      {0, {{0, 2}, {kDay, 0}, {2 * kDay, 0}, {3 * kDay, 5}}},
      {1, {{0, 2}, {3 * kDay, 5}}},
      // Sums are filtered after merging: 1 + 4 passes 3.
      {3, {{3 * kDay, 5}}},
  };
  for (const Case& c : kCases) {
    Result<AggregationResult> got = merge(kDayInterval, c.min_doc_count, segments);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pairs_of(*got), c.want) << c.min_doc_count;
  }
  // Weeks start on Monday: filling steps from the Monday before the epoch.
  Result<AggregationResult> weeks = merge({true, CalendarUnit::Week, 0}, 0,
                                          {{{-3.0 * kDay, 1}}, {{11.0 * kDay, 1}}});
  ASSERT_TRUE(weeks);
  // The buckets at -3 days and 11 days are two weeks apart, so filling inserts one empty week at 4
  // days, stepping 7 days at a time.
  EXPECT_EQ(pairs_of(*weeks), (Pairs{{-3.0 * kDay, 1}, {4.0 * kDay, 0}, {11.0 * kDay, 1}}));
  // Calendar buckets are summed by their start, not by their position in
  // each segment's table.
  Result<AggregationResult> months =
      merge(kMonthInterval, 1, {{{31.0 * kDay, 2}}, {{0, 1}, {31.0 * kDay, 1}}});
  ASSERT_TRUE(months);
  // The month starting at 31 days sits at position 0 in segment one and position 1 in segment two.
  // Summing by key gives 2 + 1 = 3, and month 0 keeps its count of 1.
  EXPECT_EQ(pairs_of(*months), (Pairs{{0, 1}, {31.0 * kDay, 3}}));
  // No buckets anywhere: nothing to fill.
  Result<AggregationResult> none = merge(kDayInterval, 0, {{}, {}});
  ASSERT_TRUE(none);
  // Two segments with no buckets leave no lowest or highest key, so the result stays empty even
  // with min_doc_count 0.
  EXPECT_TRUE(pairs_of(*none).empty());
}

TEST(DateHistogramMerge, Refusals) {
  // A fixed 1 ms interval, so filling from key 0 to key k makes k + 1 buckets.
  const DateInterval one_ms{false, CalendarUnit::Minute, 1};
  // The lowest i64 value as a double. Its negation is 2^63, so filling between them would need
  // about 2^64 buckets, more than a usize can count.
  const double lowest = -9223372036854775808.0;
  struct Case {
    DateInterval interval;
    std::vector<Pairs> segments;
    const char* message;  // empty: accepted
  };
  // Month and year are refused with min_doc_count 0 even when there are no segments. Keys 0 and
  // 65535 fill to 65536 buckets, exactly the limit, and pass. Key 65536 would make 65537 buckets
  // and is refused.
  const Case kCases[] = {
      {kMonthInterval, {}, "date_histogram on 'd': min_doc_count 0 (empty buckets) is not yet "
                           "supported for calendar_interval month, quarter or year"},
      {{true, CalendarUnit::Year, 0}, {{{0, 1}}}, "min_doc_count 0 (empty buckets)"},
      {one_ms, {{{0, 1}}, {{65535, 1}}}, ""},
      {one_ms, {{{0, 1}}, {{65536, 1}}},
       "date_histogram on 'd' would return 65537 buckets with min_doc_count 0, more than the "
       "limit of 65536; raise min_doc_count or widen the interval"},
      {one_ms, {{{lowest, 1}, {-lowest, 1}}}, "would return more than usize buckets"},
  };
  for (const Case& c : kCases) {
    Result<AggregationResult> got = merge(c.interval, 0, c.segments);
    // An empty message marks the accepted case. Its only instance fills to 65536 buckets.
    if (*c.message == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(pairs_of(*got).size(), 65536u);
      continue;
    }
    ASSERT_FALSE(got) << c.message;
    // Only a substring is matched, so the year case checks just the part of the message it shares
    // with the month case.
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
  }
  // A half-millisecond fixed interval is refused when the factory is made, before any merge.
  EXPECT_FALSE(DateHistogramAggFactory::make("d", {false, CalendarUnit::Minute, 0.5}, 1, nullptr));
}

// Every merge charges what it returns, filled buckets included, before it
// builds them.
TEST(DateHistogramMerge, ChargesTheRequestBudget) {
  // One budget of 10 buckets is shared by every merge below, so charges accumulate across them.
  auto budget = std::make_shared<bucket::BucketBudget>(10);
  const std::vector<Pairs> two = {{{0, 1}, {3 * kDay, 1}}};
  // With min_doc_count 1 only days 0 and 3 are returned, charging 2.
  ASSERT_TRUE(merge(kDayInterval, 1, two, budget));
  // Filling adds days 1 and 2, so this merge charges 4 and the total reaches 6.
  ASSERT_TRUE(merge(kDayInterval, 0, two, budget));
  EXPECT_EQ(budget->used(), 6u);
  // The calendar merge returns its two hand-made keys and charges 2 more, bringing the total to 8.
  ASSERT_TRUE(merge(kMonthInterval, 1, two, budget));
  EXPECT_EQ(budget->used(), 8u);
  // A second filled day merge needs another 4, which would make 12 of 10, so it is refused and the
  // message names the total.
  Result<AggregationResult> over = merge(kDayInterval, 0, two, budget);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("date_histogram on 'd' would bring the request to 12 "
                                        "buckets, more than the limit of 10"),
            std::string::npos)
      << over.error().message();
}

// ---- Collectors over real segments.

struct Doc {
  // Dates in milliseconds. A document with several values may repeat one.
  std::vector<int64_t> dates;  // empty: no value
  // Deleted documents are still written to the segment but are left out of every model.
  bool deleted = false;
};

// Instants the buckets care about, mixed into the random ones.
const int64_t kEdges[] = {-kDay, -1, 0, 4 * kDay - 1, 4 * kDay,
                          1709164800000 - 1, 1709164800000 + 12 * 3600000,  // 2024-02-29
                          1709251200000 - 1, 1709251200000,                 // 2024-03-01
                          1924991999999};                                   // 2030-12-31

// Segment kinds: dense single values, sparse single values, multi-valued
// (some repeated, some within one bucket), a narrow span of four days, and
// one constant value.
std::vector<std::vector<Doc>> corpus() {
  // A fixed seed gives the same corpus on every run, so a failure reproduces.
  std::mt19937_64 rng(3);
  const auto date = [&](int64_t lo, int64_t hi) {
    // One draw in ten picks an edge instant, so bucket boundaries are hit on purpose rather than
    // only by chance.
    if (rng() % 10 == 0) return kEdges[rng() % std::size(kEdges)];
    // Otherwise the value is uniform in [lo, hi): hi itself is never drawn, but it is present in
    // kEdges.
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
  };
  const int64_t lo = -kDay, hi = 1924991999999;
  const int64_t narrow = 1709078400000;  // 2024-02-28
  // Each loop step appends one document to each of the five segments, so all five hold 700
  // documents at matching ids.
  std::vector<std::vector<Doc>> segments(5);
  for (int i = 0; i < 700; ++i) {
    segments[0].push_back({{date(lo, hi)}, rng() % 7 == 0});
    // About two documents in three get a value in segment 1. The rest have no value and are never
    // deleted.
    if (rng() % 3 != 0) {
      segments[1].push_back({{date(lo, hi)}, rng() % 9 == 0});
    } else {
      segments[1].push_back({{}, false});
    }
    std::vector<int64_t> many;
    const int64_t first = date(lo, hi);
    // Zero to three values. Each is either within 7200000 ms after first, so several can share a
    // bucket, or drawn anew. first itself is not added.
    for (uint64_t k = rng() % 4; k > 0; --k) {
      many.push_back(rng() % 2 ? first + static_cast<int64_t>(rng() % 7200000) : date(lo, hi));
    }
    // Repeating the first value checks that a duplicate still counts its document once.
    if (rng() % 5 == 0 && !many.empty()) many.push_back(many.front());
    segments[2].push_back({many, rng() % 6 == 0});
    // Values in segment 3 span four days from the narrow start, and none of its documents is
    // deleted.
    segments[3].push_back({{date(narrow, narrow + 4 * kDay)}, false});
    segments[4].push_back({{1709164800000}, rng() % 10 == 0});
  }
  return segments;
}

// One date is written as a scalar, several as an array, and none as an empty object. Segments are
// numbered from 1, and deletions are passed by position.
std::shared_ptr<const search::SegmentStore> build(const std::vector<std::vector<Doc>>& segments) {
  exec::testing::StoreBuilder builder(R"({"properties": {"d": {"type": "date"}}})");
  for (size_t s = 0; s < segments.size(); ++s) {
    std::vector<std::string> docs;
    std::vector<size_t> deleted;
    for (size_t i = 0; i < segments[s].size(); ++i) {
      const Doc& d = segments[s][i];
      std::string json = "{";
      if (d.dates.size() == 1) {
        json += "\"d\": " + std::to_string(d.dates[0]);
      } else if (!d.dates.empty()) {
        json += "\"d\": [";
        for (size_t k = 0; k < d.dates.size(); ++k) {
          json += (k ? ", " : "") + std::to_string(d.dates[k]);
        }
        json += "]";
      }
      docs.push_back(json + "}");
      if (d.deleted) deleted.push_back(i);
    }
    // The builder must yield segments in this order, because the tests pair store segment s with
    // docs[s].
    builder.segment(s + 1, docs, deleted);
  }
  return builder.build();
}

// The model: each value rounded on its own (no table, no dense span), each
// bucket counted once per live document.
int64_t model_start(const DateInterval& interval, int64_t v) {
  // Calendar units use calendar_bucket_start directly, per value, without the collectors' tables.
  if (interval.calendar) return calendar_bucket_start(interval.unit, v);
  const auto i = static_cast<int64_t>(interval.fixed_millis);
  // C++ division truncates toward zero, so a negative remainder steps the quotient down to a
  // floor. For example, v = -1 with i = 1000 gives 0 - 1 = -1, so the start is -1000.
  const int64_t q = v / i - (v % i < 0 ? 1 : 0);
  return q * i;
}

// Each document adds one to every distinct bucket start among its values. The std::map yields the
// starts in ascending order, which is the order the results are compared in.
Pairs model(const DateInterval& interval, const std::vector<const Doc*>& docs) {
  std::map<int64_t, uint64_t> counts;
  for (const Doc* d : docs) {
    std::set<int64_t> starts;
    for (int64_t v : d->dates) starts.insert(model_start(interval, v));
    for (int64_t s : starts) ++counts[s];
  }
  Pairs out;
  for (const auto& [s, c] : counts) out.emplace_back(static_cast<double>(s), c);
  return out;
}

// The orders in which documents reach a collector. Every feed delivers the same set: the live
// documents.
enum class Feed { Whole, Ascending, Descending, TwoRanges };

void feed(Aggregator& a, const segment::SegmentReader& segment, Feed how) {
  const uint32_t n = segment.doc_count();
  const deletion::LiveDocs* live = segment.live_docs();
  const auto is_live = [&](DocId d) { return live == nullptr || live->is_live(d); };
  switch (how) {
    case Feed::Whole:
      // With no deletions the whole segment is one range. Otherwise the live bitmap's words are
      // handed over as they are.
      if (live == nullptr) {
        a.collect_range(0, n);
      } else {
        a.collect_live(live->words());
      }
      break;
    case Feed::Ascending: {
      std::vector<DocId> docs;
      for (DocId d = 0; d < n; ++d) {
        if (is_live(d)) docs.push_back(d);
      }
      a.collect_docs(docs);
      break;
    }
    case Feed::Descending:
      // Counts down from n - 1. Testing d-- > 0 stops after 0 without wrapping the unsigned id.
      for (DocId d = n; d-- > 0;) {
        if (is_live(d)) a.collect(d);
      }
      break;
    case Feed::TwoRanges:
      // Only where every document is live, as the search pass does.
      if (live != nullptr) return feed(a, segment, Feed::Ascending);
      a.collect_range(0, n / 3);
      // The second range ends at n + 5, past the last document. The model equality below requires
      // the collector to count only the n documents that exist.
      a.collect_range(n / 3, n + 5);
      break;
  }
}

// All calendar units plus three fixed widths: 5400000 ms, 1 ms and one day. The 1 ms width makes
// every distinct instant its own bucket.
const DateInterval kIntervals[] = {
    {true, CalendarUnit::Minute, 0},  {true, CalendarUnit::Hour, 0},
    {true, CalendarUnit::Day, 0},     {true, CalendarUnit::Week, 0},
    {true, CalendarUnit::Month, 0},   {true, CalendarUnit::Quarter, 0},
    {true, CalendarUnit::Year, 0},    {false, CalendarUnit::Minute, 5400000},
    {false, CalendarUnit::Minute, 1}, {false, CalendarUnit::Minute, 86400000},
};

std::string describe(const DateInterval& i) {
  return i.calendar ? "unit " + std::to_string(static_cast<int>(i.unit))
                    : std::to_string(static_cast<int64_t>(i.fixed_millis)) + "ms";
}

// Top level and marked as a sub-aggregation (no flat arrays), every feed,
// every segment on its own and all merged: the same buckets as the model.
TEST(DateHistogramCollectors, MatchTheModelOnEveryFeed) {
  const std::vector<std::vector<Doc>> docs = corpus();
  const auto store = build(docs);
  // Segment results are checked against docs[s], so the store must hold exactly one segment per
  // generated list.
  ASSERT_EQ(store->segments().size(), docs.size());
  for (const DateInterval& interval : kIntervals) {
    for (bool top_level : {true, false}) {
      for (Feed how : {Feed::Whole, Feed::Ascending, Feed::Descending, Feed::TwoRanges}) {
        SCOPED_TRACE(testing::Message() << describe(interval) << " top " << top_level << " feed "
                                        << static_cast<int>(how));
        auto f = factory(interval, 1);
        // Collectors from a marked factory take the sub-aggregation path, so each feed is checked
        // on both paths.
        if (!top_level) f->mark_sub_aggregation();
        std::vector<AggregationResult> results;
        std::vector<const Doc*> all_live;
        for (size_t s = 0; s < docs.size(); ++s) {
          const segment::SegmentReader& segment = *store->segments()[s].reader;
          Result<std::unique_ptr<Aggregator>> a = f->create_collector(segment);
          ASSERT_TRUE(a) << a.error().message();
          feed(**a, segment, how);
          Result<AggregationResult> r = (*a)->finish();
          ASSERT_TRUE(r) << r.error().message();
          // Only live documents are modelled, matching the feeds, which never hand a deleted
          // document to the collector.
          std::vector<const Doc*> live;
          for (const Doc& d : docs[s]) {
            if (!d.deleted) live.push_back(&d);
          }
          // Each segment is checked before merging, so a merge cannot mask a collector error, or
          // the reverse.
          ASSERT_EQ(pairs_of(*r), model(interval, live)) << "segment " << s;
          all_live.insert(all_live.end(), live.begin(), live.end());
          results.push_back(std::move(*r));
        }
        // The merge runs with min_doc_count 1, so the merged list must equal the model of all live
        // documents across segments.
        Result<AggregationResult> merged = f->merge_results(std::move(results));
        ASSERT_TRUE(merged) << merged.error().message();
        ASSERT_EQ(pairs_of(*merged), model(interval, all_live));
      }
    }
  }
}

// Dates beyond 2^53 ms are not exact as floats: every path (whole-column
// walks, single documents in either order, sub-collectors) must bucket
// their exact integers, so 1 ms buckets keep 2^53 + 1 apart from 2^53.
TEST(DateHistogramCollectors, DatesBeyondFloatPrecisionStayExact) {
  const int64_t big = int64_t{1} << 53;
  // Segment 0 mixes values around 2^53 with an empty document and a repeated big + 1. Segment 1
  // has a three-value document and a value just past 2^60.
  const std::vector<std::vector<Doc>> docs = {
      {{{big + 1}}, {{big}}, {{big + 3}}, {{}}, {{big + 1}}},
      {{{big, big + 1, big + 2}}, {{(int64_t{1} << 60) + 1}}, {{}}},
  };
  const auto store = build(docs);
  // At 1 ms, big and big + 1 must be separate buckets. At 2 ms, they share index 2^52 while big +
  // 2 starts the next one.
  for (const double ms : {1.0, 2.0}) {
    const DateInterval interval{false, CalendarUnit::Minute, ms};
    const auto i = static_cast<int64_t>(ms);
    std::vector<std::pair<int64_t, uint64_t>> want;
    {
      std::map<int64_t, uint64_t> counts;
      for (const auto& segment : docs) {
        for (const Doc& d : segment) {
          std::set<int64_t> indexes;
          // Plain division is a floor here only because every value is positive.
          for (int64_t v : d.dates) indexes.insert(v / i);
          for (int64_t k : indexes) ++counts[k];
        }
      }
      want.assign(counts.begin(), counts.end());
    }
    // Interval indexes are compared instead of float keys, since keys past 2^53 cannot tell
    // neighbouring buckets apart. A bucket without an index shows as -1.
    const auto indexes_of = [](const AggregationResult& r) {
      std::vector<std::pair<int64_t, uint64_t>> out;
      for (const Bucket& b : std::get<BucketResult>(r.result).buckets) {
        out.emplace_back(b.key_index.value_or(-1), b.doc_count);
      }
      return out;
    };
    // TwoRanges is left out. Its split matters only where documents are live, and the single and
    // whole-column paths are what this test checks.
    for (Feed how : {Feed::Whole, Feed::Ascending, Feed::Descending}) {
      SCOPED_TRACE(testing::Message() << ms << "ms feed " << static_cast<int>(how));
      auto f = factory(interval, 1);
      std::vector<AggregationResult> results;
      for (const StoreSegment& s : store->segments()) {
        Result<std::unique_ptr<Aggregator>> a = f->create_collector(*s.reader);
        ASSERT_TRUE(a);
        feed(**a, *s.reader, how);
        Result<AggregationResult> r = (*a)->finish();
        ASSERT_TRUE(r);
        results.push_back(std::move(*r));
      }
      Result<AggregationResult> merged = f->merge_results(std::move(results));
      ASSERT_TRUE(merged);
      EXPECT_EQ(indexes_of(*merged), want);
    }
    auto f = factory(interval, 1);
    f->mark_sub_aggregation();
    const std::shared_ptr<const AggregatorFactory> shared(std::move(f));
    std::vector<AggregationResult> results;
    for (const StoreSegment& s : store->segments()) {
      // One parent bucket holds every document, so each segment's sub-collector sees the whole
      // segment. No document here is deleted.
      SubAggBatch batch({{"h", shared}}, *s.reader, 1);
      for (DocId d = 0; d < s.reader->doc_count(); ++d) batch.record(0, d);
      auto subs = batch.finish_bucket(0);
      ASSERT_TRUE(subs);
      results.push_back(std::move((*subs)[0].second));
    }
    Result<AggregationResult> merged = shared->merge_results(std::move(results));
    ASSERT_TRUE(merged);
    EXPECT_EQ(indexes_of(*merged), want) << "sub-collector, " << ms << "ms";
  }
}

// Under many parent buckets: each bucket's list equals the model of its own
// documents, whether its row is dense or sparse, whatever the batching.
TEST(DateHistogramSubCollector, MatchesTheModelPerParentBucket) {
  const std::vector<std::vector<Doc>> docs = corpus();
  const auto store = build(docs);
  // Forty parents, so each parent's row receives only a share of each segment's documents.
  constexpr size_t kParents = 40;
  for (const DateInterval& interval : kIntervals) {
    SCOPED_TRACE(describe(interval));
    auto f = factory(interval, 1);
    f->mark_sub_aggregation();
    const std::shared_ptr<const AggregatorFactory> shared(std::move(f));
    const SubFactories subs = {{"h", shared}};
    std::vector<std::vector<AggregationResult>> per_parent(kParents);
    std::vector<std::vector<const Doc*>> parent_docs(kParents);
    for (size_t s = 0; s < docs.size(); ++s) {
      const segment::SegmentReader& segment = *store->segments()[s].reader;
      SubAggBatch batch(subs, segment, kParents);
      // Deleted documents are skipped both when recording and in parent_docs, so each parent's
      // model sees exactly what was recorded.
      for (DocId d = 0; d < docs[s].size(); ++d) {
        if (docs[s][d].deleted) continue;
        // Parents interleave, and a few documents sit in two parents.
        const size_t p = (d * 7 + s) % kParents;
        batch.record(p, d);
        parent_docs[p].push_back(&docs[s][d]);
        // Every eleventh document also joins the next parent, so one document feeds two parents'
        // rows.
        if (d % 11 == 0) {
          batch.record((p + 1) % kParents, d);
          parent_docs[(p + 1) % kParents].push_back(&docs[s][d]);
        }
      }
      // Every parent is finished once per segment, even with few or no documents, leaving one
      // result per segment to merge.
      for (size_t p = 0; p < kParents; ++p) {
        auto subs_of = batch.finish_bucket(p);
        ASSERT_TRUE(subs_of) << subs_of.error().message();
        ASSERT_EQ(subs_of->size(), 1u);
        per_parent[p].push_back(std::move((*subs_of)[0].second));
      }
    }
    for (size_t p = 0; p < kParents; ++p) {
      // Merging a parent's per-segment lists must give the model of exactly the documents recorded
      // under that parent.
      Result<AggregationResult> merged = shared->merge_results(std::move(per_parent[p]));
      ASSERT_TRUE(merged) << merged.error().message();
      ASSERT_EQ(pairs_of(*merged), model(interval, parent_docs[p])) << "parent " << p;
    }
  }
}

}  // namespace
}  // namespace kest::agg::date_histogram
