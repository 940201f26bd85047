#include "inverted/varint_kernels.h"

#include <array>
#include <vector>

#include "inverted/leb128.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KEST_VARINT_X86 1
#endif

namespace kest::inverted::postings {
namespace {

size_t decode_scalar(const uint8_t* in, size_t avail, uint32_t* out, size_t count) {
  const uint8_t* p = in;
  const uint8_t* end = in + avail;
  for (size_t i = 0; i < count; ++i) {
    if (!get_varint32(p, end, out[i])) return kVarintDecodeFailed;
  }
  return static_cast<size_t>(p - in);
}

#ifdef KEST_VARINT_X86

// The SSE kernel looks at eight input bytes at a time through the mask of
// their continuation bits. For each of the 256 masks a table gives how many
// complete values of one or two bytes start the window, how many bytes they
// take, and the byte shuffle that puts each value's low and high byte into
// one 16-bit lane. Longer values, rare in postings, go through the scalar
// path one at a time. The mask of 64 bytes is computed once, so that the
// loop-carried dependency is a shift and a table load, not a memory load.
struct alignas(16) WindowEntry {
  uint8_t shuffle[16];
  uint8_t count;
  uint8_t consumed;
};

constexpr std::array<WindowEntry, 256> make_window_table() {
  std::array<WindowEntry, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    WindowEntry e{};
    for (auto& s : e.shuffle) s = 0x80;  // pshufb writes zero for a set top bit
    unsigned p = 0;
    unsigned k = 0;
    while (p < 8) {
      const bool cont = (mask >> p) & 1u;
      if (!cont) {
        e.shuffle[2 * k] = static_cast<uint8_t>(p);
        p += 1;
      } else if (p + 1 < 8 && ((mask >> (p + 1)) & 1u) == 0) {
        e.shuffle[2 * k] = static_cast<uint8_t>(p);
        e.shuffle[2 * k + 1] = static_cast<uint8_t>(p + 1);
        p += 2;
      } else {
        break;
      }
      ++k;
    }
    e.count = static_cast<uint8_t>(k);
    e.consumed = static_cast<uint8_t>(p);
    table[mask] = e;
  }
  return table;
}

constexpr std::array<WindowEntry, 256> kWindowTable = make_window_table();

__attribute__((target("ssse3,sse4.1"))) size_t decode_sse(const uint8_t* in, size_t avail,
                                                          uint32_t* out, size_t count) {
  constexpr size_t kChunk = 64;
  // Windows start at most here, so that the 16-byte load and the 8 mask bits
  // both stay inside the chunk.
  constexpr size_t kLastWindow = kChunk - 16;
  const __m128i low7 = _mm_set1_epi16(0x007f);
  const __m128i high7 = _mm_set1_epi16(0x7f00);
  const uint8_t* const end = in + avail;
  size_t pos = 0;
  size_t done = 0;
  while (count - done >= 8 && avail - pos >= kChunk) {
    const uint8_t* chunk = in + pos;
    const auto m0 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk))));
    const auto m1 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16))));
    const auto m2 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 32))));
    const auto m3 = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 48))));
    const uint64_t cont = uint64_t{m0} | (uint64_t{m1} << 16) | (uint64_t{m2} << 32) |
                          (uint64_t{m3} << 48);
    size_t p = 0;
    while (p <= kLastWindow && count - done >= 8) {
      const WindowEntry& e = kWindowTable[(cont >> p) & 0xff];
      if (e.count == 0) [[unlikely]] {
        const uint8_t* q = chunk + p;
        if (!get_varint32(q, end, out[done])) return kVarintDecodeFailed;
        ++done;
        p = static_cast<size_t>(q - chunk);
        continue;
      }
      const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + p));
      const __m128i lanes =
          _mm_shuffle_epi8(data, _mm_load_si128(reinterpret_cast<const __m128i*>(e.shuffle)));
      const __m128i values = _mm_or_si128(_mm_and_si128(lanes, low7),
                                          _mm_srli_epi16(_mm_and_si128(lanes, high7), 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_cvtepu16_epi32(values));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 4),
                       _mm_cvtepu16_epi32(_mm_srli_si128(values, 8)));
      done += e.count;
      p += e.consumed;
    }
    pos += p;
  }
  const uint8_t* q = in + pos;
  for (; done < count; ++done) {
    if (!get_varint32(q, end, out[done])) return kVarintDecodeFailed;
  }
  return static_cast<size_t>(q - in);
}

#endif  // KEST_VARINT_X86

std::vector<VarintKernel> detect_kernels() {
  std::vector<VarintKernel> kernels{{"scalar", &decode_scalar}};
#ifdef KEST_VARINT_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) {
    kernels.push_back({"sse4.1", &decode_sse});
  }
#endif
  return kernels;
}

const std::vector<VarintKernel>& kernels() {
  static const std::vector<VarintKernel> list = detect_kernels();
  return list;
}

}  // namespace

namespace detail {
DecodeVarintsFn g_decode_varints = &decode_scalar;

namespace {
// Picks the best kernel before main; until then the scalar one serves.
const bool kKernelChosen = [] {
  g_decode_varints = kernels().back().decode;
  return true;
}();
}  // namespace
}  // namespace detail

std::span<const VarintKernel> available_varint_kernels() { return kernels(); }

void test_use_varint_kernel(const VarintKernel& kernel) { detail::g_decode_varints = kernel.decode; }

void test_use_best_varint_kernel() { detail::g_decode_varints = kernels().back().decode; }

}  // namespace kest::inverted::postings
