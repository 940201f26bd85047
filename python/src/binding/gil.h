#pragma once

// Releasing the interpreter lock around a blocking engine wait.
//
// Waits at the transaction gate and for locks can last as long as another
// thread needs to finish its own work, and that thread may need the
// interpreter lock to get there (a transaction's owner reaching __exit__).
// Holding the lock while waiting would freeze every other Python thread, or
// deadlock. Scope the wait, and only the wait, in an AllowThreads.

#include <utility>

#include "binding/python.h"

namespace kest::python::binding {

// Releases the interpreter lock on construction and takes it back on
// destruction (also when an exception leaves the scope). Must be created
// with the lock held. Inside the scope no Python object may be touched, not
// even a reference count; copy what the wait needs out of Python objects
// first.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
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
