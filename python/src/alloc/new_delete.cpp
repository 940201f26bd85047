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
// The other direction is not covered: a block made here must not be freed by
// compiled code outside the module. Do not hand module-made strings to
// libstdc++ functions that grow or free them in its own compiled code
// (std::getline into an existing string, std::filesystem::path modifiers,
// moving a string into a std::stringstream): they would reach the system
// free() with a mimalloc block.

#include <cstdlib>
#include <new>

#include <mimalloc.h>

#include "alloc/allocator.h"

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

void* system_allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;  // operator new must return a unique pointer
  if (alignment <= kDefaultAlignment) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (size < kLargestMimallocRequest) {
    void* p = alignment <= kDefaultAlignment ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
    if (p != nullptr && mi_is_in_heap_region(p)) return p;
    mi_free(p);
  }
  return system_allocate(size, alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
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
  } else {
    std::free(p);
  }
}

}  // namespace

bool from_mimalloc(const void* p) noexcept { return p != nullptr && mi_is_in_heap_region(p); }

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
