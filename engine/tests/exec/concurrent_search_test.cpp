// Many threads searching one snapshot at once get exactly what one thread
// gets searching alone: the same hits in the same order with the same score
// bits, ids and sources, and the same exact totals, on one segment and on
// several (where concurrent searches also compete for the worker pool).

#include <gtest/gtest.h>

#include <barrier>
#include <bit>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "exec/execute.h"
#include "exec/scheduler.h"
#include "store_fixture.h"

namespace kest::exec {
namespace {

constexpr size_t kThreads = 8;
constexpr size_t kRounds = 6;

const char* const kQueries[] = {
    R"({"term": {"body": "alpha"}})",
    R"({"term": {"body": "kappa"}})",
    R"({"bool": {"must": [{"term": {"body": "alpha"}}, {"term": {"body": "beta"}}]}})",
    R"({"bool": {"should": [{"term": {"body": "gamma"}}, {"term": {"body": "delta"}},
                            {"term": {"body": "iota"}}]}})",
    R"({"match_all": {}})",
};

// Documents with explicit ids in segment 1 and generated ones elsewhere.
std::vector<std::string> documents(std::mt19937_64& rng, size_t n, bool explicit_ids) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps",
                                          "zeta",  "eta",  "theta", "iota",  "kappa"};
  std::vector<std::string> docs;
  for (size_t d = 0; d < n; ++d) {
    std::string text;
    const size_t length = 1 + rng() % 12;
    for (size_t w = 0; w < length; ++w) {
      text += words[std::min(rng() % words.size(), rng() % words.size())] + " ";
    }
    const std::string id = explicit_ids ? R"("_id": "doc-)" + std::to_string(d) + R"(", )" : "";
    docs.push_back("{" + id + R"("body": ")" + text + R"("})");
  }
  return docs;
}

std::shared_ptr<const search::SegmentStore> make_store(bool one_segment) {
  testing::StoreBuilder b(R"({"properties": {"body": {"type": "text"}}})");
  std::mt19937_64 rng(23);
  if (one_segment) return b.segment(1, documents(rng, 900, true), {4, 17, 300}).build();
  // Similar sizes (the pool arm) and uneven ones (the walk) in one store.
  for (auto [id, n] : {std::pair<uint64_t, size_t>{1, 300}, {2, 280}, {3, 40}, {4, 310}}) {
    b.segment(id, documents(rng, n, id == 1), {n / 3, n / 2});
  }
  return b.build();
}

struct Answer {
  std::vector<std::string> ids;
  std::vector<uint32_t> score_bits;
  std::vector<std::string> sources;
  TotalHits total;
  bool operator==(const Answer&) const = default;
};

Answer search(const std::shared_ptr<const search::SegmentStore>& store, const char* query) {
  const std::string body =
      std::string(R"({"query": )") + query + R"(, "size": 25, "track_total_hits": true})";
  const SearchExpression e = expression::parse_search(json::parse(body).value(), 10).value();
  results::SearchResults r = run_search(store, e).value();
  Answer out{{}, {}, {}, r.total()};
  for (size_t i = 0; i < r.hits().size(); ++i) {
    results::Hit hit = r.hit(i);
    out.ids.emplace_back(hit.id().value().value_or("<none>"));
    out.score_bits.push_back(std::bit_cast<uint32_t>(r.hits()[i].score));
    const std::optional<json::Value> source =
        hit.source_filtered(SourceFilter{SourceFilter::Whole{}}).value();
    out.sources.push_back(source ? json::to_string(*source) : "<none>");
  }
  return out;
}

TEST(ConcurrentSearch, ManyThreadsOnOneSnapshotMatchSequentialSearches) {
  for (bool one_segment : {true, false}) {
    SCOPED_TRACE(one_segment ? "one segment" : "four segments");
    const std::shared_ptr<const search::SegmentStore> store = make_store(one_segment);
    std::vector<Answer> expected;
    test_force_schedule(ForcedSchedule{ScheduleArm::Sequential, std::nullopt});
    for (const char* q : kQueries) expected.push_back(search(store, q));
    test_force_schedule(std::nullopt);
    for (const Answer& a : expected) ASSERT_FALSE(a.ids.empty());

    // Each thread keeps its own answers; they are compared after the join.
    std::vector<std::vector<Answer>> got(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (size_t round = 0; round < kRounds; ++round) {
          for (size_t k = 0; k < std::size(kQueries); ++k) {
            // Threads start at different queries, so different searches overlap.
            got[t].push_back(search(store, kQueries[(k + t) % std::size(kQueries)]));
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < kThreads; ++t) {
      ASSERT_EQ(got[t].size(), kRounds * std::size(kQueries));
      for (size_t i = 0; i < got[t].size(); ++i) {
        const size_t q = (i % std::size(kQueries) + t) % std::size(kQueries);
        EXPECT_EQ(got[t][i], expected[q]) << "thread " << t << ", query " << kQueries[q];
      }
    }
  }
}

}  // namespace
}  // namespace kest::exec
