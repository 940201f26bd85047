#pragma once

// The module's allocator: the C++ allocations of everything linked into the
// module (engine and binding) go to mimalloc through the module's own
// operator new and delete (alloc/new_delete.cpp). The host process and every
// other library keep their allocator.

namespace kest::python::alloc {

// Whether p is a block mimalloc made. Blocks the module's operator new
// returns answer truthfully; delete relies on it to send every other block
// back to the system allocator.
bool from_mimalloc(const void* p) noexcept;

}  // namespace kest::python::alloc
