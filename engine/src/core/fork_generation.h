#pragma once

// Tells the process that made an object from a child forked after it.
//
// fork() copies the memory of every thread but keeps only the calling one:
// a mutex another thread held stays held for ever, worker threads are gone,
// and fcntl record locks, which belong to the process, are not copied at all.
// So objects that hold such things record the generation they were made in,
// and treat an object of another generation as the parent's: never used,
// never destroyed, here.
//
// The generation is 0 in a process that has not forked since it loaded the
// engine and grows by one in each child, at the fork itself (before fork()
// returns there): a child, a grandchild and the parent always see different
// values for objects the child or grandchild made.

#include <atomic>
#include <cstdint>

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

}  // namespace kest
