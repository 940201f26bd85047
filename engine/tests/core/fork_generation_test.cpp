// Forks and the one list of handlers: each fork runs every handler's steps
// once, `before` and `in_parent` in the parent and `in_child` in the child,
// where the generation has grown by one (by two in a grandchild), and
// make_afresh leaves a child a fresh object in place of one a parent thread
// held.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "core/fork_generation.h"

namespace kest {
namespace {

std::atomic<int> g_before{0};
std::atomic<int> g_in_parent{0};
std::atomic<int> g_in_child{0};

void count_before() noexcept { g_before.fetch_add(1); }
void count_in_parent() noexcept { g_in_parent.fetch_add(1); }
void count_in_child() noexcept { g_in_child.fetch_add(1); }

const ForkHandler kCounted({.before = &count_before,
                            .in_parent = &count_in_parent,
                            .in_child = &count_in_child});

// Held by a thread across a fork; the child makes it afresh.
std::mutex g_held;
void renew_held() noexcept { make_afresh(g_held); }
const ForkHandler kHeldAcrossFork({.in_child = &renew_held});

struct Counts {
  int before, in_parent, in_child;
  uint64_t generation;
  bool operator==(const Counts&) const = default;
};

Counts now() { return {g_before.load(), g_in_parent.load(), g_in_child.load(), fork_generation()}; }

// The child's exit code: 0 when `check` holds there. The children allocate
// nothing, which a lock another thread held at the fork could block.
template <typename Check>
int exit_code_of_child(Check check) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ForkHandler, EachForkRunsEveryStepOnceInItsProcess) {
  const Counts start = now();
  const int child = exit_code_of_child([&] {
    const Counts in_child = now();
    if (in_child != Counts{start.before + 1, start.in_parent, start.in_child + 1,
                           start.generation + 1}) {
      return false;
    }
    // A grandchild counts its own fork from the child's counts.
    return exit_code_of_child([&] {
             return now() == Counts{start.before + 2, start.in_parent, start.in_child + 2,
                                    start.generation + 2};
           }) == 0 &&
           now() == Counts{start.before + 2, start.in_parent + 1, start.in_child + 1,
                           start.generation + 1};
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(now(), (Counts{start.before + 1, start.in_parent + 1, start.in_child,
                           start.generation}));
}

TEST(ForkHandler, AChildTakesALockAThreadHeldAtTheFork) {
  std::latch holding(1);
  std::latch release(1);
  std::thread holder([&] {
    const std::lock_guard lock(g_held);
    holding.count_down();
    release.wait();
  });
  holding.wait();
  EXPECT_EQ(exit_code_of_child([] { return g_held.try_lock(); }), 0);
  EXPECT_FALSE(g_held.try_lock());  // still the holder's here
  release.count_down();
  holder.join();
}

}  // namespace
}  // namespace kest
