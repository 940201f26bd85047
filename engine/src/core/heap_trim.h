#pragma once

// Giving the system allocator's free memory back to the system.

namespace kest {

// Hands the pages the system allocator holds free back to the system (on
// glibc: malloc_trim). Memory in use is untouched; the call walks the
// allocator's free lists, so it is for after large frees, not per document.
void trim_system_heap() noexcept;

}  // namespace kest
