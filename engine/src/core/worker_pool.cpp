#include "core/worker_pool.h"

#include <memory>
#include <mutex>
#include <thread>

#if KEST_STD_THREAD_POOL

// Plain std::thread workers, started per call, for ThreadSanitizer builds:
// TBB's scheduler is not instrumented, so TSan would report its internal
// hand-offs as races and miss the ones it hides. Threads started per call
// keep nested parallel_for calls free of deadlock without a task queue.

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace kest::pool {

namespace {

std::mutex g_mu;
size_t g_threads = 0;  // guarded by g_mu; 0 until the pool is built

size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

size_t threads_or_default() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_threads == 0) g_threads = hardware_threads();
  return g_threads;
}

}  // namespace

Result<void> set_num_threads(size_t num_threads) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_threads != 0) {
    return KestError::invalid_query(
        "failed to set thread pool: The global thread pool has already been initialized.");
  }
  if (num_threads > 4096) {
    return KestError::invalid_query("failed to set thread pool: thread count " +
                                    std::to_string(num_threads) + " exceeds the limit of 4096");
  }
  g_threads = num_threads == 0 ? hardware_threads() : num_threads;
  return ok();
}

bool exists() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_threads != 0;
}

size_t num_threads() { return threads_or_default(); }

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  // The calling thread is one of the workers.
  size_t helpers = std::min(count, threads_or_default());
  std::vector<std::thread> threads;
  for (size_t t = 1; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kest::pool

#else

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace kest::pool {

namespace {

std::mutex g_mu;
std::unique_ptr<tbb::task_arena> g_arena;  // guarded by g_mu until built

size_t default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

tbb::task_arena& arena() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_arena) {
    g_arena = std::make_unique<tbb::task_arena>(static_cast<int>(default_threads()));
    g_arena->initialize();
  }
  return *g_arena;
}

}  // namespace

Result<void> set_num_threads(size_t num_threads) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_arena) {
    return KestError::invalid_query(
        "failed to set thread pool: The global thread pool has already been initialized.");
  }
  size_t n = num_threads == 0 ? default_threads() : num_threads;
  if (n > 4096) {
    return KestError::invalid_query("failed to set thread pool: thread count " +
                                    std::to_string(n) + " exceeds the limit of 4096");
  }
  g_arena = std::make_unique<tbb::task_arena>(static_cast<int>(n));
  g_arena->initialize();
  return ok();
}

bool exists() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_arena != nullptr;
}

size_t num_threads() { return static_cast<size_t>(arena().max_concurrency()); }

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  tbb::task_arena& a = arena();
  a.execute([&] {
    tbb::task_group group;
    for (size_t i = 0; i < count; ++i) {
      group.run([&task, i] { task(i); });
    }
    group.wait();
  });
}

}  // namespace kest::pool

#endif  // KEST_STD_THREAD_POOL
