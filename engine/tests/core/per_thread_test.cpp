// Values kept per thread without the C library's thread_local machinery,
// and the thread memory a thread makes before it runs engine code.

#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/per_thread.h"
#include "core/thread_memory.h"

namespace kest {
namespace {

std::atomic<int> g_alive{0};

struct Counted {
  Counted() { g_alive.fetch_add(1); }
  ~Counted() { g_alive.fetch_sub(1); }
  int value = 0;
};

PerThread<Counted> g_counted;

TEST(PerThread, EachThreadHasItsOwnValueUntilItEnds) {
  g_counted.get().value = 7;
  const int alive_before = g_alive.load();
  std::vector<int> seen;
  std::thread other([&] {
    seen.push_back(g_counted.find() == nullptr ? -1 : g_counted.find()->value);
    seen.push_back(g_counted.get().value);
    g_counted.get().value = 3;
    seen.push_back(g_counted.find()->value);
  });
  other.join();
  EXPECT_EQ(seen, (std::vector<int>{-1, 0, 3}));
  // The other thread's value went with it; this thread's stays.
  EXPECT_EQ(g_alive.load(), alive_before);
  EXPECT_EQ(g_counted.get().value, 7);
}

// The modules whose thread-local storage the calling thread has not got.
size_t modules_without_storage() {
  size_t missing = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) {
          ++*static_cast<size_t*>(out);
        }
        return 0;
      },
      &missing);
  return missing;
}

TEST(ThreadMemory, AThreadMakesItAtItsFirstAskingOrSaysItCannot) {
  std::vector<bool> answers;
  size_t missing_after = 1;
  std::thread fresh([&] {
    test_fail_next_thread_memory();
    answers.push_back(thread_memory_ready());  // as if memory had run out
    answers.push_back(thread_memory_ready());
    answers.push_back(thread_memory_ready());
    missing_after = modules_without_storage();
  });
  fresh.join();
  EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
#if defined(__GLIBC__) && defined(__x86_64__)
  // The C++ runtime's among them: a first throw on the thread allocates
  // nothing more.
  EXPECT_EQ(missing_after, 0u);
#endif
}

}  // namespace
}  // namespace kest
