// Searches from several threads that hand their segments to the worker pool
// while a writer commits beside them (its segment builds use the pool too),
// at each pool size from 1 to 16, then a child forked right after them that
// searches on a pool of its own. The ThreadSanitizer build runs this on the
// pool that ships (make test-tsan); a pool size is set once per process, and
// CTest runs each size in a process of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_pool.h"
#include "exec/scheduler.h"
#include "index/index_test_util.h"
#include "storage/storage_test_util.h"
#include "support/test_support.h"

namespace kest::index {
namespace {

using testing::create_index;
using testing::doc;

constexpr std::string_view kBody = R"({"mappings":{"properties":{"body":{"type":"text"}}}})";
constexpr size_t kSearchers = 4;
constexpr size_t kSearchesEach = 6;
constexpr uint64_t kSegments = 6;
constexpr uint64_t kDocsPerSegment = 8;
constexpr uint64_t kWriterCommits = 4;
constexpr uint64_t kDocsPerCommit = 5;

// Documents whose body holds `word`, as the snapshot the search reads
// counts them.
Result<uint64_t> total_of(Index& index, std::string_view word) {
  KEST_ASSIGN_OR_RETURN(
      exec::results::SearchResults results,
      index.search(doc(R"({"query":{"match":{"body":")" + std::string(word) +
                       R"("}},"track_total_hits":true,"size":3})"),
                   10));
  return results.total().value;
}

// The schedules that hand segments to the pool, taken in turns: every
// segment at once, and a walk handing the rest over after its first step.
void force_pool_schedule(size_t turn) {
  exec::test_force_schedule(turn % 2 == 0
                                ? exec::ForcedSchedule{exec::ScheduleArm::AllParallel, {}}
                                : exec::ForcedSchedule{exec::ScheduleArm::Walk, 0});
}

std::vector<json::Value> documents(std::string_view word, uint64_t count) {
  std::vector<json::Value> out;
  for (uint64_t i = 0; i < count; ++i) {
    out.push_back(doc(R"({"body":")" + std::string(word) + " item" + std::to_string(i) + R"("})"));
  }
  return out;
}

// The child's exit code: 0 when its pool has the parent's size and its
// parallel searches, from two threads at once, find every document.
int search_in_child(const Index& parent_handle, size_t threads) {
  if (pool::num_threads() != threads) return 1;
  Result<std::unique_ptr<Index>> index = parent_handle.open_again_in_child();
  if (!index) return 2;
  std::atomic<int> code{0};
  std::vector<std::thread> searchers;
  for (size_t t = 0; t < 2; ++t) {
    searchers.emplace_back([&, t] {
      for (size_t turn = t; turn < t + 4; ++turn) {
        force_pool_schedule(turn);
        Result<uint64_t> stable = total_of(**index, "stable");
        Result<uint64_t> fresh = total_of(**index, "fresh");
        if (!stable || *stable != kSegments * kDocsPerSegment) code = 3;
        if (!fresh || *fresh != kWriterCommits * kDocsPerCommit) code = 4;
      }
    });
  }
  for (std::thread& t : searchers) t.join();
  return code.load();
}

class ParallelSearch : public ::testing::TestWithParam<size_t> {};

TEST_P(ParallelSearch, BesideAWriterAndInAChildForkedAfterThem) {
  const size_t threads = GetParam();
  if (!pool::exists()) {
    ASSERT_TRUE(pool::set_num_threads(threads));
  } else if (pool::num_threads() != threads) {
    GTEST_SKIP() << "this process's pool has " << pool::num_threads()
                 << " threads; each size runs in a process of its own";
  }
  kest::testing::TempDir tmp;
  std::unique_ptr<Index> index = create_index(tmp.file("index.kest"), kBody);
  ASSERT_NE(index, nullptr);
  for (uint64_t s = 0; s < kSegments; ++s) {
    ASSERT_TRUE(index->bulk(documents("stable", kDocsPerSegment)));
  }
  ASSERT_GT(index->reader_snapshot().value()->segments().size(), 1u);

  // Documents of the writer's commits: a search sees each commit whole, and
  // every one that finished before it started.
  std::atomic<uint64_t> committed{0};
  std::atomic<bool> failed{false};
  std::latch start(kSearchers + 1);
  std::vector<std::thread> searchers;
  for (size_t s = 0; s < kSearchers; ++s) {
    searchers.emplace_back([&, s] {
      start.arrive_and_wait();
      for (size_t turn = s; turn < s + kSearchesEach; ++turn) {
        force_pool_schedule(turn);
        const uint64_t before = committed.load();
        Result<uint64_t> stable = total_of(*index, "stable");
        Result<uint64_t> fresh = total_of(*index, "fresh");
        if (!stable || *stable != kSegments * kDocsPerSegment || !fresh || *fresh < before ||
            *fresh % kDocsPerCommit != 0 || *fresh > kWriterCommits * kDocsPerCommit) {
          failed = true;
        }
      }
    });
  }
  std::thread writer([&] {
    start.arrive_and_wait();
    for (uint64_t c = 0; c < kWriterCommits; ++c) {
      if (!index->bulk(documents("fresh", kDocsPerCommit))) failed = true;
      committed += kDocsPerCommit;
    }
  });
  for (std::thread& t : searchers) t.join();
  writer.join();
  EXPECT_FALSE(failed.load());

  // Forked straight after the parallel searches, with the workers just
  // back from them.
  if (!kest::testing::forked_child_may_start_threads()) {
    GTEST_SKIP() << "ThreadSanitizer needs die_after_fork=0 to let a forked child start threads";
  }
  force_pool_schedule(0);
  ASSERT_EQ(total_of(*index, "fresh").value(), kWriterCommits * kDocsPerCommit);
  const pid_t child = storage::testing::spawn([&] { return search_in_child(*index, threads); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(storage::testing::wait_exit_code(child), 0);
  exec::test_force_schedule(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, ParallelSearch, ::testing::Range<size_t>(1, 17));

}  // namespace
}  // namespace kest::index
