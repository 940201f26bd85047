#pragma once

// Graph walks read vector rows and neighbour lists in random order across
// buffers of hundreds of megabytes: with 4 KiB pages nearly every row costs
// a TLB miss and a page walk (two of them under a hypervisor), about as
// much as the distance itself. Huge pages remove most of them.

#include <cstddef>

namespace kest::vector {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages, now (the pages already touched are collapsed in place, their
// contents kept) and on later faults. Only advice: on a kernel or system
// that declines, nothing changes. Buffers under a few pages are left alone.
void back_with_huge_pages(const void* p, size_t bytes);
// Asks for huge pages under the whole huge pages of a fresh buffer, of any
// size, before it is first written (nothing to collapse then).
void advise_huge_pages(const void* p, size_t bytes);

}  // namespace kest::vector
