// The worker pool: every task runs exactly once whoever runs it, many
// threads may run parallel work at once (nested too) without waiting for
// each other, a pool without room leaves all the work to the caller, a
// failure comes back to the caller, and a child forked while other threads
// run parallel work has a pool of its own that works.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/check.h"
#include "core/worker_pool.h"
#include "support/test_support.h"

namespace kest::pool {
namespace {

// How often parallel_for(count) ran each index.
std::vector<int> run_counts(size_t count) {
  std::vector<std::atomic<int>> runs(count);
  parallel_for(count, [&](size_t i) { runs[i].fetch_add(1); });
  std::vector<int> out;
  for (const auto& r : runs) out.push_back(r.load());
  return out;
}

// Helpers leave the pool shortly after the work they joined is done: wait
// until every worker is idle again.
void wait_until_idle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (room() != num_threads() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(room(), num_threads());
}

// Threads inside engine work (each holding a Busy) until released, which
// the destructor does too.
class BusyThreads {
 public:
  explicit BusyThreads(size_t count) : inside_(static_cast<std::ptrdiff_t>(count)) {
    for (size_t t = 0; t < count; ++t) {
      threads_.emplace_back([this] {
        const Busy scope;
        inside_.count_down();
        release_.wait();
      });
    }
    inside_.wait();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  ~BusyThreads() { release(); }

  void release() {
    if (threads_.empty()) return;
    release_.count_down();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::latch inside_;
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

TEST(WorkerPool, EveryTaskRunsExactlyOnce) {
  for (size_t count : {0u, 1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(run_counts(count), std::vector<int>(count, 1));
  }
}

TEST(WorkerPool, ConcurrentCallersAndNestedWorkAllFinish) {
  constexpr size_t kCallers = 8;
  constexpr size_t kOuter = 16;
  constexpr size_t kInner = 50;
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kOuter * kInner);
  std::barrier start(kCallers);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      parallel_for(kOuter, [&](size_t o) {
        parallel_for(kInner, [&](size_t i) { runs[c][o * kInner + i].fetch_add(1); });
      });
    });
  }
  for (std::thread& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    for (size_t i = 0; i < kOuter * kInner; ++i) ASSERT_EQ(runs[c][i].load(), 1) << c << " " << i;
  }
}

TEST(WorkerPool, BusyThreadsTakeRoomOnce) {
  const size_t threads = num_threads();
  ASSERT_GE(threads, 1u);
  wait_until_idle();
  {
    const Busy outer;
    EXPECT_EQ(room(), threads - 1);
    const Busy nested;
    EXPECT_EQ(room(), threads - 1);
  }
  EXPECT_EQ(room(), threads);
}

TEST(WorkerPool, WithoutRoomTheCallerRunsEverything) {
  const size_t threads = num_threads();
  wait_until_idle();
  // Other threads busy with engine work take every worker's place.
  BusyThreads holders(threads);
  EXPECT_EQ(room(), 0u);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  parallel_for(64, [&](size_t) {
    std::lock_guard<std::mutex> lock(mu);
    ran_on.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
  holders.release();
  wait_until_idle();
}

// When parallel_for returns, no worker is still inside it (a worker queued
// for the call but late to it, or just leaving it, that would then hold its
// reservation and might be freeing memory at the caller's next fork): the
// whole pool has room again at once. Many short calls, as parallel segment
// searches make, give late workers their chance.
TEST(WorkerPool, NoWorkerIsLeftInACallThatReturned) {
  const size_t threads = num_threads();
  wait_until_idle();
  std::atomic<size_t> ran{0};
  for (size_t call = 0; call < 2000; ++call) {
    parallel_for(threads + 1, [&](size_t) { ran.fetch_add(1, std::memory_order_relaxed); });
    ASSERT_EQ(room(), threads) << "call " << call;
  }
  EXPECT_EQ(ran.load(), 2000 * (threads + 1));
}

TEST(WorkerPool, AFailureReachesTheCallerAfterTheRunningTasks) {
  std::atomic<int> running{0};
  std::atomic<int> after_return{0};
  EXPECT_THROW(parallel_for(200,
                            [&](size_t i) {
                              running.fetch_add(1);
                              if (i == 3) KEST_CHECK_MSG(false, "task 3 fails");
                              std::this_thread::yield();
                              running.fetch_sub(1);
                            }),
               InternalError);
  // Every task that started has finished (the failing one never decrements).
  EXPECT_EQ(running.load(), 1);
  // The pool is usable afterwards.
  parallel_for(10, [&](size_t) { after_return.fetch_add(1); });
  EXPECT_EQ(after_return.load(), 10);
}

TEST(WorkerPool, SizeIsSetOnce) {
  num_threads();  // builds the pool if no test did yet
  EXPECT_TRUE(exists());
  const Result<void> again = set_num_threads(2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "failed to set thread pool: the worker pool is already running and its size cannot "
            "change; call set_num_threads once, before the first search or write");
}

// Whether two tasks of one parallel_for ran at the same time, each waiting
// (for a while) until the other has started: only a helper running beside
// the caller lets both through.
bool ran_side_by_side() {
  // Helpers of earlier work may not have left yet, and leave no room.
  const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (room() != num_threads() && std::chrono::steady_clock::now() < idle_by) {
    std::this_thread::yield();
  }
  std::atomic<int> started{0};
  std::atomic<bool> met{true};
  parallel_for(2, [&](size_t) {
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  return met.load();
}

// The child's exit code: 0 when its pool is the parent's size, refuses a
// new size, runs every task once and has helpers that run beside the caller.
int check_pool_in_child(size_t parent_threads) {
  if (!exists() || num_threads() != parent_threads || set_num_threads(2).has_value()) return 1;
  if (room() != parent_threads) return 2;
  if (run_counts(1000) != std::vector<int>(1000, 1)) return 3;
  if (!ran_side_by_side()) return 4;
  return 0;
}

// The exit code of the child, or -1 when it did not end within a minute
// (it is killed then).
int exit_code_within_a_minute(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether every thread of this process but the calling one is asleep (state
// S in /proc: waiting on a futex, as a worker between jobs or a thread at a
// latch does). A thread inside the allocator is running, or waits for one
// that is.
bool others_asleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has ended
    // The state follows the command name, which is in parentheses and may
    // hold any character.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || line.size() < name_end + 3) return false;
    if (line[name_end + 2] != 'S') return false;
  }
  return true;
}

// Whether, within half a minute, every worker is idle (busy_elsewhere
// threads hold engine work) and every other thread asleep: no thread of the
// pool is then inside the allocator at the next fork. The sanitizer's
// allocator does not guard itself across fork, and a lock it held there
// would stay held in the child.
bool settled(size_t busy_elsewhere = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (room() + busy_elsewhere == num_threads() && others_asleep()) return true;
    std::this_thread::yield();
  }
  return false;
}

// The pool has run parallel work (its workers exist) and other threads are
// inside engine work at the fork.
TEST(WorkerPool, AChildForkedWhileThreadsAreBusyHasAWorkingPool) {
  if (!kest::testing::forked_child_may_start_threads()) {
    GTEST_SKIP() << "ThreadSanitizer needs die_after_fork=0 to let a forked child start threads";
  }
  constexpr size_t kBusy = 3;
  const size_t threads = num_threads();
  if (threads <= kBusy) GTEST_SKIP() << "needs a pool larger than the busy threads";
  ASSERT_TRUE(ran_side_by_side());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run_counts(1000), std::vector<int>(1000, 1));
    BusyThreads busy(kBusy);
    ASSERT_TRUE(settled(kBusy));
    ASSERT_EQ(room(), threads - kBusy);

    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(check_pool_in_child(threads));
    ASSERT_GT(pid, 0);
    // A grandchild finds the pool its parent rebuilt gone the same way.
    const pid_t outer = ::fork();
    if (outer == 0) {
      run_counts(1000);
      if (!settled()) ::_exit(11);
      const pid_t inner = ::fork();
      if (inner == 0) ::_exit(check_pool_in_child(threads));
      ::_exit(exit_code_within_a_minute(inner) == 0 ? 0 : 10);
    }
    ASSERT_GT(outer, 0);
    EXPECT_EQ(exit_code_within_a_minute(pid), 0);
    EXPECT_EQ(exit_code_within_a_minute(outer), 0);
    busy.release();
  }
  EXPECT_TRUE(ran_side_by_side());
}

}  // namespace
}  // namespace kest::pool
