#include "inverted/varint_kernels.h"

#include <array>
#include <vector>

#include "core/cpu_features.h"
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

// The SSE kernel steps over the input in fixed windows of eight bytes and
// decodes the values that start in each window, so that the next window's
// position never waits for this one's result. A window's shape is the mask
// of ten continuation bits: the byte before it (does a value run into the
// window?), its eight bytes, and the byte after it (does a two-byte value
// starting on its last byte end there?). A table gives, per shape, the
// shuffle that puts each starting value's one or two bytes into a 16-bit lane
// and how many values start. A window where a value of three or more bytes
// starts, rare in postings, is decoded by the scalar path.
constexpr unsigned kShapeBits = 10;
constexpr unsigned kShapes = 1u << kShapeBits;
constexpr uint8_t kLongValue = 0xff;  // count marking a shape the table cannot decode

struct alignas(16) Shuffle {
  uint8_t bytes[16];
};

struct WindowTables {
  std::array<Shuffle, kShapes> shuffles{};
  std::array<uint8_t, kShapes> counts{};
};

// Bit 0 of a shape is the byte before the window, bits 1 to 8 its bytes,
// bit 9 the byte after; shuffle indices count from the byte before.
constexpr WindowTables make_window_tables() {
  WindowTables t{};
  for (unsigned shape = 0; shape < kShapes; ++shape) {
    auto cont = [shape](unsigned byte) { return ((shape >> byte) & 1u) != 0; };
    Shuffle s{};
    for (auto& b : s.bytes) b = 0x80;  // pshufb writes zero for a set top bit
    unsigned count = 0;
    bool long_value = false;
    for (unsigned i = 1; i <= 8; ++i) {
      if (cont(i - 1)) continue;  // byte i continues an earlier value
      s.bytes[2 * count] = static_cast<uint8_t>(i);
      if (cont(i)) {
        if (cont(i + 1)) long_value = true;
        s.bytes[2 * count + 1] = static_cast<uint8_t>(i + 1);
      }
      ++count;
    }
    t.shuffles[shape] = s;
    t.counts[shape] = long_value ? kLongValue : static_cast<uint8_t>(count);
  }
  return t;
}

constexpr WindowTables kWindowTables = make_window_tables();

__attribute__((target("ssse3,sse4.1"))) size_t decode_sse(const uint8_t* in, size_t avail,
                                                          uint32_t* out, size_t count) {
  constexpr size_t kWindow = 8;
  constexpr size_t kLoad = 16;
  const __m128i low7 = _mm_set1_epi16(0x007f);
  const __m128i high7 = _mm_set1_epi16(0x7f00);
  const uint8_t* const end = in + avail;
  const uint8_t* p = in;  // always a value start outside the window loop
  size_t done = 0;
  // The windows load from the byte before them: start after one value.
  if (count > 0 && !get_varint32(p, end, out[done++])) return kVarintDecodeFailed;
  const uint8_t* w = p;  // window start; values may run into it from before
  while (count - done >= kWindow && static_cast<size_t>(end - w) >= kLoad - 1) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w - 1));
    const auto shape =
        static_cast<uint32_t>(_mm_movemask_epi8(data)) & (kShapes - 1);
    const uint8_t n = kWindowTables.counts[shape];
    if (n == kLongValue) [[unlikely]] {
      // Decode from the first value starting in the window to past its end.
      p = w + ((shape & 1u) ? 1 : 0);
      while (p < w + kWindow) {
        if (!get_varint32(p, end, out[done++])) return kVarintDecodeFailed;
      }
      w = p;
      continue;
    }
    const __m128i lanes = _mm_shuffle_epi8(
        data, _mm_load_si128(reinterpret_cast<const __m128i*>(kWindowTables.shuffles[shape].bytes)));
    const __m128i values = _mm_or_si128(_mm_and_si128(lanes, low7),
                                        _mm_srli_epi16(_mm_and_si128(lanes, high7), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_cvtepu16_epi32(values));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 4),
                     _mm_cvtepu16_epi32(_mm_srli_si128(values, 8)));
    done += n;
    w += kWindow;
  }
  // A two-byte value that started on the last window's last byte ends on w.
  p = (w > in && (w[-1] & 0x80) != 0) ? w + 1 : w;
  for (; done < count; ++done) {
    if (!get_varint32(p, end, out[done])) return kVarintDecodeFailed;
  }
  return static_cast<size_t>(p - in);
}

#endif  // KEST_VARINT_X86

std::vector<VarintKernel> detect_kernels() {
  std::vector<VarintKernel> kernels{{"scalar", &decode_scalar}};
#ifdef KEST_VARINT_X86
  if (cpu::features().ssse3 && cpu::features().sse41) {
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
