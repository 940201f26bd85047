#include "exec/plain_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deletion/live_docs.h"
#include "fake_query.h"
#include "exec/execute.h"
#include "exec/finite_scores.h"
#include "segment/segment_reader.h"
#include "store_fixture.h"
#include "support/test_support.h"

namespace kest::exec {
namespace {

using testing::FakeQuery;
using testing::FakeSpec;
using testing::Posting;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Expected {
  std::vector<HitRef> hits;
  uint64_t total = 0;
};

bool model_before(const HitRef& a, const HitRef& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return std::pair(a.segment, a.doc) < std::pair(b.segment, b.doc);
}

// Every live match, ordered, then paged: what any arm must give.
Expected brute_force(const search::SegmentStore& store, const FakeSpec& spec, uint64_t size,
                     uint64_t from) {
  Expected out;
  std::vector<HitRef> all;
  for (const search::StoreSegment& s : store.segments()) {
    const auto it = spec.lists.find(s.id.value);
    if (it == spec.lists.end()) continue;
    const deletion::LiveDocs* live = s.reader->live_docs();
    for (const Posting& p : it->second) {
      if (live != nullptr && !live->is_live(p.doc)) continue;
      all.push_back(HitRef{s.id, p.doc, p.score, {}, {}});
    }
  }
  out.total = all.size();
  std::sort(all.begin(), all.end(), model_before);
  const uint64_t end = std::min<uint64_t>(page_end(size, from), all.size());
  for (uint64_t i = from; i < end; ++i) out.hits.push_back(all[i]);
  return out;
}

// Hits compare by segment, document and score bits (NaN equal to NaN).
void expect_same_hits(const std::vector<HitRef>& got, const std::vector<HitRef>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].segment, want[i].segment);
    EXPECT_EQ(got[i].doc, want[i].doc);
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score));
  }
}

const ForcedSchedule kSchedules[] = {
    {ScheduleArm::Sequential, std::nullopt}, {ScheduleArm::AllParallel, std::nullopt},
    {ScheduleArm::Walk, std::nullopt},       {ScheduleArm::Walk, 0},
    {ScheduleArm::Walk, 1},                  {ScheduleArm::Walk, 3},
};

std::string schedule_name(const ForcedSchedule& f) {
  const char* arm = f.arm == ScheduleArm::Sequential
                        ? "sequential"
                        : (f.arm == ScheduleArm::AllParallel ? "parallel" : "walk");
  return std::string(arm) + (f.handover_at ? "@" + std::to_string(*f.handover_at) : "");
}

class ForceSchedule {
 public:
  explicit ForceSchedule(const ForcedSchedule& f) { test_force_schedule(f); }
  ~ForceSchedule() { test_force_schedule(std::nullopt); }
};

// Four segments (ids out of store order, sizes uneven) with deletions, and
// random matches with many tied scores.
class PlainSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StoreBuilder b(R"({"properties": {"tag": {"type": "keyword"}}})");
    const std::vector<std::pair<uint64_t, size_t>> shape = {{4, 60}, {2, 300}, {7, 35}, {1, 500}};
    for (auto [id, n] : shape) {
      std::vector<size_t> deleted;
      for (size_t i = id % 3; i < n; i += 7) deleted.push_back(i);
      b.segment(id, std::vector<std::string>(n, R"({"tag": "a"})"), deleted);
    }
    store_ = b.build();
  }

  // With with_special, one match in 20 scores `special` instead.
  FakeSpec random_spec(uint64_t seed, bool with_special, float special = kNaN) const {
    std::mt19937_64 rng(seed);
    FakeSpec spec;
    std::bernoulli_distribution take(0.4);
    std::uniform_int_distribution<int> halves(1, 8);
    std::bernoulli_distribution odd(with_special ? 0.05 : 0.0);
    for (const search::StoreSegment& s : store_->segments()) {
      std::vector<Posting>& list = spec.lists[s.id.value];
      for (DocId d = 0; d < s.doc_count; ++d) {
        if (!take(rng)) continue;
        list.push_back({d, odd(rng) ? special : static_cast<float>(halves(rng)) / 2.0f});
      }
    }
    return spec;
  }

  Result<ScoringResults> run(const FakeSpec& spec, uint64_t size, uint64_t from,
                             CountPolicy policy = {}) const {
    search::Searcher searcher(*store_);
    const FakeQuery q(spec);
    return search_query(searcher, q, page_end(size, from), from, policy);
  }

  std::shared_ptr<const search::SegmentStore> store_;
};

TEST_F(PlainSearchTest, EveryArmMatchesTheBruteForceModel) {
  const std::pair<uint64_t, uint64_t> pages[] = {{10, 0}, {5, 7}, {1, 0}, {1000, 0}, {0, 0}};
  bool some_pruned = false;
  for (uint64_t seed : kest::testing::test_seeds(3)) {
    // The scorer loop, the query's bulk path, and prepared suppliers' bulk
    // path (taken where the walk built the supplier) beside the loop.
    for (int mode : {0, 1, 2}) {
      const bool bulk = mode == 1;
      FakeSpec spec = random_spec(seed, false);
      spec.bulk = bulk;
      spec.supplier_bulk = mode == 2;
      for (const ForcedSchedule& f : kSchedules) {
        const ForceSchedule forced(f);
        for (auto [size, from] : pages) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " mode " + std::to_string(mode) + " " +
                       schedule_name(f) + " size " + std::to_string(size) + " from " +
                       std::to_string(from));
          const Expected want = brute_force(*store_, spec, size, from);
          // Exact counting: identical hits and totals on every arm.
          const ScoringResults exact = run(spec, size, from, {UINT64_MAX}).value();
          expect_same_hits(exact.hits, want.hits);
          EXPECT_EQ(exact.total, want.total);
          EXPECT_FALSE(exact.lower_bound);
          // Pruning: the same hits; a total below the truth says so.
          const ScoringResults pruned = run(spec, size, from).value();
          expect_same_hits(pruned.hits, want.hits);
          EXPECT_LE(pruned.total, want.total);
          if (pruned.total < want.total) {
            EXPECT_TRUE(pruned.lower_bound);
            some_pruned = true;
          }
          if (size + from == 0) {
            EXPECT_EQ(pruned.total, want.total);  // k = 0 never prunes
            EXPECT_FALSE(pruned.lower_bound);
          }
        }
      }
    }
  }
  EXPECT_TRUE(some_pruned);  // the scorers were really told minimums
}

// A prepared supplier that scores in bulk answers for its segment: the bound
// query's bulk path, which would redo the supplier's work, is not asked.
TEST_F(PlainSearchTest, PreparedSuppliersScoreBeforeTheQuery) {
  FakeSpec spec = random_spec(7, false);
  spec.bulk = true;
  const search::StoreSegment& segment = store_->segments()[0];
  const std::vector<Posting>& list = spec.lists[segment.id.value];
  const auto live = static_cast<uint64_t>(std::count_if(list.begin(), list.end(), [&](const Posting& p) {
    return segment.reader->live_docs() == nullptr || segment.reader->live_docs()->is_live(p.doc);
  }));
  for (bool supplier_bulk : {false, true}) {
    SCOPED_TRACE(supplier_bulk ? "supplier bulk" : "query bulk");
    spec.supplier_bulk = supplier_bulk;
    const testing::FakeBoundQuery q(spec);
    SharedMinScore shared_min;
    const PlainContext context{3, q, shared_min, {}};
    std::unique_ptr<query::ScorerSupplier> supplier = q.scorer_supplier(*segment.reader).value();
    const SegmentResult<SegmentTopDocs> r =
        search_query_segment(segment, context, Prepared::with(std::move(supplier))).value();
    EXPECT_EQ(r.count, live);
    EXPECT_EQ(r.collector.heap.size(), std::min<uint64_t>(3, live));
    EXPECT_EQ(q.bulk_calls.load(), supplier_bulk ? 0u : 1u);
    // A walk that found no supplier leaves nothing to score.
    const SegmentResult<SegmentTopDocs> none =
        search_query_segment(segment, context, Prepared::with(nullptr)).value();
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(q.bulk_calls.load(), supplier_bulk ? 0u : 1u);
  }
}

TEST_F(PlainSearchTest, PruningCountsStayExactUpToTheRequestedLimit) {
  const FakeSpec spec = random_spec(11, false);
  const Expected want = brute_force(*store_, spec, 3, 0);
  // Every segment has fewer matches than 400, so nothing is ever pruned.
  const ScoringResults r = run(spec, 3, 0, {400}).value();
  EXPECT_EQ(r.total, want.total);
  EXPECT_FALSE(r.lower_bound);
  expect_same_hits(r.hits, want.hits);
  const TotalHits reported =
      report_total(r.total, r.lower_bound, TrackTotalHits{TrackTotalHits::Mode::UpTo, 400});
  EXPECT_EQ(reported, (TotalHits{std::min<uint64_t>(want.total, 400), want.total > 400}));
}

// Counted up to n, a segment whose matches number exactly n reports an
// exact total: its scorer is told no minimum (so may skip nothing) until it
// has counted past n. One below, the total exceeds the limit; one above, it
// is exact again.
TEST_F(PlainSearchTest, ExactlyTheLimitIsReportedExact) {
  FakeSpec spec = random_spec(13, false);
  const uint64_t only = store_->segments().back().id.value;
  for (auto it = spec.lists.begin(); it != spec.lists.end();) {
    it = it->first == only ? std::next(it) : spec.lists.erase(it);
  }
  const Expected want = brute_force(*store_, spec, 3, 0);
  ASSERT_GT(want.total, 3u);
  for (const uint64_t limit : {want.total - 1, want.total, want.total + 1}) {
    SCOPED_TRACE(limit);
    const ScoringResults r = run(spec, 3, 0, {limit}).value();
    expect_same_hits(r.hits, want.hits);
    const TotalHits reported =
        report_total(r.total, r.lower_bound, TrackTotalHits{TrackTotalHits::Mode::UpTo, limit});
    EXPECT_EQ(reported.value, std::min(want.total, limit));
    EXPECT_EQ(reported.lower_bound, want.total > limit);
  }
}

// A ranked hit scored NaN or infinity fails the search under every
// schedule. NaN ranks after every number, so a page that the numbers fill
// never ranks it and answers as the model does; an infinity ranks first and
// fails every page, one past it included. (The fake scorer yields no
// negative score, so -infinity is left to the end-to-end tests.)
TEST_F(PlainSearchTest, NonFiniteScoresFailTheSearchOnlyWhenRanked) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float special;
    const char* shown;
    bool after_numbers;
  };
  for (const Case& c : {Case{kNaN, "NaN", true}, Case{inf, "Infinity", false}}) {
    SCOPED_TRACE(c.shown);
    const FakeSpec spec = random_spec(5, true, c.special);
    const Expected all = brute_force(*store_, spec, 100000, 0);
    uint64_t numbers = 0;
    for (const HitRef& h : all.hits) numbers += std::isfinite(h.score) ? 1 : 0;
    ASSERT_LT(numbers, all.hits.size());
    for (const ForcedSchedule& f : kSchedules) {
      SCOPED_TRACE(schedule_name(f));
      const ForceSchedule forced(f);
      const std::pair<uint64_t, uint64_t> failing[] = {{100000, 0}, {1, 0}, {1, 50}};
      for (const auto& [size, from] : failing) {
        if (c.after_numbers && size < 100000) continue;
        const Result<ScoringResults> r = run(spec, size, from);
        ASSERT_FALSE(r.has_value()) << size << "/" << from;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
        EXPECT_EQ(r.error().message(), non_finite_score_message(c.special));
      }
      if (c.after_numbers) {
        expect_same_hits(run(spec, numbers, 0).value().hits,
                         brute_force(*store_, spec, numbers, 0).hits);
      }
    }
  }
}

TEST_F(PlainSearchTest, PagingAndHugeWindows) {
  const FakeSpec spec = random_spec(7, false);
  const Expected all = brute_force(*store_, spec, 100000, 0);
  struct Case {
    uint64_t size;
    uint64_t from;
  };
  const Case cases[] = {
      {10, all.total},                  // from at the end
      {10, all.total + 5},              // from beyond the hits
      {UINT64_MAX, 0},                  // saturating k, nothing reserved up front
      {UINT64_MAX, UINT64_MAX},         // size + from overflows
      {3, UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.from));
    const ScoringResults r = run(spec, c.size, c.from).value();
    const Expected want = brute_force(*store_, spec, c.size, c.from);
    expect_same_hits(r.hits, want.hits);
    EXPECT_EQ(r.total, all.total);  // k covers every match: no pruning either
  }
  EXPECT_EQ(page_end(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(page_end(3, 4), 7u);
}

TEST_F(PlainSearchTest, FirstErrorEndsTheSearchFromAnySegmentPosition) {
  for (const ForcedSchedule& f : kSchedules) {
    const ForceSchedule forced(f);
    for (const search::StoreSegment& s : store_->segments()) {
      for (int where = 0; where < 3; ++where) {  // supplier, scorer, bulk scoring
        SCOPED_TRACE(schedule_name(f) + " segment " + s.id.display() + " step " +
                     std::to_string(where));
        FakeSpec spec = random_spec(3, false);
        if (where == 1) {
          spec.failing_scorers = {s.id.value};
        } else {
          spec.failing_suppliers = {s.id.value};
          spec.bulk = where == 2;
        }
        const Result<ScoringResults> r = run(spec, 10, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), testing::fake_failure(s.id.value));
      }
    }
  }
  // Two failing segments on the pool: one of their errors, nothing partial.
  const ForceSchedule forced({ScheduleArm::AllParallel, std::nullopt});
  FakeSpec spec = random_spec(3, false);
  spec.failing_suppliers = {2, 1};
  const Result<ScoringResults> r = run(spec, 10, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == testing::fake_failure(1) || r.error() == testing::fake_failure(2));
}

TEST(SharedMinScore, OnlyRisesUnderConcurrentRaises) {
  SharedMinScore m;
  EXPECT_EQ(m.load(), 0.0f);
  m.raise(-1.0f);
  EXPECT_EQ(m.load(), 0.0f);
  m.raise(kNaN);
  EXPECT_EQ(m.load(), 0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10000; ++i) m.raise(static_cast<float>(i * 4 + t));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m.load(), 39999.0f);
}

TEST(ReportTotal, TrackTotalHitsModes) {
  using M = TrackTotalHits::Mode;
  struct Case {
    uint64_t total;
    bool lower_bound;
    TrackTotalHits track;
    TotalHits expected;
  };
  const Case cases[] = {
      {42, false, {M::Exact, 0, false}, {42, false}},
      {42, true, {M::Exact, 0, false}, {42, true}},
      {42, false, {M::Exact, 0, true}, {42, false}},
      {42, false, {M::Off, 0, false}, {0, true}},
      {42, false, {M::UpTo, 100, false}, {42, false}},
      {42, true, {M::UpTo, 100, false}, {42, true}},
      {10000, false, {M::UpTo, 10000, false}, {10000, false}},
      {10001, false, {M::UpTo, 10000, false}, {10000, true}},
      {5, false, {M::UpTo, 0, false}, {0, true}},
      {0, false, {M::UpTo, 0, false}, {0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.track.limit));
    EXPECT_EQ(report_total(c.total, c.lower_bound, c.track), c.expected);
  }
  EXPECT_EQ(CountPolicy::from({M::Exact, 0, false}).exact_up_to, 0u);
  EXPECT_EQ(CountPolicy::from({M::Exact, 0, true}).exact_up_to, UINT64_MAX);
  EXPECT_EQ(CountPolicy::from({M::Off, 0, false}).exact_up_to, 0u);
  EXPECT_EQ(CountPolicy::from({M::UpTo, 7, false}).exact_up_to, 7u);
}

}  // namespace
}  // namespace kest::exec
