/*
 * Quantizes float vectors to one byte per component using each dimension's minimum and range/255,
 * and keeps the norm of each row as its codes decode. prepare_query folds the mins and scales into
 * the query once; approx_distance then scores a stored row with a single byte-by-float kernel. The
 * kernels (AVX2 when the CPU has it, else portable) are picked once into g_byte_kernels. A query
 * prepared by one QuantizedVectors only fits that object's mins and scales. write and from_bytes
 * store and read the int8 block.
 */
#include "vector/format/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/cpu_features.h"
#include "vector/format/hnsw_format.h"
#include "vector/kernels/distance.h"
#include "vector/kernels/simd.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kest::vector {

namespace {

// The portable byte kernels: eight codes widened to floats at a time, into
// two independent sums (16 codes per step).
float dot_u8_portable(const uint8_t* c, const float* y, size_t n) {
  return simd::reduce<2>(
      n,
      [&](size_t j, simd::F8& acc) {
        simd::F8 vc, vy;
        simd::load_codes(vc, c + j);
        simd::load(vy, y + j);
        acc += vc * vy;
      },
      [&](size_t j) { return static_cast<float>(c[j]) * y[j]; });
}

float l2_u8_portable(const uint8_t* c, const float* k, const float* y, size_t n) {
  return simd::reduce<2>(
      n,
      [&](size_t j, simd::F8& acc) {
        simd::F8 vc, vk, vy;
        simd::load_codes(vc, c + j);
        simd::load(vk, k + j);
        simd::load(vy, y + j);
        // y is the prepared query minus mins, so k·c − y equals (mins + k·c) − query. Example: min
        // 1, scale 0.5, code 4, query 2.5 gives adjusted 1.5 and 2 − 1.5 = 0.5, which is 3 − 2.5.
        const simd::F8 d = vk * vc - vy;
        acc += d * d;
      },
      [&](size_t j) {
        const float d = k[j] * static_cast<float>(c[j]) - y[j];
        return d * d;
      });
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KEST_AVX2_BYTE_KERNELS 1

// The same sums with the widening done by one instruction: the compiler
// turns the portable byte-to-float conversion into one move per lane. The
// order of operations is the portable one, so both give the same bits.
__attribute__((target("avx2"))) inline simd::F8 codes_avx2(const uint8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return simd::F8(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
}

__attribute__((target("avx2"))) float dot_u8_avx2(const uint8_t* c, const float* y, size_t n) {
  simd::F8 s0 = {}, s1 = {};
  size_t j = 0;
  // Sixteen codes per step go into two independent sums, then one eight-code step if one fits,
  // then a scalar tail. Example: n = 21 takes one 16-step, no 8-step (24 > 21), and five scalar
  // terms.
  for (; j + 16 <= n; j += 16) {
    simd::F8 y0, y1;
    simd::load(y0, y + j);
    simd::load(y1, y + j + 8);
    s0 += codes_avx2(c + j) * y0;
    s1 += codes_avx2(c + j + 8) * y1;
  }
  for (; j + 8 <= n; j += 8) {
    simd::F8 y0;
    simd::load(y0, y + j);
    s0 += codes_avx2(c + j) * y0;
  }
  // The two sums are added lane-wise before the lane sum, and the scalar tail is added after it.
  simd::F8 t = s0;
  t += s1;
  float total = simd::lane_sum(t);
  for (; j < n; ++j) total += static_cast<float>(c[j]) * y[j];
  return total;
}

__attribute__((target("avx2"))) float l2_u8_avx2(const uint8_t* c, const float* k, const float* y,
                                                 size_t n) {
  simd::F8 s0 = {}, s1 = {};
  size_t j = 0;
  // The lambda carries the avx2 target itself so that the intrinsics inside it may compile and
  // inline.
  const auto step = [&](size_t at, simd::F8& acc) __attribute__((target("avx2"))) {
    simd::F8 vk, vy;
    simd::load(vk, k + at);
    simd::load(vy, y + at);
    const simd::F8 d = vk * codes_avx2(c + at) - vy;
    acc += d * d;
  };
  for (; j + 16 <= n; j += 16) {
    step(j, s0);
    step(j + 8, s1);
  }
  for (; j + 8 <= n; j += 8) step(j, s0);
  simd::F8 t = s0;
  t += s1;
  float total = simd::lane_sum(t);
  for (; j < n; ++j) {
    const float d = k[j] * static_cast<float>(c[j]) - y[j];
    total += d * d;
  }
  return total;
}
#endif

using DotKernel = float (*)(const uint8_t*, const float*, size_t);
using L2Kernel = float (*)(const uint8_t*, const float*, const float*, size_t);

// The kernels this CPU runs, chosen once.
struct ByteKernels {
  DotKernel dot = dot_u8_portable;
  L2Kernel l2 = l2_u8_portable;
  ByteKernels() {
#ifdef KEST_AVX2_BYTE_KERNELS
    // The choice is made while this file's globals are initialized, so every later call uses one
    // fixed pair of kernels.
    if (cpu::features().avx2) {
      dot = dot_u8_avx2;
      l2 = l2_u8_avx2;
    }
#endif
  }
};
const ByteKernels g_byte_kernels;

}  // namespace

float dot_u8_f32(std::span<const uint8_t> codes, std::span<const float> q) {
  // The length is the shorter span, so surplus codes or query entries are ignored.
  return g_byte_kernels.dot(codes.data(), q.data(), std::min(codes.size(), q.size()));
}

float l2_u8_f32(std::span<const uint8_t> codes, std::span<const float> scales,
                std::span<const float> q) {
  return g_byte_kernels.l2(codes.data(), scales.data(), q.data(),
                           std::min({codes.size(), scales.size(), q.size()}));
}

float encode_int8_row(const float* row, const float* mins, const float* scales, uint64_t dims,
                      uint8_t* out) {
  float norm = 0;
  for (uint64_t j = 0; j < dims; ++j) {
    // A dimension with scale 0 keeps code 128, which decodes to mins[j] exactly because the scale
    // multiplies it away.
    uint8_t code = 128;
    if (scales[j] != 0.0f) {
      // Example: min −1, range 2 (scale 2/255), value 0.5 gives 1.5 / (2/255) = 191.25, which
      // rounds to code 191.
      const float r = std::round((row[j] - mins[j]) / scales[j]);
      // `!(r >= 0)` also catches NaN, which no integer conversion accepts.
      code = !(r >= 0.0f) ? 0 : r > 255.0f ? 255 : static_cast<uint8_t>(r);
    }
    out[j] = code;
    // The norm is taken over the decoded values, not the input, so cosine in approx_distance
    // divides by the norm of the vector the codes actually stand for.
    const float v = mins[j] + scales[j] * static_cast<float>(code);
    norm += v * v;
  }
  return std::sqrt(norm);
}

QuantizedVectors QuantizedVectors::quantize(std::span<const float> vectors, uint64_t dims,
                                            uint64_t count, uint8_t metric) {
  QuantizedVectors q;
  q.metric = metric;
  // An empty input returns dims 0 and empty arrays, keeping only the metric.
  if (count == 0) return q;
  q.dims = dims;
  q.count = count;
  // The extreme start values ensure the first row sets both the minimum and the maximum of each
  // dimension.
  q.mins.assign(dims, std::numeric_limits<float>::max());
  std::vector<float> maxs(dims, -std::numeric_limits<float>::max());
  for (uint64_t i = 0; i < count; ++i) {
    const float* row = vectors.data() + i * dims;
    for (uint64_t j = 0; j < dims; ++j) {
      q.mins[j] = std::min(q.mins[j], row[j]);
      maxs[j] = std::max(maxs[j], row[j]);
    }
  }
  q.scales.resize(dims);
  for (uint64_t j = 0; j < dims; ++j) {
    const float range = maxs[j] - q.mins[j];
    // Example: a range of 51 gives a step of 0.2, so codes 0..255 span exactly min..max.
    q.scales[j] = range == 0.0f ? 0.0f : range / 255.0f;
  }
  q.codes.resize(count * dims);
  q.norms.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    q.norms[i] = encode_int8_row(vectors.data() + i * dims, q.mins.data(), q.scales.data(), dims,
                                 q.codes.data() + i * dims);
  }
  return q;
}

PreparedQuery QuantizedVectors::prepare_query(std::span<const float> query) const {
  PreparedQuery p;
  const size_t n = std::min<size_t>(query.size(), dims);
  p.adjusted.resize(n);
  // Metrics above kMetricDotProduct take the L2 branch in approx_distance, which needs query −
  // mins for the kernel's k·c − y.
  if (metric > kMetricDotProduct) {
    for (size_t j = 0; j < n; ++j) p.adjusted[j] = query[j] - mins[j];
    return p;
  }
  // Σ (mins + scales·c)·q splits into Σ mins·q, held in offset, plus Σ c·(scales·q), which the
  // byte kernel computes per row.
  for (size_t j = 0; j < n; ++j) {
    p.adjusted[j] = scales[j] * query[j];
    p.offset += mins[j] * query[j];
  }
  return p;
}

float QuantizedVectors::approx_distance(uint64_t i, const PreparedQuery& q) const {
  const std::span<const uint8_t> row(codes.data() + i * dims, dims);
  switch (metric) {
    case kMetricCosine: {
      const float s = q.offset + dot_u8_f32(row, q.adjusted);
      // A zero decoded norm gives distance 1. Only the row's norm divides here; the query is not
      // divided by its own norm.
      return norms[i] == 0.0f ? 1.0f : 1.0f - s / norms[i];
    }
    case kMetricDotProduct:
      // The dot product is negated so that a larger product ranks as a smaller distance.
      return -(q.offset + dot_u8_f32(row, q.adjusted));
    default:
      return std::sqrt(l2_u8_f32(row, scales, q.adjusted));
  }
}

void QuantizedVectors::write(ByteWriter& out) const {
  // The 9 header bytes (two u32 and one u8) are the 9 that byte_size counts.
  out.u32_le(static_cast<uint32_t>(dims));
  out.u32_le(static_cast<uint32_t>(count));
  out.u8(metric);
  for (float x : mins) out.f32_le(x);
  for (float x : scales) out.f32_le(x);
  for (float x : norms) out.f32_le(x);
  out.bytes(codes);
}

namespace {

// No bounds are checked here; from_bytes checks that the n floats at pos fit before calling this.
void read_floats(std::span<const uint8_t> bytes, size_t pos, std::vector<float>& out, size_t n) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_le32(bytes.data() + pos + 4 * i));
}

}  // namespace

Result<QuantizedVectors> QuantizedVectors::from_bytes(std::span<const uint8_t> block) {
  size_t pos = 0;
  KEST_ASSIGN_OR_RETURN(const uint32_t dims32, hnsw::read_u32(block, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t count32, hnsw::read_u32(block, pos));
  KEST_ASSIGN_OR_RETURN(auto metric_byte, hnsw::take_bytes(block, pos, 1));
  const uint8_t metric = metric_byte[0];
  // An unknown metric is refused before any size is checked or anything allocated.
  if (metric > kMaxMetricCode) return hnsw::unknown_metric(metric);
  const uint64_t dims = dims32, count = count32;
  // Each field in turn must fit in what remains; none of the sums overflow
  // since dims and count are 32-bit.
  const uint64_t sizes[] = {4 * dims, 4 * dims, 4 * count, dims * count};
  uint64_t at = pos;
  for (uint64_t size : sizes) {
    if (size > block.size() - at) return hnsw::truncated(size, at, block.size());
    at += size;
  }
  const uint64_t codes_at = pos + 8 * dims + 4 * count;
  QuantizedVectors q;
  q.dims = dims;
  q.count = count;
  q.metric = metric;
  read_floats(block, pos, q.mins, dims);
  read_floats(block, pos + 4 * dims, q.scales, dims);
  read_floats(block, pos + 8 * dims, q.norms, count);
  q.codes.assign(block.begin() + static_cast<ptrdiff_t>(codes_at),
                 block.begin() + static_cast<ptrdiff_t>(codes_at + dims * count));
  return q;
}

}  // namespace kest::vector
