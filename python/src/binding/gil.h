#pragma once

// Releasing the interpreter lock around engine work.
//
// Waits at the transaction gate and for locks can last as long as another
// thread needs to finish its own work, and that thread may need the
// interpreter lock to get there (a transaction's owner reaching __exit__).
// Holding the lock while waiting would freeze every other Python thread, or
// deadlock. Scope the wait, and only the wait, in an AllowThreads.
//
// Taking the lock back is where a daemon thread meets interpreter exit: from
// then on the interpreter ends every other thread that asks for the lock by
// unwinding it (pthread_exit). That unwind would run the destructors of the
// binding's frames without the lock, and end in std::terminate at the first
// noexcept frame it reaches (every entry point is one). restore_thread stops
// it where it starts and parks the thread until the process is gone, as a
// thread that never got the lock back.
//
// Such a thread may still be inside the engine when the interpreter has
// finished, and the process's exit handlers then destroy process-wide
// objects the engine uses (the file I/O, the worker pool). The released
// threads are counted, and the process waits at exit until each one has
// come back or is blocked at a transaction gate that nothing will open.
// Writes that have not taken their turn at a writer by then are refused, so
// that the exit waits for the writes under way, not for every queued one.

#include <atomic>
#include <cstddef>
#include <utility>

#include "binding/python.h"

namespace kest::python::binding {

namespace detail {

// Threads inside an AllowThreads scope: engine calls in flight.
inline std::atomic<size_t> g_released_threads{0};

}  // namespace detail

// Makes the process wait at exit for the engine calls in flight (see the top
// of this file). Called once at module initialisation; false with a Python
// exception set when the interpreter has no room for the wait.
bool init_exit_wait();

// Takes the interpreter lock back for state (from PyEval_SaveThread). Does
// not return when the interpreter is exiting: the thread then waits, holding
// whatever it holds, until the process ends.
void restore_thread(PyThreadState* state) noexcept;

// Blocks the calling thread for good. For a thread the interpreter tried to
// end by unwinding it; the process's exit ends it.
[[noreturn]] void park_exiting_thread() noexcept;

// Releases the interpreter lock on construction and takes it back on
// destruction (also when an exception leaves the scope). Must be created
// with the lock held. Inside the scope no Python object may be touched, not
// even a reference count; copy what the wait needs out of Python objects
// first.
class AllowThreads {
 public:
  // Counted before the lock is let go: once the interpreter can finish, the
  // count shows this thread.
  AllowThreads() {
    detail::g_released_threads.fetch_add(1);
    state_ = PyEval_SaveThread();
  }
  ~AllowThreads() {
    detail::g_released_threads.fetch_sub(1);
    restore_thread(state_);
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs work with the interpreter lock released and returns its result,
// which must not be or hold a Python object.
template <typename F>
auto allow_threads(F&& work) {
  AllowThreads unlocked;
  return std::forward<F>(work)();
}

}  // namespace kest::python::binding
