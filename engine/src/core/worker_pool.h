#pragma once

// The process-wide worker pool: sized once (explicitly or on first use) and
// never resized. Worker threads never touch Python objects.
//
// A thread that asks for parallel work always takes part in it: it runs
// tasks itself and the pool's idle workers join in. Nothing waits for a free
// worker, so many threads may run parallel work at once without queueing
// behind each other; when every worker is busy, the asking thread simply
// runs all of its tasks itself.

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace kest::pool {

// The refusal of set_num_threads once the pool exists. The pool is built by
// the first search or write that uses it as well, which a caller may not
// know: the text says what happened and what to do instead.
inline constexpr std::string_view kPoolRunning =
    "failed to set thread pool: the worker pool is already running and its size cannot "
    "change; call set_num_threads once, before the first search or write";

// Builds the pool with num_threads workers (0: one per CPU the process may
// run on, as its affinity mask tells; the machine's count when it cannot be
// read). The workers start at once and live until the process ends: no
// thread is ever started later, inside a task, where failing to start
// could only end the process. A pool built on first use keeps the workers
// that could start.
// Fails with InvalidQuery kPoolRunning when the pool already exists, and
// with OutOfMemory when not all workers could start (no pool is built).
Result<void> set_num_threads(size_t num_threads);

// Whether the pool has been built.
bool exists();

// The pool's worker count, building it with the default size if needed.
size_t num_threads();

// Workers that could join parallel work started now: the pool's size less
// the threads already busy with engine work (pool workers running tasks and
// the threads inside a Busy scope or a parallel_for). Builds the pool.
size_t room();

// Counts the calling thread as busy for its life, so that threads searching
// at the same time leave the workers their own searches may need. Nested
// scopes on one thread count once. Throws std::bad_alloc when a thread's
// first one cannot get the thread's flag.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool counted_;
};

// Runs task(i) for every i in [0, count) and waits for all of them: on the
// calling thread and on as many idle workers as help (at most count - 1,
// none when the pool has no room). Tasks must not throw except for internal
// failures and allocations that fail; the first is re-thrown on the calling
// thread after the tasks already started have finished, and tasks not yet
// started are skipped. Handing tasks to workers allocates nothing, and when
// it returns no worker is still inside the call: the caller may fork at once.
void parallel_for(size_t count, const std::function<void(size_t)>& task);

}  // namespace kest::pool
