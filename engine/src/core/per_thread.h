#pragma once

// A value for each thread, where the engine would write thread_local.
//
// The engine is loaded as a shared library (the Python module), and the C
// library allocates a shared library's thread_local storage at a thread's
// first touch of it, and registers the destructors of its variables at
// their first use: when memory has run out at that moment, it ends the
// process. Here a thread's value is an allocation like any other, which
// throws std::bad_alloc, and a key of the threads library holds it, whose
// setting reports failure. The value is destroyed when its thread exits
// (never for the thread that ends the process).
//
// Declare one with static storage duration and never destroy it: threads
// may still reach it while the process exits.

#include <pthread.h>

#include <memory>
#include <new>

#include "core/check.h"

namespace kest {

template <typename T>
class PerThread {
 public:
  PerThread() noexcept : made_key_(pthread_key_create(&key_, &destroy) == 0) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's value, value-initialised at its first call on the thread.
  // Throws std::bad_alloc when it cannot be made.
  T& get() {
    if (void* held = made_key_ ? pthread_getspecific(key_) : nullptr) [[likely]] {
      return *static_cast<T*>(held);
    }
    return make();
  }

  // This thread's value, or null when it has none yet.
  T* find() const noexcept {
    return made_key_ ? static_cast<T*>(pthread_getspecific(key_)) : nullptr;
  }

 private:
  T& make() {
    // Keys run out only when the process made over a thousand of them.
    KEST_CHECK(made_key_);
    auto value = std::make_unique<T>();
    // Fails only for want of memory for the thread's table of keys.
    if (pthread_setspecific(key_, value.get()) != 0) throw std::bad_alloc();
    return *value.release();
  }

  static void destroy(void* value) { delete static_cast<T*>(value); }

  pthread_key_t key_{};
  const bool made_key_;
};

}  // namespace kest
