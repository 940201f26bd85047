#include "core/thread_memory.h"

#include <cxxabi.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__) && defined(__x86_64__)
// The C library's entry that finds, or allocates, the calling thread's
// block of a module's thread-local storage: what a library's code calls on
// its first touch of a variable.
struct KestTlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(KestTlsIndex* index);
#define KEST_ALLOCATE_LIBRARY_TLS 1
#endif

namespace kest {

namespace {

// Set, to a non-null value, on a thread once it is ready. Made when the
// library loads, before any thread can ask.
class ReadyKey {
 public:
  ReadyKey() noexcept : made_(pthread_key_create(&key_, nullptr) == 0) {}
  bool ready() const noexcept { return made_ && pthread_getspecific(key_) != nullptr; }
  // Best effort: a thread left unmarked makes sure again at its next call.
  void mark() const noexcept {
    static const char kReady = 1;
    if (made_) (void)pthread_setspecific(key_, &kReady);
  }

 private:
  pthread_key_t key_{};
  bool made_;
};

const ReadyKey g_ready;

// What the C library's allocator is asked for before the thread's storage
// is made: far above what that storage and the thread's allocator state
// take. A thread whose first allocation cannot set up the allocator's arena
// for it gets no memory at all, not a few bytes.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

#ifdef KEST_ALLOCATE_LIBRARY_TLS
// The loaded modules whose thread-local storage the calling thread has not
// got yet. A process with more than this many left waiting makes the rest
// at their first touch, as before.
constexpr std::size_t kMaxMissing = 128;
struct Missing {
  std::size_t count = 0;
  unsigned long modules[kMaxMissing];
};

int collect_missing(dl_phdr_info* info, std::size_t size, void* out) {
  // A C library too old to tell a thread's storage apart tells nothing.
  if (size < offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(info->dlpi_tls_data)) return 1;
  auto* missing = static_cast<Missing*>(out);
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
  missing->modules[missing->count++] = info->dlpi_tls_modid;
  return missing->count == kMaxMissing ? 1 : 0;
}

void make_library_tls() {
  Missing missing;
  dl_iterate_phdr(&collect_missing, &missing);
  for (std::size_t i = 0; i < missing.count; ++i) {
    KestTlsIndex index{missing.modules[i], 0};
    (void)__tls_get_addr(&index);
  }
}
#endif

bool make_thread_memory() noexcept {
  void* probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  // Kept: a compiler may drop an allocation whose block nothing reads.
  __asm__ volatile("" : : "r"(probe) : "memory");
  std::free(probe);
  // The C++ runtime's state, wherever the walk below cannot reach.
  abi::__cxa_eh_globals* globals = abi::__cxa_get_globals();
  __asm__ volatile("" : : "r"(globals) : "memory");
#ifdef KEST_ALLOCATE_LIBRARY_TLS
  make_library_tls();
#endif
  return true;
}

std::atomic<bool> g_fail_next{false};

}  // namespace

bool thread_memory_ready() noexcept {
  if (g_ready.ready()) [[likely]] return true;
  if (g_fail_next.exchange(false, std::memory_order_relaxed)) return false;
  if (!make_thread_memory()) return false;
  g_ready.mark();
  return true;
}

void test_fail_next_thread_memory() noexcept { g_fail_next.store(true, std::memory_order_relaxed); }

}  // namespace kest
