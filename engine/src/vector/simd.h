#pragma once

// Eight-lane float vectors for the distance kernels, in the compiler's
// portable vector extension: every target lowers them to its own vector
// unit (two 128-bit halves on SSE2 or NEON), and the sums stay 32-bit floats.

#include <cstdint>
#include <cstring>

// The float kernels are compiled twice on x86-64, for the baseline and for
// AVX2 (eight lanes), and the loader picks the one the CPU runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KEST_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define KEST_VECTOR_KERNEL
#endif

namespace kest::vector::simd {

using F8 = float __attribute__((vector_size(32)));
using U8x8 = uint8_t __attribute__((vector_size(8)));

}  // namespace kest::vector::simd
