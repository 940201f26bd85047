// The module's operator new and delete, routed to mimalloc.
//
// They are not exported: the module's version script exports only its init
// function, so calls bind here only from code linked into the module, and the
// interpreter and every other library keep their own allocator.
//
// Blocks still cross the module's border, because compiled code in shared
// libraries allocates with the system allocator and hands the block over:
// libstdc++ returns strings from std::error_code::message() or
// std::filesystem, Boost.JSON from serialize(), and the module destroys them.
// So delete must accept blocks mimalloc did not make: mi_is_in_heap_region()
// recognises mimalloc's blocks, and anything else goes back to free().
//
// mi_is_in_heap_region() only knows segments mimalloc placed in the part of
// the address space it tracks (below 40 TiB). Requests over 1 GiB, and any
// segment the kernel places elsewhere when mimalloc's address hint fails, are
// outside it. new therefore checks every mimalloc block before returning it
// and serves such requests from the system allocator instead: whatever new
// returns, delete later classifies correctly.
//
// Requests of kMappedFromBytes or more are mapped from the system one by one
// and unmapped when freed. mimalloc kept the pages of a large block freed
// for a while (its decommit delay) and served the next large request from
// fresh ones meanwhile, so a document of some megabytes, whose source,
// tokens, dictionary and segment pass through such blocks one after the
// other, held them all at once: adding it took up to half again as much
// memory. Setting the delay to 0 for everything cost a quarter of the speed
// of indexing small documents; a large block costs far more to fill than to
// map.
//
// The other direction is not covered: a block made here must not be freed by
// compiled code outside the module. Do not hand module-made strings to
// libstdc++ functions that grow or free them in its own compiled code
// (std::getline into an existing string, std::filesystem::path modifiers,
// moving a string into a std::stringstream): they would reach the system
// free() with a mimalloc block.

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <mimalloc.h>

#include "alloc/allocator.h"
#include "core/fork_generation.h"

namespace kest::python::alloc {

namespace {

// mimalloc gives requests above this size no address hint, so their blocks
// land outside the range mi_is_in_heap_region() tracks.
constexpr std::size_t kLargestMimallocRequest = std::size_t{1} << 30;
constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// mimalloc initialises itself when its library loads; calling it again here
// makes the module's load the point where it is known to be ready. Its own
// exit handler releases it at process exit.
__attribute__((constructor)) void init_mimalloc() { mi_process_init(); }

// From this size on a request is mapped on its own (see the top).
constexpr std::size_t kMappedFromBytes = std::size_t{4} << 20;
constexpr std::size_t kPageBytes = 4096;

// The mapped blocks, so that delete knows them and their size. Open
// addressing on the block's address; a request finding the table full is
// served as before. Guarded by a spin lock: mapping a block costs far more.
class MappedBlocks {
 public:
  // Held across fork(): a child must never inherit the lock taken by a
  // thread that does not exist in it.
  void hold() noexcept { spin(busy_); }
  void let_go() noexcept { busy_.clear(std::memory_order_release); }

  bool add(void* p, std::size_t bytes) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Lock lock(busy_);
    if (count_ * 2 >= kSlots) return false;
    for (std::size_t i = slot_of(at);; i = (i + 1) % kSlots) {
      if (slots_[i].at == kEmpty || slots_[i].at == kRemoved) {
        slots_[i] = {at, bytes};
        ++count_;
        return true;
      }
    }
  }
  // The mapped size of p, removed from the table; 0 when p is not a mapped
  // block.
  std::size_t take(void* p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Lock lock(busy_);
    for (std::size_t i = slot_of(at), probes = 0; probes < kSlots;
         i = (i + 1) % kSlots, ++probes) {
      if (slots_[i].at == kEmpty) return 0;
      if (slots_[i].at == at) {
        const std::size_t bytes = slots_[i].bytes;
        slots_[i] = {kRemoved, 0};
        --count_;
        return bytes;
      }
    }
    return 0;
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  // A slot's address: a block's, or one of these two.
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kRemoved = 1;
  struct Slot {
    std::uintptr_t at = kEmpty;
    std::size_t bytes = 0;
  };
  class Lock {
   public:
    explicit Lock(std::atomic_flag& busy) : busy_(busy) { spin(busy_); }
    ~Lock() { busy_.clear(std::memory_order_release); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::atomic_flag& busy_;
  };
  static void spin(std::atomic_flag& busy) noexcept {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  static std::size_t slot_of(std::uintptr_t at) noexcept {
    return static_cast<std::size_t>((at >> 12) % kSlots);
  }

  std::atomic_flag busy_;
  Slot slots_[kSlots];
  std::size_t count_ = 0;
};

MappedBlocks& mapped_blocks() noexcept {
  static MappedBlocks blocks;  // constant-initialised: no guard, no allocation
  return blocks;
}

void hold_mapped_blocks() noexcept { mapped_blocks().hold(); }
void let_go_of_mapped_blocks() noexcept { mapped_blocks().let_go(); }

const ForkHandler kMappedBlocksAcrossFork({.before = &hold_mapped_blocks,
                                            .in_parent = &let_go_of_mapped_blocks,
                                            .in_child = &let_go_of_mapped_blocks});

void* map_block(std::size_t size) noexcept {
  const std::size_t bytes = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!mapped_blocks().add(p, bytes)) {
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

void* system_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;  // operator new must return a unique pointer
  if (alignment <= kDefaultAlignment) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer follows the life of the blocks it allocates itself (it
  // intercepts malloc): a block mimalloc, uninstrumented, hands from one
  // thread to the next would be reported as raced on. release() sends such
  // blocks back to free().
  return system_allocate(size, alignment);
#endif
  if (size >= kMappedFromBytes && alignment <= kPageBytes) {
    if (void* p = map_block(size)) return p;
  }
  if (size < kLargestMimallocRequest) {
    void* p = alignment <= kDefaultAlignment ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
    if (p != nullptr && mi_is_in_heap_region(p)) return p;
    mi_free(p);
  }
  return system_allocate(size, alignment);
}

#ifdef KEST_PYTHON_TEST_HOOKS
// Test builds only: allocations left before one is made to fail, counted
// down by every thread (negative: none is to fail), and whether it failed.
std::atomic<std::int64_t> g_fail_countdown{-1};
std::atomic<bool> g_failure_made{false};

bool injected_failure() noexcept {
  if (g_fail_countdown.load(std::memory_order_relaxed) < 0) return false;
  if (g_fail_countdown.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  g_failure_made.store(true, std::memory_order_relaxed);
  return true;
}
#endif

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
#ifdef KEST_PYTHON_TEST_HOOKS
  if (injected_failure()) throw std::bad_alloc();
#endif
  for (;;) {
    void* p = allocate(size, alignment);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate_or_throw(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (mi_is_in_heap_region(p)) {
    mi_free(p);
  } else if (const std::size_t mapped = mapped_blocks().take(p); mapped != 0) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}

}  // namespace

bool from_mimalloc(const void* p) noexcept { return p != nullptr && mi_is_in_heap_region(p); }

#ifdef KEST_PYTHON_TEST_HOOKS
bool test_fail_allocation(std::int64_t after) noexcept {
  g_fail_countdown.store(-1, std::memory_order_relaxed);
  const bool made = g_failure_made.exchange(false, std::memory_order_relaxed);
  if (after > 0) g_fail_countdown.store(after - 1, std::memory_order_relaxed);
  return made;
}
#endif

}  // namespace kest::python::alloc

using kest::python::alloc::allocate_or_null;
using kest::python::alloc::allocate_or_throw;
using kest::python::alloc::release;

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
