#pragma once

// Objects usable only on the thread that created them.
//
// Some objects hold engine state that is not safe to share between threads
// even one call at a time (a transaction's buffer, a result's lazily filled
// caches). Such an object records its creator thread and checks it on every
// use, before anything else is done.

#include <cstdint>

#include "binding/python.h"

namespace kest::python::binding {

// A number for the calling thread, never given to another thread of the
// process (unlike std::thread::id, which the system reuses once a thread has
// ended). Throws std::bad_alloc when a thread's first call cannot make it.
uint64_t current_thread_serial();
// Whether serial is the calling thread's; allocates nothing (a thread that
// never asked for its number has none).
bool is_current_thread_serial(uint64_t serial) noexcept;

class ThreadAffinity {
 public:
  ThreadAffinity() : owner_(current_thread_serial()) {}

  bool on_owner_thread() const { return is_current_thread_serial(owner_); }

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
  uint64_t owner_;
};

}  // namespace kest::python::binding
