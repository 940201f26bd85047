#include "core/fork_generation.h"

#include <pthread.h>

#include <type_traits>

namespace kest {

namespace detail {
std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

// Every ForkHandler of the process. Constant-initialised, so a handler whose
// file initialises before this one finds the list ready; handlers join it at
// load, but a thread started by another library may fork meanwhile, so the
// head is published atomically and each handler is complete before it is.
struct ForkHandlers {
  static constinit inline std::atomic<const ForkHandler*> head{nullptr};

  static void add(ForkHandler& handler) noexcept {
    const ForkHandler* first = head.load(std::memory_order_relaxed);
    do {
      handler.next_ = first;
    } while (!head.compare_exchange_weak(first, &handler, std::memory_order_release,
                                         std::memory_order_relaxed));
  }

  template <ForkHandler::Step ForkHandler::Steps::*Which>
  static void run() noexcept {
    for (const ForkHandler* h = head.load(std::memory_order_acquire); h != nullptr; h = h->next_) {
      if (const ForkHandler::Step step = h->steps_.*Which) step();
    }
  }

  static void before() noexcept { run<&ForkHandler::Steps::before>(); }
  static void in_parent() noexcept { run<&ForkHandler::Steps::in_parent>(); }
  static void in_child() noexcept {
    detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    run<&ForkHandler::Steps::in_child>();
  }
};

static_assert(std::is_trivially_destructible_v<ForkHandler>);

ForkHandler::ForkHandler(Steps steps) noexcept : steps_(steps) { ForkHandlers::add(*this); }

namespace {

// The process's only fork handler registration, made at load: before the
// engine makes any object that records the generation, and before any of its
// process-wide state exists to be reset.
__attribute__((constructor)) void handle_forks() {
  pthread_atfork(&ForkHandlers::before, &ForkHandlers::in_parent, &ForkHandlers::in_child);
}

}  // namespace

}  // namespace kest
