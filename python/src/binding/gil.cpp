#include "binding/gil.h"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/fork_generation.h"
#include "index/transaction_gate.h"
#include "index/write_turns.h"

namespace kest::python::binding {

namespace {

// Runs once the interpreter has finished, before the exit handlers. A
// thread at a gate waits for a transaction whose owner will not run again
// (parked, or gone with the interpreter); every other released thread is
// working and comes back to restore_thread, where it parks. Writes waiting
// for their turn are refused rather than run one after the other: nobody
// will read their results, and the exit waits for the write under way only.
void wait_for_released_threads() {
  index::WriteTurns::refuse_queued_writes();
  while (detail::g_released_threads.load() > index::TransactionGate::blocked_threads()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// In a child process only the forking thread lives on, and it forked
// holding the interpreter lock: the count of the parent's other threads
// would make the child wait at exit for threads it does not have.
void forget_other_threads() noexcept { detail::g_released_threads.store(0); }

const ForkHandler kReleasedAcrossFork({.in_child = &forget_other_threads});

}  // namespace

bool init_exit_wait() {
  static std::once_flag registered;
  bool ok = true;
  std::call_once(registered, [&] {
    if (Py_AtExit(&wait_for_released_threads) < 0) {
      PyErr_SetString(PyExc_ImportError, "_kest: the interpreter has no room for an exit function");
      ok = false;
    }
  });
  return ok;
}

void park_exiting_thread() noexcept {
  // Nothing wakes it on purpose: pause returns only after a signal handler
  // ran on this thread.
  for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is exiting and has begun to end this thread. Letting the
    // unwind go on would destroy Python references without the lock, in
    // frames the interpreter is tearing down; the thread never resumes
    // instead. The handler never finishes, so the unwind is neither
    // completed nor dropped. No thread gets results back from here on, so
    // the writes still waiting for their turn need not run.
    index::WriteTurns::refuse_queued_writes();
    park_exiting_thread();
  }
}

}  // namespace kest::python::binding
