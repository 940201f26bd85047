#pragma once

// Eight-lane float vectors for the distance kernels, in the compiler's
// portable vector extension: every target lowers them to its own vector
// unit (two 128-bit halves on SSE2 or NEON), and the sums stay 32-bit floats.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/prefetch.h"

// The float kernels are compiled twice on x86-64, for the baseline and for
// AVX2 (eight lanes), and the loader picks the one the CPU runs. Not under
// ThreadSanitizer: it instruments the loader's pick, which runs before its
// runtime is set up, and every program holding a kernel crashed at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KEST_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define KEST_VECTOR_KERNEL
#endif

namespace kest::vector::simd {

using F8 = float __attribute__((vector_size(32)));
using U8x8 = uint8_t __attribute__((vector_size(8)));

// Vectors are passed by reference only: a vector value crossing a call
// would change the calling convention between the clones.
inline float lane_sum(const F8& t) {
  return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}

// Σ over j < n of one term per position, eight positions at a time into
// independent sums (four of them when unroll is 4), plus a scalar tail.
// lanes(j, acc) adds the terms of positions j .. j + 7 to acc; scalar(j)
// is the term of position j. The sums are named variables rather than an
// array so that they stay in registers.
template <size_t kUnroll, typename Lanes, typename Scalar>
inline float reduce(size_t n, Lanes lanes, Scalar scalar) {
  static_assert(kUnroll == 2 || kUnroll == 4);
  F8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  size_t j = 0;
  for (; j + 8 * kUnroll <= n; j += 8 * kUnroll) {
    lanes(j, s0);
    lanes(j + 8, s1);
    if constexpr (kUnroll == 4) {
      lanes(j + 16, s2);
      lanes(j + 24, s3);
    }
  }
  for (; j + 8 <= n; j += 8) lanes(j, s0);
  F8 t = s0;
  t += s1;
  if constexpr (kUnroll == 4) {
    t += s2;
    t += s3;
  }
  float total = lane_sum(t);
  for (; j < n; ++j) total += scalar(j);
  return total;
}

// Asks for every cache line of [p, p + bytes) ahead of its use: a graph walk
// reads its rows in random order, so the hardware cannot guess them.
inline void prefetch(const void* p, size_t bytes) {
  if (bytes == 0) return;
  const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes - 1;
  for (uintptr_t line = first; line <= last; line += 64) {
    core::prefetch(reinterpret_cast<const void*>(line));
  }
}

inline void load(F8& out, const float* p) { std::memcpy(&out, p, sizeof out); }
inline void load_codes(F8& out, const uint8_t* p) {
  U8x8 b;
  std::memcpy(&b, p, sizeof b);
  out = __builtin_convertvector(b, F8);
}

}  // namespace kest::vector::simd
