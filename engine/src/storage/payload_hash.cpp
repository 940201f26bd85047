/*
 * Computes the XXH3-64 hash of byte buffers, either in one call or over pieces through
 * PayloadHashStream, choosing at run time between the kernels in the AVX2-compiled unit and the
 * library's own functions. The CPU check runs once and is cached. Each stream records in avx2_
 * which path made its state, and update, digest and the destructor follow that same path, because
 * the two states are allocated differently.
 */
#include "storage/payload_hash.h"

#include <xxhash.h>

#include "core/check.h"
#include "core/cpu_features.h"

namespace kest::storage {

namespace detail {

#if defined(__x86_64__) && defined(__GNUC__)
// Defined in the AVX2-compiled unit, and called here only after has_avx2 returns true.
uint64_t payload_hash_avx2(const void* data, size_t length);
void* hash_stream_avx2_new();
void hash_stream_avx2_update(void* state, const void* data, size_t length);
uint64_t hash_stream_avx2_digest(const void* state);
void hash_stream_avx2_free(void* state);
#endif

uint64_t payload_hash_portable(std::span<const uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace detail

namespace {

bool has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // A function-local static, so the CPU features are read once, on the first call.
  static const bool avx2 = cpu::features().avx2;
  return avx2;
#else
  return false;
#endif
}

}  // namespace

uint64_t payload_hash(std::span<const uint8_t> bytes) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) return detail::payload_hash_avx2(bytes.data(), bytes.size());
#endif
  return detail::payload_hash_portable(bytes);
}

PayloadHashStream::PayloadHashStream() : state_(nullptr), avx2_(has_avx2()) {
#if defined(__x86_64__) && defined(__GNUC__)
  // This state comes from aligned_alloc, so it must be freed through hash_stream_avx2_free, never
  // through XXH3_freeState.
  if (avx2_) state_ = detail::hash_stream_avx2_new();
#endif
  if (!avx2_) {
    state_ = XXH3_createState();
    // The state is reset only when allocation succeeded; a null state from either path fails the
    // check below.
    if (state_ != nullptr) XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
  }
  KEST_CHECK(state_ != nullptr);
}

PayloadHashStream::~PayloadHashStream() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2_) {
    detail::hash_stream_avx2_free(state_);
    return;
  }
#endif
  XXH3_freeState(static_cast<XXH3_state_t*>(state_));
}

void PayloadHashStream::update(std::span<const uint8_t> bytes) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2_) {
    detail::hash_stream_avx2_update(state_, bytes.data(), bytes.size());
    return;
  }
#endif
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), bytes.data(), bytes.size());
}

uint64_t PayloadHashStream::digest() const {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2_) return detail::hash_stream_avx2_digest(state_);
#endif
  return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

}  // namespace kest::storage
