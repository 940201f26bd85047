// Real queries over a multi-segment index: every scheduling arm gives the same
// hits (ids, order, score bits) as the exhaustive ranking's head, with exact
// counting and when pruned. A pruned search's segments start from a minimum
// that depends on the arm and, on the pool, on timing, so a score that moved
// with pruning would show here as a flaky last bit; with exact counting the
// totals match too.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "exec/execute.h"
#include "exec/scheduler.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

struct RankedHit {
  std::string id;
  uint32_t score_bits = 0;
  bool operator==(const RankedHit&) const = default;
};

struct Ranked {
  std::vector<RankedHit> hits;
  TotalHits total;
};

std::shared_ptr<const search::SegmentStore> make_store() {
  testing::StoreBuilder b(R"({"properties": {"body": {"type": "text"}}})");
  std::mt19937_64 rng(17);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps",
                                          "zeta",  "eta",  "theta", "iota",  "kappa"};
  // Store order differs from id order; sizes uneven; some deletions.
  for (auto [id, n] : {std::pair<uint64_t, size_t>{3, 150}, {1, 400}, {4, 90}, {2, 260}}) {
    std::vector<std::string> docs;
    std::vector<size_t> deleted;
    for (size_t d = 0; d < n; ++d) {
      std::string text;
      const size_t length = 1 + rng() % 12;
      for (size_t w = 0; w < length; ++w) {
        // The smaller of two draws: early words are frequent, kappa rare.
        text += words[std::min(rng() % words.size(), rng() % words.size())] + " ";
      }
      docs.push_back(R"({"body": ")" + text + R"("})");
      if (rng() % 9 == 0) deleted.push_back(d);
    }
    b.segment(id, docs, deleted);
  }
  return b.build();
}

Ranked search(const std::shared_ptr<const search::SegmentStore>& store, const std::string& query,
              uint64_t size, bool exact) {
  const std::string body = R"({"query": )" + query + R"(, "size": )" + std::to_string(size) +
                           (exact ? R"(, "track_total_hits": true})" : "}");
  const SearchExpression e = expression::parse_search(json::parse(body).value(), 10).value();
  results::SearchResults r = run_search(store, e).value();
  Ranked out{{}, r.total()};
  for (size_t i = 0; i < r.hits().size(); ++i) {
    out.hits.push_back(
        {std::string(r.hit(i).id().value().value_or("?")),
         std::bit_cast<uint32_t>(r.hits()[i].score)});
  }
  return out;
}

void PrintTo(const RankedHit& h, std::ostream* os) {
  *os << h.id << "@" << std::bit_cast<float>(h.score_bits) << "#" << h.score_bits;
}

const ForcedSchedule kSchedules[] = {
    {ScheduleArm::Sequential, std::nullopt}, {ScheduleArm::AllParallel, std::nullopt},
    {ScheduleArm::Walk, std::nullopt},       {ScheduleArm::Walk, 0},
    {ScheduleArm::Walk, 2},
};

TEST(ArmEquivalence, RealQueriesGiveTheSameHitsOnEveryArm) {
  const std::shared_ptr<const search::SegmentStore> store = make_store();
  const char* queries[] = {
      R"({"term": {"body": "alpha"}})",
      R"({"term": {"body": "kappa"}})",
      R"({"bool": {"must": [{"term": {"body": "alpha"}}, {"term": {"body": "beta"}}]}})",
      R"({"bool": {"should": [{"term": {"body": "gamma"}}, {"term": {"body": "delta"}},
                              {"term": {"body": "iota"}}]}})",
      R"({"bool": {"should": [{"term": {"body": "alpha"}}, {"term": {"body": "eta"}}],
                   "must_not": [{"term": {"body": "beta"}}]}})",
      R"({"dis_max": {"queries": [{"term": {"body": "beta"}}, {"term": {"body": "zeta"}}],
                      "tie_breaker": 0.3}})",
      R"({"terms": {"body": ["theta", "eps"]}})",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    test_force_schedule(ForcedSchedule{ScheduleArm::Sequential, std::nullopt});
    const Ranked full = search(store, q, 100000, true);
    test_force_schedule(std::nullopt);
    ASSERT_GT(full.hits.size(), 10u);
    ASSERT_EQ(full.total, (TotalHits{full.hits.size(), false}));
    const std::vector<RankedHit> head(full.hits.begin(), full.hits.begin() + 10);
    for (const ForcedSchedule& f : kSchedules) {
      SCOPED_TRACE(static_cast<int>(f.arm) * 10 + static_cast<int>(f.handover_at.value_or(9)));
      test_force_schedule(f);
      const Ranked exact = search(store, q, 10, true);
      const Ranked pruned = search(store, q, 10, false);
      const Ranked all = search(store, q, 100000, false);
      test_force_schedule(std::nullopt);
      EXPECT_EQ(exact.hits, head);
      EXPECT_EQ(exact.total, full.total);
      EXPECT_EQ(pruned.hits, head);
      EXPECT_LE(pruned.total.value, full.total.value);
      if (pruned.total.value < full.total.value) {
        EXPECT_TRUE(pruned.total.lower_bound);
      }
      EXPECT_EQ(all.hits, full.hits);
      EXPECT_EQ(all.total, full.total);
    }
  }
}

}  // namespace
}  // namespace kest::exec
