#include "inverted/block_kernels.h"

#include <algorithm>
#include <bit>

#include "core/cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kest::inverted::postings {

namespace detail {
// Constant-initialised to the portable forms, upgraded during static
// initialisation: valid at any time.
BlockSimd g_block_simd;

namespace {
BlockSimd probe() noexcept {
  BlockSimd s;
#if defined(__x86_64__)
  const cpu::Features& f = cpu::features();
  s.avx512 = f.avx512f && f.avx512vl && f.popcnt;
  s.short_varints = s.avx512 && f.avx512bw && f.avx512vbmi && f.avx512vbmi2;
  s.skip = s.avx512 && f.avx512bw && f.bmi && f.bmi2;
  s.avx2 = f.avx2;
#endif
  return s;
}

const bool kFormsChosen = [] {
  g_block_simd = probe();
  return true;
}();
}  // namespace
}  // namespace detail

bool test_use_avx512_block_kernels(bool on) noexcept {
  static const BlockSimd available = detail::probe();
  detail::g_block_simd.avx512 = on && available.avx512;
  detail::g_block_simd.short_varints = on && available.short_varints;
  detail::g_block_simd.skip = on && available.skip;
  return detail::g_block_simd.avx512 == on;
}

bool test_use_avx2_block_kernels(bool on) noexcept {
  static const BlockSimd available = detail::probe();
  detail::g_block_simd.avx2 = on && available.avx2;
  return detail::g_block_simd.avx2 == on;
}

namespace {
#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an undefined register, which its
// maybe-uninitialized warning reports in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The sixteen lanes' running sums (lane k: the sum of lanes 0 to k), in
// four shifted adds: lane k from lane k - s (0 below s), alignr over zeros.
__attribute__((target("avx512f"))) inline __m512i lane_sums(__m512i g) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  __m512i x = _mm512_add_epi32(g, _mm512_maskz_alignr_epi32(0xFFFF, g, zero, 15));
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 14));
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 12));
  return _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(0xFFFF, x, zero, 8));
}
#pragma GCC diagnostic pop
#endif
}  // namespace

// The documents of a block from its entries (gap and frequency in turn):
// docs[i] = previous + the gaps up to entry i, the last one (in 64 bits) in
// last. False when a gap after the first is 0. Documents that pass 2^32 - 1
// are stored truncated: the caller refuses a last one at or past
// kNoMoreDocs, and as the documents rise, no earlier one passed it either.
bool sum_gaps(const uint32_t* raw, uint32_t n, uint64_t previous, DocId* docs,
              uint64_t& last) noexcept {
  uint32_t i = 0;
  uint32_t zeros = 0;
  uint64_t doc = previous;
#if defined(__SSE2__)
  // Aligned, each pair of loads of gaps folds into its shuffle: unaligned,
  // the walk of a phrase query took 40 instructions a block more.
  raw = static_cast<const uint32_t*>(__builtin_assume_aligned(raw, 16));
  docs = static_cast<DocId*>(__builtin_assume_aligned(docs, 16));
  // Four documents at a time: prefix sums of the gaps within the block,
  // which cannot wrap while every gap is below 2^24 (128 of them stay below
  // 2^31); a block with a larger gap takes the scalar loop below.
  __m128i any = _mm_setzero_si128();
  __m128i zero = _mm_setzero_si128();
  __m128i run = _mm_setzero_si128();
  // The first gap may be 0 (document 0 of the list).
  __m128i allow = _mm_setr_epi32(1, 0, 0, 0);
  const __m128i base = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(previous)));
  const auto gaps_at = [raw](uint32_t k) {
    const __m128 lo =
        _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * k)));
    const __m128 hi =
        _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * k + 4)));
    return _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
  };
  const auto sums = [](__m128i g) {
    g = _mm_add_epi32(g, _mm_slli_si128(g, 4));
    return _mm_add_epi32(g, _mm_slli_si128(g, 8));
  };
  // Eight at a time: the second four's sums do not wait for the first's.
  for (; i + 8 <= n; i += 8) {
    const __m128i g0 = gaps_at(i);
    const __m128i g1 = gaps_at(i + 4);
    any = _mm_or_si128(any, _mm_or_si128(g0, g1));
    zero = _mm_or_si128(
        zero, _mm_or_si128(_mm_cmpeq_epi32(_mm_or_si128(g0, allow), _mm_setzero_si128()),
                           _mm_cmpeq_epi32(g1, _mm_setzero_si128())));
    allow = _mm_setzero_si128();
    const __m128i s0 = _mm_add_epi32(sums(g0), run);
    const __m128i s1 = _mm_add_epi32(sums(g1), _mm_shuffle_epi32(s0, _MM_SHUFFLE(3, 3, 3, 3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + i), _mm_add_epi32(s0, base));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + i + 4), _mm_add_epi32(s1, base));
    run = _mm_shuffle_epi32(s1, _MM_SHUFFLE(3, 3, 3, 3));
  }
  for (; i + 4 <= n; i += 4) {
    const __m128i g = gaps_at(i);
    any = _mm_or_si128(any, g);
    zero = _mm_or_si128(zero, _mm_cmpeq_epi32(_mm_or_si128(g, allow), _mm_setzero_si128()));
    allow = _mm_setzero_si128();
    run = _mm_add_epi32(sums(g), run);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(docs + i), _mm_add_epi32(run, base));
    run = _mm_shuffle_epi32(run, _MM_SHUFFLE(3, 3, 3, 3));
  }
  if (i > 0) {
    if (_mm_movemask_epi8(zero) != 0) return false;
    if ((static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_or_si128(
             _mm_or_si128(any, _mm_srli_si128(any, 4)),
             _mm_srli_si128(_mm_or_si128(any, _mm_srli_si128(any, 4)), 8)))) >>
         24) != 0) {
      i = 0;  // a gap of 2^24 or more: the exact loop below
    } else {
      doc = previous + static_cast<uint32_t>(_mm_cvtsi128_si32(run));
    }
  }
#endif
  for (; i < n; ++i) {
    const uint32_t gap = raw[2 * i];
    zeros |= static_cast<uint32_t>(i > 0 && gap == 0);
    doc += gap;
    docs[i] = static_cast<DocId>(doc);
  }
  last = doc;
  return zeros == 0;
}

uint32_t entries_above(const DocId* docs, const uint32_t* raw, uint32_t n, const uint8_t* norms,
                       const uint32_t* bounds, uint32_t top, uint32_t& largest) noexcept {
  uint32_t above = 0;
  uint32_t most = largest;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t tf = raw[2 * i + 1];
    most = std::max(most, tf);
    above |= static_cast<uint32_t>(tf > bounds[std::min<uint32_t>(norms[docs[i]], top)]);
  }
  largest = most;
  return above;
}

#if defined(__x86_64__)
// Eight entries a step: their documents and frequencies (the odd entries
// of two loads) put in one order, lanes 0, 1, 4, 5, 2, 3, 6, 7, as the
// in-lane shuffle leaves the frequencies; a lane passes its bound when the
// larger of it and its bound is not the bound.
__attribute__((target("avx2"))) uint32_t entries_above_avx2(const DocId* docs, const uint32_t* raw,
                                                           uint32_t n, const uint8_t* norms,
                                                           const uint32_t* bounds, uint32_t top,
                                                           uint32_t& largest) noexcept {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i cap = _mm256_set1_epi32(static_cast<int>(top));
  const auto* norm_words = reinterpret_cast<const int*>(norms);
  const auto* bound_words = reinterpret_cast<const int*>(bounds);
  __m256i above = _mm256_setzero_si256();
  __m256i most = _mm256_setzero_si256();
  const auto step = [&](const DocId* d, const uint32_t* r) __attribute__((target("avx2"))) {
    const __m256i at = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i tf = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(r)),
                          _mm256_loadu_ps(reinterpret_cast<const float*>(r + 8)),
                          _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i norm =
        _mm256_min_epu32(_mm256_and_si256(_mm256_i32gather_epi32(norm_words, at, 1), byte), cap);
    const __m256i bound = _mm256_i32gather_epi32(bound_words, norm, 4);
    above = _mm256_or_si256(above, _mm256_xor_si256(_mm256_max_epu32(tf, bound), bound));
    most = _mm256_max_epu32(most, tf);
  };
  // Thirty-two entries a turn of the loop, then eight at a time.
  const DocId* d = docs;
  const uint32_t* r = raw;
  const DocId* const end = docs + n;
  for (; end - d >= 32; d += 32, r += 64) {
    step(d, r);
    step(d + 8, r + 16);
    step(d + 16, r + 32);
    step(d + 24, r + 48);
  }
  for (; end - d >= 8; d += 8, r += 16) step(d, r);
  const uint32_t i = static_cast<uint32_t>(d - docs);
  __m128i m = _mm_max_epu32(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  largest = std::max(largest, static_cast<uint32_t>(_mm_cvtsi128_si32(m)));
  const uint32_t rest =
      i < n ? entries_above(docs + i, raw + 2 * i, n - i, norms, bounds, top, largest) : 0;
  return static_cast<uint32_t>(_mm256_testz_si256(above, above) == 0) | rest;
}
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// sum_gaps sixteen documents at a time, with the same answer: the gaps are
// the even entries of two loads, summed in four shifted adds. A block with a
// gap of 2^24 or more, or of fewer than 16 documents, takes sum_gaps.
__attribute__((target("avx512f"))) bool sum_gaps_avx512(const uint32_t* raw, uint32_t n,
                                                         uint64_t previous, DocId* docs,
                                                         uint64_t& last) noexcept {
  if (n < 16) return sum_gaps(raw, n, previous, docs, last);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i lane15 = _mm512_set1_epi32(15);
  const __m512i base = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(previous)));
  __m512i any = zero;
  __m512i run = zero;
  uint32_t zeros = 0;
  uint32_t allow = 1;  // the first gap may be 0 (document 0 of the list)
  uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i lo = _mm512_loadu_si512(raw + 2 * i);
    const __m512i hi = _mm512_loadu_si512(raw + 2 * i + 16);
    const __m512i g = _mm512_permutex2var_epi32(lo, even, hi);
    any = _mm512_or_si512(any, g);
    zeros |= static_cast<uint32_t>(_mm512_cmpeq_epi32_mask(g, zero)) & ~allow;
    allow = 0;
    __m512i x = lane_sums(g);
    x = _mm512_add_epi32(x, run);
    _mm512_storeu_si512(docs + i, _mm512_add_epi32(x, base));
    run = _mm512_permutexvar_epi32(lane15, x);
  }
  if (_mm512_test_epi32_mask(any, _mm512_set1_epi32(static_cast<int>(0xFF000000u))) != 0) {
    return sum_gaps(raw, n, previous, docs, last);
  }
  uint64_t doc = previous + static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(run)));
  for (; i < n; ++i) {
    const uint32_t gap = raw[2 * i];
    zeros |= static_cast<uint32_t>(gap == 0);
    doc += gap;
    docs[i] = static_cast<DocId>(doc);
  }
  last = doc;
  return zeros == 0;
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// A block's entries when every value takes one or two bytes (as in most
// blocks: gaps below 2^14, small frequencies), 64 bytes a step: the bytes
// that start a value (those after a byte without the continuation bit) and
// the byte after each are gathered in order, then joined. True, with out
// holding exactly the count values the bytes hold, when the bytes are that
// many such values; false otherwise (a longer value, the bytes ending inside
// one, another count), with nothing known of out: the block is then decoded
// as any other. Reads only in[0, length).
#define KEST_SHORT_VARINTS_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2")))

namespace {
// Stores up to 16 values (k of them) joined from their first and second
// bytes.
KEST_SHORT_VARINTS_TARGET inline void join_short_varints(__m128i low, __m128i high, __mmask16 keep,
                                                         uint32_t* out) noexcept {
  const __m512i v =
      _mm512_or_si512(_mm512_and_si512(_mm512_cvtepu8_epi32(low), _mm512_set1_epi32(0x7f)),
                      _mm512_slli_epi32(_mm512_cvtepu8_epi32(high), 7));
  _mm512_mask_storeu_epi32(out, keep, v);
}
}  // namespace

KEST_SHORT_VARINTS_TARGET bool decode_short_varints(const uint8_t* in, size_t length,
                                                    uint32_t* out, size_t count) noexcept {
  // Byte k + 1 into lane k (the last lane's is never used).
  alignas(64) static constexpr uint8_t kNext[64] = {
      1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
      23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
      45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 63};
  const __m512i next_byte = _mm512_load_si512(kNext);
  size_t p = 0;
  size_t done = 0;
  while (p < length) {
    // Every step starts on the first byte of a value.
    const size_t take = std::min<size_t>(64, length - p);
    const uint64_t valid = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
    const __m512i data = _mm512_maskz_loadu_epi8(valid, in + p);
    const uint64_t more = _mm512_movepi8_mask(data);  // continuation bits
    // Two continuation bytes in a row: a value of three bytes or more.
    if ((more & (more >> 1)) != 0) return false;
    uint64_t starts = ~(more << 1) & valid;
    size_t used = take;
    const uint64_t last = uint64_t{1} << (take - 1);
    if ((more & last) != 0) {
      // The last byte starts a value that goes on past this step.
      if (p + take == length) return false;
      starts &= ~last;
      used = take - 1;
    }
    const auto n = static_cast<size_t>(std::popcount(starts));
    if (n > count - done) return false;
    const __m512i low = _mm512_maskz_compress_epi8(starts, data);
    const __m512i after =
        _mm512_maskz_compress_epi8(starts, _mm512_permutexvar_epi8(next_byte, data));
    // The byte after a one-byte value belongs to the next value.
    const __m512i high = _mm512_maskz_mov_epi8(_mm512_movepi8_mask(low), after);
    // All four quarters are stored, each under its mask of the n values (an
    // empty mask stores nothing): how many values a step holds varies from
    // block to block, and a branch on it would be mispredicted often.
    uint32_t* o = out + done;
    const uint64_t kept = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    join_short_varints(_mm512_castsi512_si128(low), _mm512_castsi512_si128(high),
                       static_cast<__mmask16>(kept), o);
    join_short_varints(_mm512_extracti32x4_epi32(low, 1), _mm512_extracti32x4_epi32(high, 1),
                       static_cast<__mmask16>(kept >> 16), o + 16);
    join_short_varints(_mm512_extracti32x4_epi32(low, 2), _mm512_extracti32x4_epi32(high, 2),
                       static_cast<__mmask16>(kept >> 32), o + 32);
    join_short_varints(_mm512_extracti32x4_epi32(low, 3), _mm512_extracti32x4_epi32(high, 3),
                       static_cast<__mmask16>(kept >> 48), o + 48);
    done += n;
    p += used;
  }
  return done == count;
}
#undef KEST_SHORT_VARINTS_TARGET
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define KEST_SKIP_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt")))
// skip_varints32, 128 bytes a step: the bytes ending a value are counted
// and the k-th found by a bit deposit. Reading a document's positions skips
// those of the block's documents before it, a count of values that varies
// from one document to the next: stepping a byte or a word at a time, the
// loops' exits were mispredicted on most documents, so the common case (the
// value ends within 128 bytes) takes no branch that depends on k. Reads only
// [p, end).
KEST_SKIP_TARGET bool skip_varints_avx512(const uint8_t*& p, const uint8_t* end,
                                          uint64_t k) noexcept {
  const uint8_t* q = p;
  while (true) {
    const auto left = static_cast<uint64_t>(end - q);
    const uint64_t first = std::min<uint64_t>(left, 64);
    const uint64_t valid0 = _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(first));
    const uint64_t more = left > 64 ? std::min<uint64_t>(left - 64, 64) : 0;
    const uint64_t valid1 = _bzhi_u64(~uint64_t{0}, static_cast<uint32_t>(more));
    const uint8_t* q1 = more > 0 ? q + 64 : q;
    const uint64_t ends0 = ~_mm512_movepi8_mask(_mm512_maskz_loadu_epi8(valid0, q)) & valid0;
    const uint64_t ends1 = ~_mm512_movepi8_mask(_mm512_maskz_loadu_epi8(valid1, q1)) & valid1;
    const auto c0 = static_cast<uint64_t>(_mm_popcnt_u64(ends0));
    const auto c1 = static_cast<uint64_t>(_mm_popcnt_u64(ends1));
    if (k <= c0 + c1) [[likely]] {
      const bool in_first = k <= c0;
      const uint64_t word = in_first ? ends0 : ends1;
      const uint64_t rank = in_first ? k : k - c0;  // 1-based within word when k > 0
      const uint64_t at = _tzcnt_u64(_pdep_u64(uint64_t{1} << ((rank - 1) & 63), word)) +
                          (in_first ? 0 : 64);
      p = k == 0 ? p : q + at + 1;
      return true;
    }
    if (left <= 128) return false;
    k -= c0 + c1;
    q += 128;
  }
}
// starts[i] = the sum of the frequencies of entries below i, for i up to n
// (the frequency of entry i at raw[2i + 1]); false, with nothing known of
// starts, when a frequency is 2^24 or more (sums could then pass 2^31).
KEST_SKIP_TARGET bool frequency_starts_avx512(const uint32_t* raw, uint32_t n,
                                              uint32_t* starts) noexcept {
  static_assert(kBlockSize == 128);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i odd =
      _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  const __m512i lane15 = _mm512_set1_epi32(15);
  const __m512i large = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
  __m512i run = zero;
  __mmask16 too_large = 0;
  for (uint32_t c = 0; c < 8; ++c) {
    const uint32_t have = n > 16 * c ? std::min<uint32_t>(16, n - 16 * c) : 0;
    const auto keep = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, have));
    const __m512i f = _mm512_maskz_permutex2var_epi32(keep, _mm512_loadu_si512(raw + 32 * c), odd,
                                                      _mm512_loadu_si512(raw + 32 * c + 16));
    too_large = static_cast<__mmask16>(too_large | _mm512_test_epi32_mask(f, large));
    __m512i x = lane_sums(f);
    x = _mm512_add_epi32(x, run);
    // Aligned stores of the sums below each entry: inclusive sums less the
    // entry's own.
    _mm512_store_si512(starts + 16 * c, _mm512_sub_epi32(x, f));
    run = _mm512_permutexvar_epi32(lane15, x);
  }
  starts[128] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(run)));
  return too_large == 0;
}
#undef KEST_SKIP_TARGET
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
// The number of a decoded block's documents below target: all 128 slots
// compared at once (those past a short block's end read as past every
// document). Entering a block at a target by binary search took a
// mispredicted branch about every other step.
__attribute__((target("avx512f,popcnt"))) uint32_t count_below_avx512(const DocId* docs,
                                                                      DocId target) noexcept {
  static_assert(kBlockSize == 128);
  const __m512i t = _mm512_set1_epi32(static_cast<int>(target));
  uint32_t below = 0;
  for (uint32_t c = 0; c < 8; ++c) {
    below += static_cast<uint32_t>(_mm_popcnt_u32(
        _mm512_cmplt_epu32_mask(_mm512_loadu_si512(docs + 16 * c), t)));
  }
  return below;
}
#endif

// The entries of a block whose gaps and frequencies all take one byte (as
// in every block of a common term's list, where gaps are short and most
// frequencies small): each byte is its own value, so they are widened
// instead of decoded. False, with nothing known of out, when some byte
// continues a varint: the block is decoded as any other.
bool widen_bytes(const uint8_t* in, size_t length, uint32_t* out) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    const __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    auto* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
  }
#endif
  for (; i < length; ++i) {
    if ((in[i] & 0x80) != 0) return false;
    out[i] = in[i];
  }
  return true;
}

}  // namespace kest::inverted::postings
