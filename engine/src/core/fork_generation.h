#pragma once

// What fork() does to the engine, and the one place that answers it.
//
// fork() copies the memory of every thread but keeps only the calling one:
// a mutex another thread held stays held for ever, worker threads are gone,
// and descriptors are shared with the parent, with the open file
// descriptions behind them and the locks that belong to those. Two rules
// follow:
//
//  - Objects that hold such things record the generation they were made in,
//    and treat an object of another generation as the parent's: never used,
//    never destroyed, here.
//  - Process-wide state that a child must start afresh (registries, the
//    worker pool, counts of threads inside the engine) is reset by a
//    ForkHandler of the file that owns it. Every handler of the process is
//    on one list, run by one pthread_atfork registration made when the
//    engine loads, so that a handler never depends on when or how its file
//    was first used.
//
// The generation is 0 in a process that has not forked since it loaded the
// engine and grows by one in each child, at the fork itself (before fork()
// returns there, before the child's handlers run): a child, a grandchild and
// the parent always see different values for objects the child or grandchild
// made.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace kest {

namespace detail {
extern std::atomic<uint64_t> g_fork_generation;
}  // namespace detail

// Cheap enough for every call into the engine: one relaxed load. Relaxed is
// enough, as the value changes only in the child's single thread before any
// other thread exists there.
inline uint64_t fork_generation() noexcept {
  return detail::g_fork_generation.load(std::memory_order_relaxed);
}

// One file's steps around every fork() of the process. Declared as an object
// of static storage duration in the file whose state it keeps, which puts it
// on the process's list when the engine loads:
//
//   const ForkHandler kRegistryAcrossFork({.in_child = &reset_registry_in_child});
//
// The steps of different handlers run in no particular order, so each keeps
// to its own file's state, and none allocates. `in_child` runs where every
// other thread is gone (a lock one of them held, the allocator's included,
// is held for ever there), so it takes no lock; `before` may take a lock
// that other threads hold only briefly, so that none of them holds it at the
// fork, and `in_parent` and `in_child` then let go of it.
class ForkHandler {
 public:
  using Step = void (*)() noexcept;
  struct Steps {
    // In the forking thread, just before fork(): takes what must not be held
    // by another thread at the fork. Each `before` is undone by `in_parent`
    // and `in_child`.
    Step before = nullptr;
    // In the parent, after fork().
    Step in_parent = nullptr;
    // In the child, before fork() returns there, on its only thread.
    Step in_child = nullptr;
  };

  explicit ForkHandler(Steps steps) noexcept;
  ForkHandler(const ForkHandler&) = delete;
  ForkHandler& operator=(const ForkHandler&) = delete;
  // Trivial, so a handler stays on the list while static destructors run: a
  // thread still running then may fork.
  ~ForkHandler() = default;

 private:
  friend struct ForkHandlers;

  const Steps steps_;
  const ForkHandler* next_ = nullptr;  // set before the handler is published
};

// The way a child's handler resets process-wide state: object is made anew
// in place, and the parent's contents are dropped unread and undestroyed (a
// thread that is gone may have held its mutex half-way through a change), so
// whatever they owned is left for good. T's default constructor must neither
// throw nor allocate (std::mutex, std::map and std::unordered_map qualify).
template <typename T>
void make_afresh(T& object) noexcept {
  static_assert(std::is_nothrow_default_constructible_v<T>);
  ::new (static_cast<void*>(std::addressof(object))) T();
}

}  // namespace kest
