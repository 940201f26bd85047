/*
 * Hashes bytes with XXH3-64, sending them to the AVX2 build when the CPU supports it and to the
 * library's portable function otherwise.
 */
#include "segment/payload_hash.h"

#include <xxhash.h>

namespace kest::segment {

namespace detail {

#if defined(__x86_64__) && defined(__GNUC__)
uint64_t payload_hash_avx2(const void* data, size_t length);
#endif

uint64_t payload_hash_portable(std::span<const uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace detail

uint64_t payload_hash(std::span<const uint8_t> bytes) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Initialised once, on the first call, so the CPU is probed only once per process.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) return detail::payload_hash_avx2(bytes.data(), bytes.size());
#endif
  return detail::payload_hash_portable(bytes);
}

}  // namespace kest::segment
