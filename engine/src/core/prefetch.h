#pragma once

// Asks for the cache line holding p ahead of a read the hardware cannot
// guess (a random document's norm byte or column value, a graph row).
//
// GCC 12 treats its own prefetch builtin as free of effects and has been
// seen to drop it, in loops over a row's lines and in single calls inside
// a walk, so no prefetch instruction was emitted at all. On x86-64 the
// instruction is therefore written out; elsewhere the builtin stays.

namespace kest::core {

inline void prefetch(const void* p) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __asm__ volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace kest::core
