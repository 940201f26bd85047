/*
 * Compresses float rows to one byte per component, each dimension scaled linearly between its own
 * minimum and maximum over all rows, and measures a query against those codes without decoding
 * them. quantize fixes the mins, scales and codes, plus the norm of each decoded row.
 * prepare_query folds the mins and scales into the query once, so that approx_distance costs one
 * byte kernel plus a constant per row. write and from_bytes carry the same fields in the order
 * dims, count, metric, mins, scales, norms, codes.
 */
#include "vector/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vector/distance.h"
#include "vector/hnsw_format.h"
#include "vector/simd.h"

namespace kest::vector {

// Both byte kernels widen eight codes at a time to floats into independent
// eight-lane sums; loads go through memcpy into locals, so no vector value
// crosses a call.
KEST_VECTOR_KERNEL
float dot_u8_f32(std::span<const uint8_t> codes, std::span<const float> q) {
  using simd::F8;
  using simd::U8x8;
  // Both spans are walked only to the shorter length, sixteen positions per pass into two sums,
  // with the rest going to the scalar tail: n = 35 gives two passes and three tail terms.
  const size_t n = std::min(codes.size(), q.size());
  const uint8_t* c = codes.data();
  const float* y = q.data();
  F8 s[2] = {};
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    for (size_t u = 0; u < 2; ++u) {
      U8x8 b;
      F8 vy;
      std::memcpy(&b, c + j + 8 * u, sizeof b);
      std::memcpy(&vy, y + j + 8 * u, sizeof vy);
      s[u] += __builtin_convertvector(b, F8) * vy;
    }
  }
  const F8 t = s[0] + s[1];
  float total = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  for (; j < n; ++j) total += static_cast<float>(c[j]) * y[j];
  return total;
}

KEST_VECTOR_KERNEL
float l2_u8_f32(std::span<const uint8_t> codes, std::span<const float> scales,
                std::span<const float> q) {
  using simd::F8;
  using simd::U8x8;
  const size_t n = std::min({codes.size(), scales.size(), q.size()});
  const uint8_t* c = codes.data();
  const float* k = scales.data();
  const float* y = q.data();
  F8 s[2] = {};
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    for (size_t u = 0; u < 2; ++u) {
      U8x8 b;
      F8 vk, vy;
      std::memcpy(&b, c + j + 8 * u, sizeof b);
      std::memcpy(&vk, k + j + 8 * u, sizeof vk);
      std::memcpy(&vy, y + j + 8 * u, sizeof vy);
      // Scale times code is the decoded component less its minimum, and prepare_query takes the
      // same minimum off the query, so d is the decoded component minus the query's.
      const F8 d = vk * __builtin_convertvector(b, F8) - vy;
      s[u] += d * d;
    }
  }
  const F8 t = s[0] + s[1];
  float total = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  for (; j < n; ++j) {
    const float d = k[j] * static_cast<float>(c[j]) - y[j];
    total += d * d;
  }
  return total;
}

QuantizedVectors QuantizedVectors::quantize(std::span<const float> vectors, uint64_t dims,
                                            uint64_t count, uint8_t metric) {
  QuantizedVectors q;
  q.metric = metric;
  // With no rows, dims stays 0, so the result holds no codes and prepare_query yields an empty
  // query whatever it is given.
  if (count == 0) return q;
  q.dims = dims;
  q.count = count;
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
    // The range is split into 255 steps: a minimum of 0 and a maximum of 2.55 give a scale of
    // 0.01, so a component of 1.234 codes as round(123.4) = 123.
    q.scales[j] = range == 0.0f ? 0.0f : range / 255.0f;
  }
  q.codes.resize(count * dims);
  q.norms.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const float* row = vectors.data() + i * dims;
    uint8_t* out = q.codes.data() + i * dims;
    float norm = 0;
    for (uint64_t j = 0; j < dims; ++j) {
      // A constant dimension has scale 0 and decodes to its minimum whatever its code.
      uint8_t code = 128;
      if (q.scales[j] != 0.0f) {
        const float r = std::round((row[j] - q.mins[j]) / q.scales[j]);
        // `!(r >= 0)` also catches NaN, which no integer conversion accepts.
        code = !(r >= 0.0f) ? 0 : r > 255.0f ? 255 : static_cast<uint8_t>(r);
      }
      out[j] = code;
      // The norm is taken from the decoded values, not the input, because approx_distance divides
      // the decoded dot product by it.
      const float v = q.mins[j] + q.scales[j] * static_cast<float>(code);
      norm += v * v;
    }
    q.norms[i] = std::sqrt(norm);
  }
  return q;
}

PreparedQuery QuantizedVectors::prepare_query(std::span<const float> query) const {
  PreparedQuery p;
  const size_t n = std::min<size_t>(query.size(), dims);
  p.adjusted.resize(n);
  // Under l2 only the minimum comes off. Under cosine and dot product, the decoded dot product
  // splits into Σ min·q, which is constant per query and kept in offset, plus Σ code·scale·q,
  // which dot_u8_f32 computes per row.
  if (metric > kMetricDotProduct) {
    for (size_t j = 0; j < n; ++j) p.adjusted[j] = query[j] - mins[j];
    return p;
  }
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
      // A decoded row of zero norm is put at distance 1, as if orthogonal to the query, instead of
      // being divided by zero.
      return norms[i] == 0.0f ? 1.0f : 1.0f - s / norms[i];
    }
    case kMetricDotProduct:
      return -(q.offset + dot_u8_f32(row, q.adjusted));
    default:
      return std::sqrt(l2_u8_f32(row, scales, q.adjusted));
  }
}

void QuantizedVectors::write(ByteWriter& out) const {
  out.u32_le(static_cast<uint32_t>(dims));
  out.u32_le(static_cast<uint32_t>(count));
  out.u8(metric);
  for (float x : mins) out.f32_le(x);
  for (float x : scales) out.f32_le(x);
  for (float x : norms) out.f32_le(x);
  out.bytes(codes);
}

namespace {

void read_floats(std::span<const uint8_t> bytes, size_t pos, std::vector<float>& out, size_t n) {
  out.resize(n);
  // Each float is read as a little-endian 32-bit pattern; from_bytes has already checked that n of
  // them fit from pos.
  for (size_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(load_le32(bytes.data() + pos + 4 * i));
}

}  // namespace

Result<QuantizedVectors> QuantizedVectors::from_bytes(std::span<const uint8_t> block) {
  size_t pos = 0;
  KEST_ASSIGN_OR_RETURN(const uint32_t dims32, hnsw::read_u32(block, pos));
  KEST_ASSIGN_OR_RETURN(const uint32_t count32, hnsw::read_u32(block, pos));
  KEST_ASSIGN_OR_RETURN(auto metric_byte, hnsw::take_bytes(block, pos, 1));
  const uint8_t metric = metric_byte[0];
  if (metric > kMaxMetricCode) return hnsw::unknown_metric(metric);
  const uint64_t dims = dims32, count = count32;
  // Each field in turn must fit in what remains; none of the sums overflow
  // since dims and count are 32-bit.
  const uint64_t sizes[] = {4 * dims, 4 * dims, 4 * count, dims * count};
  uint64_t at = pos;
  for (uint64_t size : sizes) {
    // at is at most block.size() after every check that passes, so this subtraction never wraps.
    if (size > block.size() - at) return hnsw::truncated(size, at, block.size());
    at += size;
  }
  // The codes follow the mins and scales (4 bytes per dimension each) and the norms (4 bytes per
  // row).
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
