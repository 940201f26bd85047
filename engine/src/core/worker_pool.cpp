#include "core/worker_pool.h"

#include <memory>
#include <mutex>
#include <thread>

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
