#pragma once

// Bulk LEB128 decoding for postings blocks. A kernel decodes a known number
// of values into an array in one call, so cursors pay one indirect call per
// block of 128 postings, never one per value. The best kernel the CPU offers
// is chosen once per process; every kernel gives identical results.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kest::inverted::postings {

// Answer of a kernel that met truncated or overlong input.
inline constexpr size_t kVarintDecodeFailed = static_cast<size_t>(-1);

// Decodes `count` values from in[0, avail) into out[0, count). Answers the
// number of bytes consumed, or kVarintDecodeFailed when the bytes end before
// `count` values or a value is overlong (then out holds garbage). Never reads
// at or beyond in + avail; writes only out[0, count).
using DecodeVarintsFn = size_t (*)(const uint8_t* in, size_t avail, uint32_t* out, size_t count);

struct VarintKernel {
  std::string_view name;
  DecodeVarintsFn decode;
};

// The kernels this CPU can run, the portable scalar one first.
std::span<const VarintKernel> available_varint_kernels();

namespace detail {
// The kernel in use; constant-initialised to the scalar kernel and upgraded
// during static initialisation, so it is valid at any time.
extern DecodeVarintsFn g_decode_varints;
}  // namespace detail

inline size_t decode_varints(const uint8_t* in, size_t avail, uint32_t* out, size_t count) {
  return detail::g_decode_varints(in, avail, out, count);
}

// Test-only hooks, grouped: run the same suite against every kernel.
void test_use_varint_kernel(const VarintKernel& kernel);
void test_use_best_varint_kernel();

}  // namespace kest::inverted::postings
