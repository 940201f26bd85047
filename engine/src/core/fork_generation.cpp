#include "core/fork_generation.h"

#include <pthread.h>

namespace kest {

namespace detail {
std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

void enter_child() noexcept {
  detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered at load, before the engine makes any object that records it.
__attribute__((constructor)) void count_forks() { pthread_atfork(nullptr, nullptr, enter_child); }

}  // namespace

}  // namespace kest
