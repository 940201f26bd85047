#pragma once

// A value made on first use and then shared, read without a lock by every
// thread of a search. A failed load is not kept: the error goes to the
// caller that tried, and the next caller tries again (a read that failed for
// a passing reason may succeed later; damage fails again).

#include <atomic>
#include <memory>
#include <mutex>

#include "core/result.h"

namespace kest::segment {

template <class T>
class LoadOnce {
 public:
  // The value, made by load() (a callable giving Result<T>) on the first
  // call that finds none; concurrent first callers wait for one load.
  template <class Load>
  Result<const T*> get(Load&& load) const {
    if (const T* ready = ready_.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(mu_);
    if (const T* ready = ready_.load(std::memory_order_relaxed)) return ready;
    KEST_ASSIGN_OR_RETURN(T made, load());
    value_ = std::make_unique<const T>(std::move(made));
    ready_.store(value_.get(), std::memory_order_release);
    return value_.get();
  }

  bool loaded() const noexcept { return ready_.load(std::memory_order_acquire) != nullptr; }
  // The value when one was made, else null.
  const T* peek() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  mutable std::unique_ptr<const T> value_;
  mutable std::atomic<const T*> ready_{nullptr};
};

}  // namespace kest::segment
