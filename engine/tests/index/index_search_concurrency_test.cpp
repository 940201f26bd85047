// Searches from many threads at once while commits go on: each search sees
// every commit that finished before it started, whichever thread's refresh
// builds the snapshot, and a refresh for an older commit never puts an older
// snapshot back.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "exec/search_expression.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

constexpr size_t kThreads = 8;

uint64_t match_all_total(Index& index) {
  const exec::SearchExpression request =
      exec::SearchExpression::from_json(
          json::parse(R"({"query": {"match_all": {}}, "track_total_hits": true})").value(), 0)
          .value();
  return index.search(request).value().total().value;
}

TEST(IndexSearchConcurrency, EverySearchSeesTheCommitsBeforeIt) {
  kest::testing::TempDir tmp;
  std::unique_ptr<Index> index =
      Index::create_from_json(tmp.file("index.kest"), json::parse("{}").value()).value();
  for (uint64_t commit = 1; commit <= 5; ++commit) {
    ASSERT_TRUE(index->add(json::parse(R"({"n": )" + std::to_string(commit) + "}").value()));
    // Every thread finds the snapshot behind at once and refreshes.
    std::vector<uint64_t> seen(kThreads, 0);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = match_all_total(*index);
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(seen, std::vector<uint64_t>(kThreads, commit));
  }
}

TEST(IndexSearchConcurrency, SearchesRunBesideCommitsAndNeverGoBack) {
  kest::testing::TempDir tmp;
  std::unique_ptr<Index> index =
      Index::create_from_json(tmp.file("index.kest"), json::parse("{}").value()).value();
  constexpr uint64_t kCommits = 20;
  std::atomic<uint64_t> committed{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> searchers;
  for (size_t t = 0; t < kThreads; ++t) {
    searchers.emplace_back([&] {
      uint64_t last = 0;
      while (committed.load() < kCommits) {
        const uint64_t before = committed.load();
        const uint64_t total = match_all_total(*index);
        // At least what was committed before the search, never less than
        // this thread saw before.
        if (total < before || total < last) failed.store(true);
        last = total;
      }
    });
  }
  for (uint64_t i = 1; i <= kCommits; ++i) {
    ASSERT_TRUE(index->add(json::parse("{}").value()));
    committed.store(i);
  }
  for (std::thread& th : searchers) th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(match_all_total(*index), kCommits);
}

}  // namespace
}  // namespace kest::index
