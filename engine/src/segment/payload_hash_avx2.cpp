// The xxHash header's inline XXH3 compiled for AVX2 alone, in a unit of its
// own that includes only C headers and the intrinsics: no inline function shared with other
// units is compiled here with instructions the machine may lack. Called only
// after a CPU check.

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#pragma GCC push_options
#pragma GCC target("avx2")
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

namespace kest::segment::detail {

uint64_t payload_hash_avx2(const void* data, size_t length) { return XXH3_64bits(data, length); }

}  // namespace kest::segment::detail

#pragma GCC pop_options

#endif
