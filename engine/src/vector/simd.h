#pragma once

// Four-lane float vectors for the distance kernels, in the compiler's
// portable vector extension: every 64-bit target lowers them to its own
// 128-bit unit (SSE2, NEON), and the sums stay 32-bit floats.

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

using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using U8x4 = uint8_t __attribute__((vector_size(4)));

inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four codes widened to floats.
inline F4 load_codes(const uint8_t* p) {
  U8x4 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, F4);
}

inline float sum(F4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace kest::vector::simd
