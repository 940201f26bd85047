#include "core/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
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

namespace {

// A worker's stack: 4 MiB. Tasks recurse no deeper than the query trees
// they run, which the parsers bound.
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

// One parallel_for, on its caller's stack: its tasks go to whichever thread
// claims them first. Helpers take it from the workers' queue and are counted
// inside it from then on; before the caller returns, it withdraws the
// helpers still queued and waits for those inside to leave. No worker
// touches the job, or anything else of the call, once parallel_for has
// returned: a worker still busy with it then (freeing what the call had
// allocated, say) could hold an allocator lock at the moment the caller
// forks, and the child would hang on its first allocation.
class Job {
 public:
  Job(size_t count, const std::function<void(size_t)>& task) : count_(count), task_(&task) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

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

  // Returns once every task has finished and every helper inside the job
  // has left it; re-throws the first failure. REQUIRES: no helper of the
  // job is queued any more (the queue can add none inside).
  void wait() {
    for (size_t done = finished_.load(std::memory_order_acquire); done != count_;
         done = finished_.load(std::memory_order_acquire)) {
      finished_.wait(done, std::memory_order_acquire);
    }
    // The helpers inside have no task left to claim: they leave at once.
    while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (error_) std::rethrow_exception(error_);
  }

  // A helper's last touch of the job.
  void leave() { inside_.fetch_sub(1, std::memory_order_release); }

  // Whether every task has been claimed (some may still run).
  bool all_claimed() const { return next_.load(std::memory_order_relaxed) >= count_; }

 private:
  friend class OwnWorkers;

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
  // Helpers taken from the queue and not yet gone; it grows only under the
  // queue's mutex, while the job is queued.
  std::atomic<size_t> inside_{0};
  std::mutex error_mu_;
  std::exception_ptr error_;  // guarded by error_mu_; read after wait()
  // The job's place in the workers' queue, and the helpers it still asks
  // for there (0: not queued). Guarded by the queue's mutex.
  Job* earlier_ = nullptr;
  Job* later_ = nullptr;
  size_t queued_ = 0;
};

// The pool's workers: threads of our own, all started when the pool is
// built and kept until the process ends, waiting on one queue of jobs. None
// is ever started later, in the middle of some task: a thread that cannot
// start for lack of memory (or of the process's thread allowance) is left
// out at the build, and the threads asking for parallel work run its tasks
// themselves. Handing work over allocates nothing: the queue links the
// callers' jobs. Never destroyed: its threads wait on it until the process
// ends.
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

  // Queues the job for `helpers` workers, each reserved in g_busy: a
  // worker that takes the job gives its reservation back when it leaves
  // it, and those no worker takes go back when the job leaves the queue
  // with nothing left to claim (withdraw, take).
  void offer(Job& job, size_t helpers) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job.queued_ = helpers;
      job.earlier_ = last_;
      (last_ != nullptr ? last_->later_ : first_) = &job;
      last_ = &job;
    }
    for (size_t h = 0; h < helpers; ++h) cv_.notify_one();
  }

  // Takes the job's helpers that no worker took yet off the queue and gives
  // back their reservations.
  void withdraw(Job& job) {
    size_t withdrawn = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      withdrawn = job.queued_;
      if (withdrawn != 0) unlink(job);
    }
    if (withdrawn != 0) g_busy.fetch_sub(withdrawn, std::memory_order_relaxed);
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

  // REQUIRES: mu_ held, the job queued.
  void unlink(Job& job) {
    (job.earlier_ != nullptr ? job.earlier_->later_ : first_) = job.later_;
    (job.later_ != nullptr ? job.later_->earlier_ : last_) = job.earlier_;
    job.earlier_ = job.later_ = nullptr;
    job.queued_ = 0;
  }

  void serve() {
    // Made when the worker started (prepare_worker_thread).
    bool& counted = *g_counted.find();
    while (Job* job = take()) {
      // Counted since its reservation: nested parallel work on this worker
      // must not count it again.
      counted = true;
      job->work();
      counted = false;
      g_busy.fetch_sub(1, std::memory_order_relaxed);
      job->leave();
    }
  }

  // The earliest queued job with a task left to claim, this worker counted
  // inside it; null once the workers are let go and no job is queued.
  Job* take() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return first_ != nullptr || stopping_; });
      if (first_ == nullptr) return nullptr;
      Job* job = first_;
      if (job->all_claimed()) {
        // Its helpers still queued would find nothing to do (nor keep its
        // caller waiting for them): their reservations go back now.
        g_busy.fetch_sub(job->queued_, std::memory_order_relaxed);
        unlink(*job);
        continue;
      }
      // Inside before the lock is let go: the caller's withdraw, which
      // takes the lock, then finds this helper counted.
      job->inside_.fetch_add(1, std::memory_order_relaxed);
      if (--job->queued_ == 0) unlink(*job);
      return job;
    }
  }

  size_t started_ = 0;
  int error_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Jobs asking for helpers, the earliest first. Guarded by mu_.
  Job* first_ = nullptr;
  Job* last_ = nullptr;
  bool stopping_ = false;  // guarded by mu_
};

struct Pool {
  // `own` has started its workers.
  explicit Pool(OwnWorkers* workers) : threads(workers->started()), own(workers) {}

  // The workers that started.
  const size_t threads;
  OwnWorkers* own;  // not owned: see OwnWorkers
};

// Built once under g_build_mu; read without a lock once published. Never
// destroyed, as its workers: a thread may still run parallel work while the
// process exits.
std::mutex g_build_mu;
Pool* g_owner = nullptr;  // guarded by g_build_mu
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
    g_owner = new Pool(workers);
  } catch (const std::bad_alloc&) {
    workers->stop();
    throw;
  }
  g_pool.store(g_owner, std::memory_order_release);
  return ok();
}

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_build_mu);
  if (g_owner == nullptr) {
    const size_t inherited = g_inherited_threads.load(std::memory_order_relaxed);
    // Built on first use, it keeps the workers that could start.
    (void)build_locked(inherited != 0 ? inherited : default_threads(), false);
  }
  return *g_owner;
}

// In a forked child the parent's pool is left as it is, never used: its
// workers are gone, and a thread that is gone may have held g_build_mu or
// the queue's mutex. The child builds a pool of the same size on first use.
void reset_in_child() noexcept {
  make_afresh(g_build_mu);
  if (g_owner != nullptr) {
    g_inherited_threads.store(g_owner->threads, std::memory_order_relaxed);
    g_owner = nullptr;
  }
  g_pool.store(nullptr, std::memory_order_relaxed);
  recount_busy_after_fork();
}

const ForkHandler kPoolAcrossFork({.in_child = &reset_in_child});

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
  Job job(count, task);
  const size_t helpers = reserve_helpers(p.threads, count - 1);
  if (helpers != 0) p.own->offer(job, helpers);
  job.work();
  // Every task is claimed: helpers that no worker took yet would find
  // nothing to do.
  if (helpers != 0) p.own->withdraw(job);
  job.wait();
}

}  // namespace kest::pool
