#include "query/phrase/positional_postings.h"

#include <algorithm>
#include <bit>

#include "core/bytes.h"
#include "core/cpu_features.h"
#include "inverted/leb128.h"
#include "inverted/varint_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kest::query::positional {

using inverted::postings::BlockTable;
using inverted::postings::kBlockSize;
using inverted::postings::kSplitBlockEntrySize;
using inverted::postings::ListHeader;
using inverted::postings::PositionReader;
using inverted::postings::PostingCursor;
using inverted::postings::PostingsFormat;

namespace {

// The fields of a block table entry of a list with positions apart used
// here: its last document, then where the block's data and positions end in
// their streams.
constexpr size_t kLastDocField = 0;
constexpr size_t kDataEndField = 4;
constexpr size_t kPositionsEndField = 8;

// meet() merges blocks when neither walk holds more than this many times as
// many documents as the other. On the benchmark corpus, merging beat
// advancing at 11 times as many documents ("from" against "cache": 0.28
// against 0.33 ms) and lost at 60 times ("the" against "cache").
constexpr uint64_t kMergeRatio = 16;
// meet() looks each document of the sparser walk up in the denser one's
// block once the other holds this many tenths as many, else merges the two.
// With SSE2 alone, on the benchmark corpus: "from the cache" ("from" against
// "cache", 11 times) took 0.19 ms hot instead of 0.24 with the merge, "user
// provided" (2.6 times) 0.88 of the time; at 2.2 times ("module" against
// "kernel") the merge stayed 3% faster.
constexpr uint64_t kRankedTenths = 25;
// With AVX-512 a look-up takes about half the instructions, and beats the
// merge at every ratio: "of the" and "the command line" (1.6 times) took
// 0.82 of the time, "replace all calls" (1.2 times) 0.92, "user provided"
// (2.6 times) 0.88.
constexpr uint64_t kRankedTenthsAvx512 = 10;

#if defined(__x86_64__)
bool g_avx512 = cpu::features().avx512f && cpu::features().avx512vl && cpu::features().popcnt;
// And the byte gathering decode_short_varints needs.
bool g_vbmi2 = g_avx512 && cpu::features().avx512bw && cpu::features().avx512vbmi &&
               cpu::features().avx512vbmi2;
// And the byte masks and bit deposits skip_varints_avx512 needs.
bool g_skip512 =
    g_avx512 && cpu::features().avx512bw && cpu::features().bmi && cpu::features().bmi2;
#else
constexpr bool g_avx512 = false;
constexpr bool g_vbmi2 = false;
constexpr bool g_skip512 = false;
#endif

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
    const __m128 lo = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * k)));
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
    zero = _mm_or_si128(zero, _mm_or_si128(_mm_cmpeq_epi32(_mm_or_si128(g0, allow), _mm_setzero_si128()),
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

// Stores up to 16 values (k of them) joined from their first and second
// bytes.
KEST_SHORT_VARINTS_TARGET inline void join_short_varints(__m128i low, __m128i high, __mmask16 keep,
                                                         uint32_t* out) noexcept {
  const __m512i v =
      _mm512_or_si512(_mm512_and_si512(_mm512_cvtepu8_epi32(low), _mm512_set1_epi32(0x7f)),
                      _mm512_slli_epi32(_mm512_cvtepu8_epi32(high), 7));
  _mm512_mask_storeu_epi32(out, keep, v);
}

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
  static_assert(inverted::postings::kBlockSize == 128);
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
  static_assert(inverted::postings::kBlockSize == 128);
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

}  // namespace

std::optional<PositionalPostings> PositionalPostings::open(
    std::optional<std::span<const uint8_t>> list) {
  PositionalPostings p;
  if (!p.open_here(list)) return std::nullopt;
  return p;
}

bool PositionalPostings::open_back(std::vector<PositionalPostings>& walks,
                                   std::optional<std::span<const uint8_t>> list) {
  walks.emplace_back();
  if (walks.back().open_here(list)) return true;
  walks.pop_back();
  return false;
}

bool PositionalPostings::open_here(std::optional<std::span<const uint8_t>> list) {
  if (!list) return false;
  const Result<ListHeader> header = inverted::postings::parse_list_header(*list);
  if (!header || !inverted::postings::carries_positions(header->format) ||
      header->data_start > list->size()) {
    return false;
  }
  doc_freq_ = header->doc_freq;
  if (header->format == PostingsFormat::SplitPositions) {
    return open_blocks(*list, *header);
  }
  if (header->has_table()) {
    Result<std::optional<BlockTable>> table = BlockTable::parse(*list);
    if (!table || !*table) return false;
    const Result<std::span<const uint64_t>> starts = (*table)->data_offsets();
    if (!starts) return false;
    const uint32_t blocks = (*table)->block_count();
    block_last_.reserve(blocks);
    for (uint32_t k = 0; k < blocks; ++k) {
      const DocId last = (*table)->last_doc(k);
      // Skipping trusts the last documents to rise; a table where they do not
      // is read linearly instead.
      if (k > 0 && last <= block_last_.back()) {
        block_last_.clear();
        break;
      }
      block_last_.push_back(last);
    }
    if (!block_last_.empty()) block_start_.assign(starts->begin(), starts->end());
  }
  cursor_ = PostingCursor::open(*list);
  next();
  return true;
}

bool PositionalPostings::open_blocks(std::span<const uint8_t> list, const ListHeader& header) {
  // The header checked that both streams and the table lie inside the bytes.
  blocked_ = true;
  sparse_below_ = static_cast<uint32_t>(uint64_t{doc_freq_} * 10 /
                                        (g_avx512 ? kRankedTenthsAvx512 : kRankedTenths));
  data_ = list.data() + header.data_start;
  data_length_ = static_cast<uint32_t>(header.data_length);
  pos_ = list.data() + header.positions_offset;
  pos_length_ = static_cast<uint32_t>(header.positions_length);
  std::fill(docs_.begin() + kBlockSize, docs_.end(), kNoMoreDocs);
  if (header.has_table()) {
    table_ = list.data() + header.entries_offset;
    block_count_ = header.block_count;
  } else {
    block_count_ = doc_freq_ == 0 ? 0 : 1;
  }
  enter_block(0, 0);
  return true;
}

void PositionalPostings::exhaust() noexcept {
  doc_ = kNoMoreDocs;
  tf_ = 0;
  if (blocked_) {
    // Nothing more is read: the walk stands past its last block.
    block_ = block_count_;
    count_ = 0;
    at_ = 0;
    return;
  }
  // An exhausted walk stays exhausted even if entries were left unread.
  cursor_.reposition(SIZE_MAX, 0, 0);
}

DocId PositionalPostings::table_last(uint32_t k) const noexcept {
  return load_le32(table_ + size_t{k} * kSplitBlockEntrySize + kLastDocField);
}

bool PositionalPostings::decode_block(uint32_t k) noexcept {
  const uint32_t n = k + 1 < block_count_ ? kBlockSize : doc_freq_ - kBlockSize * k;
  if (n == 0 || n > kBlockSize) return false;
  uint32_t data_begin = 0;
  uint32_t data_end = data_length_;
  uint32_t pos_begin = 0;
  uint32_t pos_end = pos_length_;
  uint64_t previous = 0;  // the document the first gap counts from
  uint64_t min_doc = 0;   // the smallest document the block may start with
  if (table_ != nullptr) {
    const uint8_t* entry = table_ + size_t{k} * kSplitBlockEntrySize;
    data_end = load_le32(entry + kDataEndField);
    pos_end = load_le32(entry + kPositionsEndField);
    if (k > 0) {
      const uint8_t* before = entry - kSplitBlockEntrySize;
      data_begin = load_le32(before + kDataEndField);
      pos_begin = load_le32(before + kPositionsEndField);
      previous = load_le32(before + kLastDocField);
      min_doc = previous + 1;
    }
  }
  if (data_begin > data_end || data_end > data_length_ || pos_begin > pos_end ||
      pos_end > pos_length_) {
    return false;
  }
  // The walk only moves forward, even over a table whose documents do not.
  if (doc_ != kNoMoreDocs) min_doc = std::max<uint64_t>(min_doc, uint64_t{doc_} + 1);

  const size_t length = data_end - data_begin;
  if ((length != size_t{2} * n || !widen_bytes(data_ + data_begin, length, raw_.data())) &&
      !(g_vbmi2 && decode_short_varints(data_ + data_begin, length, raw_.data(), size_t{2} * n))) {
    const size_t used =
        inverted::postings::decode_varints(data_ + data_begin, length, raw_.data(), size_t{2} * n);
    if (used != length) return false;
  }
  // Documents rise strictly after the first. Frequencies matter only to
  // positions, whose reads stay inside the block's position bytes.
  uint64_t doc = 0;
#if defined(__x86_64__)
  if (g_avx512 ? !sum_gaps_avx512(raw_.data(), n, previous, docs_.data(), doc)
               : !sum_gaps(raw_.data(), n, previous, docs_.data(), doc)) {
    return false;
  }
#else
  if (!sum_gaps(raw_.data(), n, previous, docs_.data(), doc)) return false;
#endif
  if (previous + raw_[0] < min_doc || doc >= kNoMoreDocs) return false;
  if (table_ != nullptr && doc != table_last(k)) return false;
  // A short block's unused entries read as past every document, for
  // meet_ranked()'s group loads.
  if (n < kBlockSize) [[unlikely]] std::fill(docs_.begin() + n, docs_.end(), kNoMoreDocs);
  count_ = n;
  block_ = k;
  block_pos_ = pos_ + pos_begin;
  block_pos_end_ = pos_ + pos_end;
  starts_ready_ = 0;
  mark_at_ = 0;
  mark_ = block_pos_;
  last_at_ = UINT32_MAX;
  return true;
}

DocId PositionalPostings::enter_block(uint32_t k, DocId target) noexcept {
  if (k >= block_count_ || !decode_block(k)) {
    exhaust();
    return doc_;
  }
  // A damaged table may send the walk to a block that ends below target.
  if (docs_[count_ - 1] < target) {
    exhaust();
    return doc_;
  }
#if defined(__x86_64__)
  if (g_avx512) {
    stand(count_below_avx512(docs_.data(), target));
    return doc_;
  }
#endif
  const auto it = std::lower_bound(docs_.begin(), docs_.begin() + count_, target);
  stand(static_cast<uint32_t>(it - docs_.begin()));
  return doc_;
}

DocId PositionalPostings::next_block() noexcept {
  if (doc_ == kNoMoreDocs) return doc_;
  return enter_block(block_ + 1, 0);
}

DocId PositionalPostings::advance_beyond(DocId target) noexcept {
  if (!blocked_) return advance_entries(target);
  if (doc_ == kNoMoreDocs) return doc_;
  // Gallop, then bisect: the target is usually a few blocks ahead. Only
  // blocks past the current one can hold it.
  uint32_t lo = block_ + 1;
  uint32_t hi = lo;
  uint32_t step = 1;
  while (hi < block_count_ && table_last(hi) < target) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, block_count_);
  // The first block in [lo, hi] whose last document reaches target (hi
  // when none before it does).
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (table_last(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return enter_block(lo, target);
}

namespace {

#if defined(__SSE2__)
// A decoded block's groups of 16 documents, told apart by their last ones
// (compared unsigned, through flipped signs); the entries past a short
// block's end read as past every document.
struct GroupLasts {
  __m128i low;
  __m128i high;
};

GroupLasts group_lasts(const DocId* docs) noexcept {
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  return {_mm_xor_si128(_mm_setr_epi32(static_cast<int>(docs[15]), static_cast<int>(docs[31]),
                                       static_cast<int>(docs[47]), static_cast<int>(docs[63])),
                        flip),
          _mm_xor_si128(_mm_setr_epi32(static_cast<int>(docs[79]), static_cast<int>(docs[95]),
                                       static_cast<int>(docs[111]), static_cast<int>(docs[127])),
                        flip)};
}

// The entry of the block that holds x when any does: the group of 16 that
// may hold it, told by the groups whose last document is below x (counted),
// then its documents compared with x at once. hit is 0 when none holds x
// (the entry answered is then past the group). REQUIRES: x at most the
// block's last document.
KEST_ALWAYS_INLINE uint32_t find_entry(const DocId* docs, const GroupLasts& lasts, DocId x,
                                       unsigned& hit) noexcept {
  const __m128i v = _mm_set1_epi32(static_cast<int>(x));
  const __m128i vf = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
  const auto below = static_cast<unsigned>(
      _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(vf, lasts.low))) |
      (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(vf, lasts.high))) << 4));
  const uint32_t group = 16 * static_cast<uint32_t>(std::countr_one(below));
  const auto* g = reinterpret_cast<const __m128i*>(docs + group);
  const __m128i same = _mm_packs_epi16(
      _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(g), v),
                      _mm_cmpeq_epi32(_mm_loadu_si128(g + 1), v)),
      _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(g + 2), v),
                      _mm_cmpeq_epi32(_mm_loadu_si128(g + 3), v)));
  hit = static_cast<unsigned>(_mm_movemask_epi8(same));
  return group + static_cast<uint32_t>(std::countr_zero(hit | 0x10000u));
}
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KEST_GROUPS_TARGET __attribute__((target("avx512f,avx512vl")))
// As group_lasts() and find_entry(), with sixteen groups of 8 told apart by
// one compare.
KEST_GROUPS_TARGET inline __m512i group_lasts_avx512(const DocId* docs) noexcept {
  const auto at = [docs](int k) { return static_cast<int>(docs[8 * k + 7]); };
  return _mm512_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9),
                           at(10), at(11), at(12), at(13), at(14), at(15));
}

KEST_GROUPS_TARGET inline uint32_t find_entry_avx512(const DocId* docs, __m512i lasts, DocId x,
                                                     unsigned& hit) noexcept {
  const __m512i v = _mm512_set1_epi32(static_cast<int>(x));
  const auto below = static_cast<unsigned>(_mm512_cmplt_epu32_mask(lasts, v));
  const uint32_t group = 8 * static_cast<uint32_t>(std::countr_one(below));
  hit = static_cast<unsigned>(_mm256_cmpeq_epi32_mask(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(docs + group)),
      _mm512_castsi512_si256(v)));
  return group + static_cast<uint32_t>(std::countr_zero(hit | 0x100u));
}
#undef KEST_GROUPS_TARGET
#pragma GCC diagnostic pop
#endif

}  // namespace

#if defined(__SSE2__)
DocId PositionalPostings::meet_ranked(PositionalPostings& sparse, PositionalPostings& dense,
                                      DocId target) noexcept {
  DocId d = sparse.advance(std::max(target, dense.doc_));
  while (d != kNoMoreDocs) {
    // Sparse stands on d, at or past dense.
    if (!dense.blocked_ || !sparse.blocked_ || d > dense.docs_[dense.count_ - 1]) {
      const DocId e = dense.advance(d);
      if (e == d) return d;
      if (e == kNoMoreDocs) return e;
      d = sparse.advance(e);
      continue;
    }
    // Both stand in decoded blocks, d in dense's. Each of sparse's
    // documents up to dense's last is looked for in dense's block on its own,
    // so no comparison waits for the one before: the last documents of
    // dense's groups of 16 tell the group (those below it are counted), and
    // the group's 16 documents are compared with it.
    const DocId* docs = dense.docs_.data();
    const DocId last = docs[dense.count_ - 1];
    const GroupLasts lasts = group_lasts(docs);
    uint32_t i = sparse.at_;
    const uint32_t n = sparse.count_;
    for (; i < n; ++i) {
      const DocId x = sparse.docs_[i];
      if (x > last) break;
      unsigned hit = 0;
      const uint32_t entry = find_entry(docs, lasts, x, hit);
      if (hit != 0) {
        sparse.stand(i);
        dense.stand(entry);
        return x;
      }
    }
    if (i < n) {
      // Past dense's block: the loop's top moves dense on.
      sparse.stand(i);
      d = sparse.doc_;
      continue;
    }
    // Past sparse's block.
    sparse.stand(n - 1);
    d = sparse.next();
  }
  return d;
}
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl"))) DocId PositionalPostings::meet_ranked_avx512(
    PositionalPostings& sparse, PositionalPostings& dense, DocId target) noexcept {
  DocId d = sparse.advance(std::max(target, dense.doc_));
  while (d != kNoMoreDocs) {
    // Sparse stands on d, at or past dense.
    if (!dense.blocked_ || !sparse.blocked_ || d > dense.docs_[dense.count_ - 1]) {
      const DocId e = dense.advance(d);
      if (e == d) return d;
      if (e == kNoMoreDocs) return e;
      d = sparse.advance(e);
      continue;
    }
    // As meet_ranked(), through the groups of 8.
    const DocId* docs = dense.docs_.data();
    const DocId last = docs[dense.count_ - 1];
    const __m512i lasts = group_lasts_avx512(docs);
    uint32_t i = sparse.at_;
    const uint32_t n = sparse.count_;
    for (; i < n; ++i) {
      const DocId x = sparse.docs_[i];
      if (x > last) break;
      unsigned hit = 0;
      const uint32_t entry = find_entry_avx512(docs, lasts, x, hit);
      if (hit != 0) {
        sparse.stand(i);
        dense.stand(entry);
        return x;
      }
    }
    if (i < n) {
      sparse.stand(i);
      d = sparse.doc_;
      continue;
    }
    sparse.stand(n - 1);
    d = sparse.next();
  }
  return d;
}
#pragma GCC diagnostic pop
#endif

uint32_t PositionalPostings::common_ranked(const PositionalPostings& sparse,
                                           const PositionalPostings& dense, Common* out,
                                           DocId& resume) noexcept {
  const DocId* docs = dense.docs_.data();
  const DocId last = docs[dense.count_ - 1];
  uint32_t k = 0;
  uint32_t i = sparse.at_;
  const uint32_t n = sparse.count_;
#if defined(__SSE2__)
  // As meet_ranked(), every document found written and counted without a
  // branch on it: the entry past the last found is overwritten until the
  // next is.
  const GroupLasts lasts = group_lasts(docs);
  for (; i < n; ++i) {
    const DocId x = sparse.docs_[i];
    if (x > last) break;
    unsigned hit = 0;
    out[k] = {x, i, find_entry(docs, lasts, x, hit)};
    k += static_cast<uint32_t>(hit != 0);
  }
#else
  uint32_t j = dense.at_;
  const uint32_t m = dense.count_;
  while (i < n && j < m) {
    const DocId x = sparse.docs_[i];
    const DocId y = docs[j];
    out[k] = {x, i, j};
    k += static_cast<uint32_t>(x == y);
    i += static_cast<uint32_t>(x <= y);
    j += static_cast<uint32_t>(y <= x);
  }
  // Past either block's last document looked at.
  resume = i < n ? sparse.docs_[i] : sparse.docs_[n - 1] + 1;
  if (j == m) resume = std::max(resume, docs[m - 1] + 1);
  return k;
#endif
  // Every document of sparse's below i was looked up; the one at i lies
  // past dense's block, which holds no document of sparse's beyond.
  resume = i < n ? sparse.docs_[i] : sparse.docs_[n - 1] + 1;
  return k;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl"))) uint32_t PositionalPostings::common_ranked_avx512(
    const PositionalPostings& sparse, const PositionalPostings& dense, Common* out,
    DocId& resume) noexcept {
  // As meet_ranked_avx512(), written as common_ranked() writes.
  const DocId* docs = dense.docs_.data();
  const DocId last = docs[dense.count_ - 1];
  const __m512i lasts = group_lasts_avx512(docs);
  uint32_t k = 0;
  const uint32_t n = sparse.count_;
  uint32_t i = sparse.at_;
  for (; i < n; ++i) {
    const DocId x = sparse.docs_[i];
    if (x > last) break;
    unsigned hit = 0;
    out[k] = {x, i, find_entry_avx512(docs, lasts, x, hit)};
    k += static_cast<uint32_t>(hit != 0);
  }
  resume = i < n ? sparse.docs_[i] : sparse.docs_[n - 1] + 1;
  return k;
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl,bmi"))) uint32_t PositionalPostings::common_merged_avx512(
    const PositionalPostings& a, const PositionalPostings& b, Common* out,
    DocId& resume) noexcept {
  // Eight documents of each compared at once, all 64 pairs: two of a's
  // against b's eight in each of four compares. Then the eight whose last
  // document is smaller move on (both when equal), as in meet()'s merge: no
  // shared document is passed over. The entries past a block's count read
  // as past every document, so eight can always be loaded; two of them
  // agree, but are no shared document.
  const __m512i pick01 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i two = _mm512_set1_epi32(2);
  const __m512i pick23 = _mm512_add_epi32(pick01, two);
  const __m512i pick45 = _mm512_add_epi32(pick23, two);
  const __m512i pick67 = _mm512_add_epi32(pick45, two);
  const DocId* x = a.docs_.data();
  const DocId* y = b.docs_.data();
  const uint32_t n = a.count_;
  const uint32_t m = b.count_;
  uint32_t i = a.at_;
  uint32_t j = b.at_;
  uint32_t k = 0;
  while (i < n && j < m) {
    const __m512i xs =
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    const __m512i ys =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j)));
    // Bit 8p + q: a's entry i + p against b's entry j + q.
    uint64_t same =
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick01, xs), ys)} |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick23, xs), ys)} << 16 |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick45, xs), ys)} << 32 |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick67, xs), ys)} << 48;
    while (same != 0) [[unlikely]] {
      const auto bit = static_cast<uint32_t>(std::countr_zero(same));
      same &= same - 1;
      const uint32_t p = i + bit / 8;
      // Two entries past the counts (both past every document) agree too.
      if (x[p] != kNoMoreDocs) out[k++] = {x[p], p, j + bit % 8};
    }
    // Eight that reach past a block's end are its last: the other's
    // documents beyond were compared with entries past its count only.
    const DocId last_x = x[std::min(i + 7, n - 1)];
    const DocId last_y = y[std::min(j + 7, m - 1)];
    i += 8 * static_cast<uint32_t>(last_x <= last_y);
    j += 8 * static_cast<uint32_t>(last_y <= last_x);
  }
  // A block ran out: every shared document up to its last is listed.
  DocId end = kNoMoreDocs;
  if (i >= n) end = x[n - 1];
  if (j >= m) end = std::min(end, y[m - 1]);
  resume = end + 1;
  return k;
}
#pragma GCC diagnostic pop
#endif

uint32_t PositionalPostings::common_merged(const PositionalPostings& a,
                                           const PositionalPostings& b, Common* out,
                                           DocId& resume) noexcept {
#if defined(__x86_64__)
  if (g_avx512) return common_merged_avx512(a, b, out, resume);
#endif
  return common_entries(a, b, out, resume);
}

uint32_t PositionalPostings::common_entries(const PositionalPostings& a,
                                            const PositionalPostings& b, Common* out,
                                            DocId& resume) noexcept {
  // The walk of fewer documents is looked up in the other's block.
  const bool a_sparse = a.doc_freq_ <= b.doc_freq_;
  const PositionalPostings& sparse = a_sparse ? a : b;
  const PositionalPostings& dense = a_sparse ? b : a;
#if defined(__x86_64__)
  const uint32_t k =
      g_avx512 ? common_ranked_avx512(sparse, dense, out, resume)
               : common_ranked(sparse, dense, out, resume);
#else
  const uint32_t k = common_ranked(sparse, dense, out, resume);
#endif
  if (!a_sparse) {
    for (uint32_t i = 0; i < k; ++i) std::swap(out[i].a, out[i].b);
  }
  return k;
}

DocId PositionalPostings::meet(PositionalPostings& a, PositionalPostings& b,
                               DocId target) noexcept {
#if defined(__SSE2__)
  // Two compares and no arithmetic: a caller asking for every common
  // document of two frequent terms calls this once for each.
#if defined(__x86_64__)
  if (g_avx512) {
    if (a.doc_freq_ <= b.sparse_below_) return meet_ranked_avx512(a, b, target);
    if (b.doc_freq_ <= a.sparse_below_) return meet_ranked_avx512(b, a, target);
  }
#endif
  if (a.doc_freq_ <= b.sparse_below_) return meet_ranked(a, b, target);
  if (b.doc_freq_ <= a.sparse_below_) return meet_ranked(b, a, target);
#endif
  DocId d = a.advance(target);
  while (true) {
    if (b.advance(d) == d) return d;
    d = a.advance(b.doc_);
    if (d == kNoMoreDocs) return d;
    if (!a.blocked_ || !b.blocked_) continue;
    // Stepping through blocks pays unless one walk holds far more
    // documents: that one is then cheaper to advance to each of the sparse
    // one's documents.
    if (uint64_t{a.doc_freq_} > kMergeRatio * b.doc_freq_ ||
        uint64_t{b.doc_freq_} > kMergeRatio * a.doc_freq_) {
      continue;
    }
    // Both stand in decoded blocks, b at or past a: merge the rest of the
    // two blocks up to the first common document, stepping whichever is
    // behind (or both when they agree).
    uint32_t i = a.at_;
    uint32_t j = b.at_;
    const uint32_t n = a.count_;
    const uint32_t m = b.count_;
#if defined(__SSE2__)
    // Four documents of each at a time: all sixteen pairs compared, then the
    // four whose last document is smaller move on (both when equal). No
    // common document is passed over: one below the smaller last is in
    // neither side's later documents.
    while (i + 4 <= n && j + 4 <= m) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.docs_.data() + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.docs_.data() + j));
      __m128i same = _mm_cmpeq_epi32(x, y);
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(0, 3, 2, 1))));
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(1, 0, 3, 2))));
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 1, 0, 3))));
      const int lanes = _mm_movemask_ps(_mm_castsi128_ps(same));
      if (lanes != 0) {
        // The first of a's four found in b's four: the merge below stops
        // on it.
        i += static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(lanes)));
        while (b.docs_[j] < a.docs_[i]) ++j;
        break;
      }
      const DocId last_a = a.docs_[i + 3];
      const DocId last_b = b.docs_[j + 3];
      i += 4 * static_cast<uint32_t>(last_a <= last_b);
      j += 4 * static_cast<uint32_t>(last_b <= last_a);
    }
#endif
    while (i < n && j < m) {
      const DocId x = a.docs_[i];
      const DocId y = b.docs_[j];
      if (x == y) break;
      i += static_cast<uint32_t>(x < y);
      j += static_cast<uint32_t>(y < x);
    }
    // Each walk stands on its first document not below the other's last
    // one looked at; a walk whose block ran out stands on its last.
    a.stand(std::min(i, n - 1));
    b.stand(std::min(j, m - 1));
    if (i < n && j < m) return a.doc_;
    d = i == n ? a.advance(b.doc_) : a.doc_;
    if (d == kNoMoreDocs) return d;
  }
}

uint64_t PositionalPostings::positions_between(uint32_t from, uint32_t to) const noexcept {
#if defined(__x86_64__)
  if (g_skip512) {
    if (starts_ready_ == 0) {
      starts_ready_ = frequency_starts_avx512(raw_.data(), count_, starts_.data()) ? 1 : 2;
    }
    if (starts_ready_ == 1) return starts_[to] - starts_[from];
  }
#endif
  uint64_t before = 0;
  uint32_t i = from;
#if defined(__SSE2__)
  // Four frequencies at a time, each the high half of a 64-bit lane of its
  // entry, summed in 64 bits.
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  for (; i + 4 <= to; i += 4) {
    const auto* entries = reinterpret_cast<const __m128i*>(raw_.data() + size_t{2} * i);
    sum0 = _mm_add_epi64(sum0, _mm_srli_epi64(_mm_loadu_si128(entries), 32));
    sum1 = _mm_add_epi64(sum1, _mm_srli_epi64(_mm_loadu_si128(entries + 1), 32));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(sum0, sum1));
  before = lanes[0] + lanes[1];
#endif
  for (; i < to; ++i) before += raw_[2 * i + 1];
  return before;
}

namespace {

bool skip_positions(const uint8_t*& p, const uint8_t* end, uint64_t k) noexcept {
#if defined(__x86_64__)
  if (g_skip512) return skip_varints_avx512(p, end, k);
#endif
  return inverted::skip_varints32(p, end, k);
}

}  // namespace

bool PositionalPostings::entry_start(const uint8_t*& start) const noexcept {
  if (mark_at_ > at_) {
    mark_at_ = 0;
    mark_ = block_pos_;
  }
  // The positions of the entries between the mark and this one come first.
  start = mark_;
  return skip_positions(start, block_pos_end_, positions_between(mark_at_, at_));
}

bool PositionalPostings::only_position(uint32_t& position) const noexcept {
  if (!blocked_ || last_at_ == at_) {
    PositionReader reader = positions();
    return reader.next(position);
  }
  const uint8_t* q = nullptr;
  if (!entry_start(q)) return false;
  // The mark stays at this entry's start: where its one position ends is
  // found by the next read's skip, not by a skip of its own. The entry
  // answered last by block_positions() ended at the mark; it is asked
  // again through a new skip.
  mark_at_ = at_;
  mark_ = q;
  last_at_ = UINT32_MAX;
  return inverted::get_varint32(q, block_pos_end_, position);
}

PositionReader PositionalPostings::block_positions() const noexcept {
  if (last_at_ == at_) return PositionReader(last_start_, mark_);
  const uint8_t* q = nullptr;
  if (!entry_start(q)) {
    last_at_ = UINT32_MAX;
    return PositionReader::damaged();
  }
  const uint8_t* start = q;
  if (!skip_positions(q, block_pos_end_, tf_)) {
    last_at_ = UINT32_MAX;
    return PositionReader::damaged();
  }
  mark_at_ = at_ + 1;
  mark_ = q;
  last_at_ = at_;
  last_start_ = start;
  return PositionReader(start, q);
}

DocId PositionalPostings::advance_entries(DocId target) noexcept {
  if (doc_ >= target) return doc_;
  const auto blocks = static_cast<uint32_t>(block_last_.size());
  if (blocks > 1 && block_last_[cursor_block_] < target) {
    // Gallop, then bisect: the target is usually a few blocks ahead.
    uint32_t lo = cursor_block_ + 1;
    uint32_t step = 1;
    uint32_t hi = lo;
    while (hi < blocks && block_last_[hi] < target) {
      lo = hi + 1;
      hi = std::min(blocks, hi + step);
      step *= 2;
    }
    if (lo >= blocks) {
      exhaust();
      return doc_;
    }
    const auto first = std::lower_bound(block_last_.begin() + lo,
                                        block_last_.begin() + std::min(blocks, hi + 1), target);
    const auto k = static_cast<uint32_t>(first - block_last_.begin());
    if (k >= blocks) {
      exhaust();
      return doc_;
    }
    // The cursor reads in an earlier block when the current document lies at
    // or below the end of the block before k.
    if (doc_ <= block_last_[k - 1]) {
      cursor_.reposition(static_cast<size_t>(block_start_[k]), doc_freq_ - kBlockSize * k,
                         block_last_[k - 1]);
    }
    cursor_block_ = k;
  }
  if (!cursor_.read_until(target, doc_, tf_)) [[unlikely]]
    exhaust();
  return doc_;
}

bool PositionalPostings::read_positions(std::vector<uint32_t>& out) const {
  if (!positions().read_into(out).has_value()) {
    out.clear();
    return false;
  }
  return true;
}

bool test_use_avx512(bool on) noexcept {
#if defined(__x86_64__)
  static const bool available = g_avx512;
  static const bool vbmi2 = g_vbmi2;
  static const bool skip512 = g_skip512;
  g_avx512 = on && available;
  g_vbmi2 = on && vbmi2;
  g_skip512 = on && skip512;
  return g_avx512 == on;
#else
  return !on;
#endif
}

}  // namespace kest::query::positional
