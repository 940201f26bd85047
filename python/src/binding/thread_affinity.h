#pragma once

// Objects usable only on the thread that created them.
//
// Some objects hold engine state that is not safe to share between threads
// even one call at a time (a transaction's buffer, a result's lazily filled
// caches). Such an object records its creator thread and checks it on every
// use, before anything else is done.

#include <thread>

#include "binding/python.h"

namespace kest::python::binding {

class ThreadAffinity {
 public:
  ThreadAffinity() : owner_(std::this_thread::get_id()) {}

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

  // True on the creator thread. Elsewhere false with RuntimeError
  // "{type_name} is unsendable, but sent to another thread"; the object must
  // then be left untouched.
  bool check(const char* type_name) const;

  // Called when the object is freed: true on the creator thread. Elsewhere
  // reports RuntimeError "{type_name} is unsendable, but is being dropped on
  // another thread" through the interpreter's unraisable-exception hook
  // (nothing reaches the caller) and returns false: the contents must then be
  // leaked rather than destroyed on a thread they do not belong to.
  bool check_release(const char* type_name) const;

 private:
  std::thread::id owner_;
};

}  // namespace kest::python::binding
