#include "core/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/fork_generation.h"
#include "core/per_thread.h"
#include "core/thread_memory.h"

namespace kest::pool {

namespace {

constexpr size_t kMaxThreads = 4096;
// The widest affinity mask asked for: CPU numbers reach past the CPU count
// only on machines with CPUs taken offline.
constexpr size_t kMaxCpuMaskBits = size_t{1} << 16;

// Threads busy with engine work that may use the pool: Busy scopes, callers
// inside parallel_for and workers running a helper. Kept apart from the pool
// so that counting a thread never builds it.
std::atomic<size_t> g_busy{0};
// Whether the thread is counted in g_busy.
PerThread<bool> g_counted;

// The CPUs this process may run on: a process pinned to some of the
// machine's cores (taskset, a container's cpuset) would otherwise run a
// worker per core of the machine on the few it has. None when the mask
// cannot be read.
std::optional<size_t> allowed_cpus() {
  // A mask of CPU_SETSIZE bits answers EINVAL on a machine with more CPUs
  // than it holds: the mask grows until it holds them all.
  for (size_t cpus = CPU_SETSIZE; cpus <= kMaxCpuMaskBits; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, bytes, set);
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<size_t>(count);
    if (got == 0 || error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

size_t default_threads() {
  if (const std::optional<size_t> n = allowed_cpus()) return *n;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The pool size set_num_threads asks for, or its refusal; `built` says
// whether the pool exists already.
Result<size_t> checked_thread_count(size_t num_threads, bool built) {
  if (built) {
    return KestError::invalid_query(std::string(kPoolRunning));
  }
  const size_t n = num_threads == 0 ? default_threads() : num_threads;
  if (n > kMaxThreads) {
    return KestError::invalid_query("failed to set thread pool: thread count " +
                                    std::to_string(n) + " exceeds the limit of " +
                                    std::to_string(kMaxThreads));
  }
  return n;
}

// In a child forked while other threads were busy: only the forking thread
// is left, and it counts only when it was inside engine work itself.
void recount_busy_after_fork() noexcept {
  const bool* counted = g_counted.find();
  g_busy.store(counted != nullptr && *counted ? 1 : 0, std::memory_order_relaxed);
}

size_t room_beside(size_t threads) {
  const size_t busy = g_busy.load(std::memory_order_relaxed);
  return busy >= threads ? 0 : threads - busy;
}

// Reserves up to wanted of a pool of `threads` workers that no engine work
// holds; the caller releases each one it uses.
size_t reserve_helpers(size_t threads, size_t wanted) {
  size_t busy = g_busy.load(std::memory_order_relaxed);
  for (;;) {
    const size_t idle = busy >= threads ? 0 : threads - busy;
    const size_t take = std::min(wanted, idle);
    if (take == 0) return 0;
    if (g_busy.compare_exchange_weak(busy, busy + take, std::memory_order_relaxed)) return take;
  }
}

}  // namespace

Busy::Busy() {
  bool& counted = g_counted.get();
  counted_ = !counted;
  if (!counted_) return;
  counted = true;
  g_busy.fetch_add(1, std::memory_order_relaxed);
}

Busy::~Busy() {
  if (!counted_) return;
  g_busy.fetch_sub(1, std::memory_order_relaxed);
  *g_counted.find() = false;  // made by the constructor
}

}  // namespace kest::pool

#if KEST_STD_THREAD_POOL

// Plain std::thread workers, started per call: the variant ThreadSanitizer
// builds run. Threads started per call keep nested parallel_for calls free
// of deadlock without a task queue.

#include <vector>

namespace kest::pool {

namespace {

std::mutex g_mu;
size_t g_threads = 0;  // guarded by g_mu; 0 until the pool is built

size_t threads_or_default() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_threads == 0) g_threads = default_threads();
  return g_threads;
}

// A thread gone with the fork may have held g_mu; threads are started per
// call, so nothing else of the pool needs the parent.
void reset_in_child() noexcept {
  make_afresh(g_mu);
  recount_busy_after_fork();
}

const ForkHandler kPoolAcrossFork({.in_child = &reset_in_child});

}  // namespace

Result<void> set_num_threads(size_t num_threads) {
  std::lock_guard<std::mutex> lock(g_mu);
  KEST_ASSIGN_OR_RETURN(g_threads, checked_thread_count(num_threads, g_threads != 0));
  return ok();
}

bool exists() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_threads != 0;
}

size_t num_threads() { return threads_or_default(); }

size_t room() { return room_beside(threads_or_default()); }

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  const Busy caller;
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
  // The calling thread is one of the workers, and helpers come only where
  // the pool has room, as with the worker pool: threads busy with engine
  // work elsewhere leave the caller to run its tasks alone.
  const size_t helpers = count > 1 ? reserve_helpers(threads_or_default(), count - 1) : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back([&] {
        // A helper that cannot get its thread's memory leaves its part to
        // the others (the caller runs every task no helper claims).
        bool* counted = nullptr;
        if (thread_memory_ready()) {
          try {
            counted = &g_counted.get();
          } catch (const std::bad_alloc&) {
          }
        }
        if (counted != nullptr) {
          // Counted since its reservation: nested parallel work must not
          // count it again.
          *counted = true;
          work();
          *counted = false;
        }
        g_busy.fetch_sub(1, std::memory_order_relaxed);
      });
    } catch (const std::system_error&) {
      // A thread that cannot start: the ones started and this one do it.
      g_busy.fetch_sub(helpers - t, std::memory_order_relaxed);
      break;
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kest::pool

#else

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>

namespace kest::pool {

namespace {

// A worker's stack: 4 MiB, as the pool's threads had before they were our
// own. Tasks recurse no deeper than
// the query trees they run, which the parsers bound.
constexpr size_t kWorkerStackBytes = size_t{4} << 20;

// Runs on each worker before it takes work: what the C library keeps for
// the thread (core/thread_memory.h) and the thread's count flag are made
// here, at the pool's start, where a worker that cannot have them is told
// apart as one that could not start, rather than on a first touch deep
// inside some later task when memory may have run out. False when memory
// has run out.
bool prepare_worker_thread() noexcept {
  if (!thread_memory_ready()) return false;
  try {
    g_counted.get() = false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The pool's workers: threads of our own, all started when the pool is
// built and kept until the process ends, waiting on one queue. None is ever
// started later, in the middle of some task: a thread that cannot start for
// lack of memory (or of the process's thread allowance) is left out at the
// build, and the threads asking for parallel work run its tasks themselves.
// Never destroyed: its threads wait on it until the process ends.
class OwnWorkers {
 public:
  // Starts up to n workers; started() tells how many did, and error() the
  // failure of the first that did not.
  explicit OwnWorkers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (const int error = start_one(); error != 0) {
        error_ = error;
        break;
      }
      ++started_;
    }
  }
  OwnWorkers(const OwnWorkers&) = delete;
  OwnWorkers& operator=(const OwnWorkers&) = delete;

  size_t started() const { return started_; }
  int error() const { return error_; }

  void enqueue(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  // Lets the workers go once the queue is empty (a pool that could not
  // start the workers it was asked for).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  // A worker's start: the pool, and whether the worker got ready, which
  // start_one waits for.
  struct Start {
    explicit Start(OwnWorkers* w) : workers(w) {}
    OwnWorkers* workers;
    std::mutex mu;
    std::condition_variable cv;
    enum class State { Starting, Ready, Failed } state = State::Starting;  // guarded by mu
  };

  // 0, or the error number of a worker that could not start: ENOMEM when
  // it started but could not get its thread's memory, and has ended.
  int start_one() {
    pthread_attr_t attr;
    if (const int error = pthread_attr_init(&attr); error != 0) return error;
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    Start start(this);
    pthread_t thread;
    const int error = pthread_create(&thread, &attr, &OwnWorkers::entry, &start);
    pthread_attr_destroy(&attr);
    if (error != 0) return error;
    std::unique_lock<std::mutex> lock(start.mu);
    start.cv.wait(lock, [&] { return start.state != Start::State::Starting; });
    return start.state == Start::State::Ready ? 0 : ENOMEM;
  }

  static void* entry(void* arg) {
    auto* start = static_cast<Start*>(arg);
    OwnWorkers* workers = start->workers;
    const bool ready = prepare_worker_thread();
    {
      // Told under the lock: start_one, and with it `start`, cannot end
      // before this scope lets go of it.
      std::lock_guard<std::mutex> lock(start->mu);
      start->state = ready ? Start::State::Ready : Start::State::Failed;
      start->cv.notify_one();
    }
    if (ready) workers->serve();
    return nullptr;
  }

  void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  size_t started_ = 0;
  int error_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

struct Pool {
  // `own` has started its workers.
  explicit Pool(OwnWorkers* workers) : threads(workers->started()), own(workers) {}
  // At process exit, helpers still queued or running would otherwise be
  // dropped, and with them the jobs they share.
  ~Pool() {
    while (helpers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  template <typename Work>
  void enqueue(Work&& work) {
    own->enqueue(std::forward<Work>(work));
  }

  // The workers that started.
  const size_t threads;
  // Helpers enqueued and not yet done with their job.
  std::atomic<size_t> helpers{0};
  OwnWorkers* own;  // not owned: see OwnWorkers
};

// Built once under g_build_mu; read without a lock once published.
std::mutex g_build_mu;
std::unique_ptr<Pool> g_owner;  // guarded by g_build_mu
std::atomic<Pool*> g_pool{nullptr};
// The size of the pool of the process this one was forked from, which its
// own pool keeps; 0 when that process had none.
std::atomic<size_t> g_inherited_threads{0};

// Builds the pool with up to n workers. With `all`, a pool that could not
// start them all is not built: its workers go, and the failure is
// returned as out of memory (which is what a thread that cannot start
// lacks). REQUIRES: g_build_mu held, no pool built.
Result<void> build_locked(size_t n, bool all) {
  auto* workers = new OwnWorkers(n);
  if (all && workers->started() < n) {
    const int error = workers->error();
    workers->stop();  // the workers that did start end; the object stays for them
    return KestError::out_of_memory(error);
  }
  try {
    g_owner = std::make_unique<Pool>(workers);
  } catch (const std::bad_alloc&) {
    workers->stop();
    throw;
  }
  g_pool.store(g_owner.get(), std::memory_order_release);
  return ok();
}

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_build_mu);
  if (!g_owner) {
    const size_t inherited = g_inherited_threads.load(std::memory_order_relaxed);
    // Built on first use, it keeps the workers that could start.
    (void)build_locked(inherited != 0 ? inherited : default_threads(), false);
  }
  return *g_owner;
}

// In a forked child the parent's pool is left as it is, never used nor
// destroyed: its workers are gone, and a thread that is gone may have held
// g_build_mu or been half-way through a job. The child builds a pool of
// the same size on first use.
void reset_in_child() noexcept {
  make_afresh(g_build_mu);
  if (Pool* inherited = g_owner.release()) {
    g_inherited_threads.store(inherited->threads, std::memory_order_relaxed);
  }
  g_pool.store(nullptr, std::memory_order_relaxed);
  recount_busy_after_fork();
}

const ForkHandler kPoolAcrossFork({.in_child = &reset_in_child});

// One parallel_for: its tasks go to whichever thread claims them first. It
// is shared with the helpers, which may start after every task was claimed
// and the caller has returned; such a helper finds nothing to claim and
// never touches the caller's task.
class Job {
 public:
  Job(size_t count, const std::function<void(size_t)>& task) : count_(count), task_(&task) {}

  // Claims and runs tasks until none is left to claim.
  void work() {
    for (size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      if (!failed_.load(std::memory_order_relaxed)) {
        try {
          (*task_)(i);
        } catch (...) {
          record(std::current_exception());
        }
      }
      if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
        finished_.notify_all();
      }
    }
  }

  // Returns once every task has finished, and every helper that joined the
  // job has left it; re-throws the first failure. Helpers that had not
  // joined by then find the job closed and never run any of it.
  //
  // Waiting for the joined helpers keeps their last touches of the job
  // (dropping their reference, which frees nothing while the caller holds
  // one) inside the call: work still running on a worker after the call has
  // returned could hold an allocator lock at the moment the caller forks, and
  // the child would then hang on its first allocation. They have no task left
  // to claim, so they leave at once; helpers still queued are not waited for,
  // as their workers may all be busy.
  void wait() {
    for (size_t done = finished_.load(std::memory_order_acquire); done != count_;
         done = finished_.load(std::memory_order_acquire)) {
      finished_.wait(done, std::memory_order_acquire);
    }
    for (uint64_t state = helpers_.fetch_or(kClosed, std::memory_order_acq_rel);
         (state & ~kClosed) != 0; state = helpers_.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    if (error_) std::rethrow_exception(error_);
  }

  // A helper's entry: false once the job is closed.
  bool join() {
    uint64_t state = helpers_.load(std::memory_order_relaxed);
    do {
      if ((state & kClosed) != 0) return false;
    } while (!helpers_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel));
    return true;
  }

  // A joined helper's last touch of the job; it must hold no reference to
  // the job by then.
  void leave() { helpers_.fetch_sub(1, std::memory_order_release); }

 private:
  void record(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mu_);
    if (!error_) error_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
  }

  const size_t count_;
  const std::function<void(size_t)>* task_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> finished_{0};
  std::atomic<bool> failed_{false};
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  // Helpers inside the job, and kClosed once the caller stopped admitting.
  std::atomic<uint64_t> helpers_{0};
  std::mutex error_mu_;
  std::exception_ptr error_;  // guarded by error_mu_; read after wait()
};

// A worker's part in one job. It lets go of the job before it reports
// itself done, so nothing of the job outlives the pool.
struct Helper {
  mutable std::shared_ptr<Job> job;
  Pool* pool;

  void operator()() const {
    // Counted since its reservation: nested parallel work on this worker
    // must not count it again. Made when the worker started.
    bool& counted = *g_counted.find();
    counted = true;
    Job* joined = job.get();
    if (joined->join()) {
      joined->work();
      // The caller's reference keeps the job alive until this helper leaves.
      job.reset();
      joined->leave();
    } else {
      job.reset();
    }
    counted = false;
    g_busy.fetch_sub(1, std::memory_order_relaxed);
    pool->helpers.fetch_sub(1, std::memory_order_release);
  }
};

}  // namespace

Result<void> set_num_threads(size_t num_threads) {
  std::lock_guard<std::mutex> lock(g_build_mu);
  // A forked child has its parent's pool, rebuilt on first use.
  const bool built =
      g_owner != nullptr || g_inherited_threads.load(std::memory_order_relaxed) != 0;
  KEST_ASSIGN_OR_RETURN(const size_t n, checked_thread_count(num_threads, built));
  return build_locked(n, true);
}

bool exists() {
  return g_pool.load(std::memory_order_acquire) != nullptr ||
         g_inherited_threads.load(std::memory_order_relaxed) != 0;
}

size_t num_threads() { return pool().threads; }

size_t room() { return room_beside(pool().threads); }

void parallel_for(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  Pool& p = pool();
  const Busy caller;
  if (count == 1) {
    task(0);
    return;
  }
  auto job = std::make_shared<Job>(count, task);
  const size_t helpers = reserve_helpers(p.threads, count - 1);
  p.helpers.fetch_add(helpers, std::memory_order_relaxed);
  for (size_t h = 0; h < helpers; ++h) {
    try {
      p.enqueue(Helper{job, &p});
    } catch (const std::bad_alloc&) {
      // No memory to hand more work over: the helpers enqueued so far and
      // this thread run the tasks.
      g_busy.fetch_sub(helpers - h, std::memory_order_relaxed);
      p.helpers.fetch_sub(helpers - h, std::memory_order_release);
      break;
    }
  }
  job->work();
  job->wait();
}

}  // namespace kest::pool

#endif  // KEST_STD_THREAD_POOL
