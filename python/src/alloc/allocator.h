#pragma once

// The module's allocator: the C++ allocations of everything linked into the
// module (engine and binding) go to mimalloc through the module's own
// operator new and delete (alloc/new_delete.cpp). The host process and every
// other library keep their allocator.

#include <cstdint>

namespace kest::python::alloc {

// Whether p is a block mimalloc made. Blocks the module's operator new
// returns answer truthfully; delete relies on it to send every other block
// back to the system allocator.
bool from_mimalloc(const void* p) noexcept;

#ifdef KEST_PYTHON_TEST_HOOKS
// Test builds only: makes the after-th allocation of the module's operator
// new from now on fail (after > 0), as memory running out would, and the
// ones after it succeed again; 0 makes none fail. Returns whether a failure
// armed before this call was made.
bool test_fail_allocation(std::int64_t after) noexcept;
#endif

}  // namespace kest::python::alloc
