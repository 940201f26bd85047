// The xxHash header's inline XXH3 compiled for AVX2 alone, in a unit of its
// own that includes only C headers and the intrinsics: no inline function shared with other
// units is compiled here with instructions the machine may lack. Called only
// after a CPU check.

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// Clang ignores GCC's target pragmas and has its own form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace kest::storage::detail {

uint64_t payload_hash_avx2(const void* data, size_t length) { return XXH3_64bits(data, length); }

void* hash_stream_avx2_new() {
  void* state = aligned_alloc(64, sizeof(XXH3_state_t));
  if (state != nullptr) XXH3_64bits_reset(static_cast<XXH3_state_t*>(state));
  return state;
}

void hash_stream_avx2_update(void* state, const void* data, size_t length) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, length);
}

uint64_t hash_stream_avx2_digest(const void* state) {
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

void hash_stream_avx2_free(void* state) { free(state); }

}  // namespace kest::storage::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
