#pragma once

// The kernels that decode a block of a list with the positions apart
// (split_block.h): its entries, the documents from their gaps, where each
// entry's positions start, and a decoded block's search. Each is written once;
// those with an AVX-512 form are chosen here, once per process, from
// cpu::features(), and every caller asks block_simd() instead of the CPU.
// The bulk varint kernels have their own dispatch (varint_kernels.h).

#include <cstddef>
#include <cstdint>

#include "core/ids.h"
#include "inverted/postings_format.h"

namespace kest::inverted::postings {

// The AVX-512 and AVX2 forms this process runs. All false off x86-64 and on
// CPUs without the extensions; then the SSE2 (or portable) forms run.
struct BlockSimd {
  // AVX-512 F, VL and POPCNT: summing gaps, searching a decoded block, and
  // the block look-ups of the positional walk's meets.
  bool avx512 = false;
  // And BW, VBMI and VBMI2: decode_short_varints.
  bool short_varints = false;
  // And BW, BMI and BMI2: skip_varints_avx512 and frequency_starts_avx512.
  bool skip = false;
  // AVX2: entries_above_avx2.
  bool avx2 = false;
};

namespace detail {
// Hidden: read on every positions read, it needs no indirection through the
// global offset table.
__attribute__((visibility("hidden"))) extern BlockSimd g_block_simd;
}  // namespace detail

inline const BlockSimd& block_simd() noexcept { return detail::g_block_simd; }

// The entries of a block whose gaps and frequencies all take one byte: each
// of the length bytes is widened into out[0, length). False, with nothing
// known of out, when some byte continues a varint.
bool widen_bytes(const uint8_t* in, size_t length, uint32_t* out) noexcept;

// The documents of a block from its n entries (gap and frequency in turn,
// raw[2i] the gap of entry i): docs[i] = previous + the gaps up to entry i,
// the last one (in 64 bits) in last. False when a gap after the first is 0.
// Documents that pass 2^32 - 1 are stored truncated: the caller refuses a
// last one at or past kNoMoreDocs, and as the documents rise, no earlier one
// passed it either. REQUIRES: raw and docs 16-byte aligned.
bool sum_gaps(const uint32_t* raw, uint32_t n, uint64_t previous, DocId* docs,
              uint64_t& last) noexcept;

// Whether an entry of a decoded block passes its block's stored bounds:
// entry i (document docs[i], frequency raw[2i + 1]) does when its frequency
// passes bounds[min(norms[docs[i]], top)], the bound of its norm byte. 1
// when one does, else 0; largest becomes the largest of itself and the
// entries' frequencies. REQUIRES: n at most kBlockSize, every docs[i] below
// the norms' count, top below bounds' size.
uint32_t entries_above(const DocId* docs, const uint32_t* raw, uint32_t n, const uint8_t* norms,
                       const uint32_t* bounds, uint32_t top, uint32_t& largest) noexcept;

#if defined(__x86_64__)
// entries_above with the same answer, eight entries a step, each one's norm
// byte and then its bound gathered. REQUIRES: block_simd().avx2, and, beyond
// entries_above's: docs[n - 1] + 4 at most the norms' count (a norm byte is
// gathered as the 4 bytes it starts), which is below 2^31 (the gather's
// offsets are signed).
uint32_t entries_above_avx2(const DocId* docs, const uint32_t* raw, uint32_t n,
                            const uint8_t* norms, const uint32_t* bounds, uint32_t top,
                            uint32_t& largest) noexcept;

// sum_gaps with the same answer. REQUIRES: block_simd().avx512 (or the CPU's
// AVX-512 F), raw and docs 16-byte aligned.
bool sum_gaps_avx512(const uint32_t* raw, uint32_t n, uint64_t previous, DocId* docs,
                     uint64_t& last) noexcept;

// Decodes the count values of in[0, length) into out when every value takes
// one or two bytes and the bytes are exactly count such values; false
// otherwise, with nothing known of out. Reads only in[0, length), writes only
// out[0, count). REQUIRES: block_simd().short_varints.
bool decode_short_varints(const uint8_t* in, size_t length, uint32_t* out, size_t count) noexcept;

// skip_varints32 (leb128.h) with the same answer. REQUIRES: block_simd().skip.
bool skip_varints_avx512(const uint8_t*& p, const uint8_t* end, uint64_t k) noexcept;

// starts[i] = the sum of the frequencies of the entries below i, for i up to
// n (the frequency of entry i at raw[2i + 1]; raw holds 2 x kBlockSize
// entries, starts kBlockSize + 16 and is 64-byte aligned); false, with
// nothing known of starts, when a frequency is 2^24 or more. REQUIRES:
// block_simd().skip, n at most kBlockSize.
bool frequency_starts_avx512(const uint32_t* raw, uint32_t n, uint32_t* starts) noexcept;

// The number of docs[0, kBlockSize) below target. REQUIRES:
// block_simd().avx512; the documents ascend (those past a short block's end
// read as kNoMoreDocs).
uint32_t count_below_avx512(const DocId* docs, DocId target) noexcept;
#endif

// Test-only: whether the AVX-512 forms run (on) or the portable ones. False
// when asked for forms this CPU lacks.
bool test_use_avx512_block_kernels(bool on) noexcept;
// Test-only: the same for the AVX2 forms (entries_above_avx2).
bool test_use_avx2_block_kernels(bool on) noexcept;

}  // namespace kest::inverted::postings
