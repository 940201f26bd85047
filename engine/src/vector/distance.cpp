/*
 * Computes distances between float vectors for three metrics and scales vectors to unit length.
 * dot and squared_l2 share one shape: 32 floats per step in four eight-lane sums, then single
 * eight-lane steps, then a scalar tail. Both read a.size() items from each span, so b must hold at
 * least as many. distance returns a cosine distance only when both inputs are unit length, which
 * normalize_unit provides.
 */
#include "vector/distance.h"

#include <cstring>
#include <string>

#include "vector/simd.h"

namespace kest::vector {

namespace {

// Four independent eight-lane sums keep the vector unit busy (two 4-lane
// halves each without AVX); the tail is summed one by one. Loads go through
// memcpy into locals, so no vector value crosses a call.
KEST_VECTOR_KERNEL
float squared_l2(std::span<const float> a, std::span<const float> b) {
  using simd::F8;
  const size_t n = a.size();
  const float* x = a.data();
  const float* y = b.data();
  F8 s[4] = {};
  size_t i = 0;
  // With n = 45 this loop runs once (i becomes 32), the eight-lane loop runs once (i becomes 40),
  // and the scalar tail adds items 40 to 44.
  for (; i + 32 <= n; i += 32) {
    for (size_t u = 0; u < 4; ++u) {
      F8 vx, vy;
      std::memcpy(&vx, x + i + 8 * u, sizeof vx);
      std::memcpy(&vy, y + i + 8 * u, sizeof vy);
      const F8 d = vx - vy;
      s[u] += d * d;
    }
  }
  for (; i + 8 <= n; i += 8) {
    F8 vx, vy;
    std::memcpy(&vx, x + i, sizeof vx);
    std::memcpy(&vy, y + i, sizeof vy);
    const F8 d = vx - vy;
    s[0] += d * d;
  }
  // The four sums and then the eight lanes are added pairwise in one fixed order, so the same
  // input always gives the same total.
  const F8 t = (s[0] + s[1]) + (s[2] + s[3]);
  float total = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  for (; i < n; ++i) {
    const float d = x[i] - y[i];
    total += d * d;
  }
  return total;
}

// A plain scalar sum of squares, used here only for the zero, non-finite and unit-length tests
// below.
float squared_norm(std::span<const float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  return n;
}

}  // namespace

KEST_VECTOR_KERNEL
float dot(std::span<const float> a, std::span<const float> b) {
  using simd::F8;
  const size_t n = a.size();
  const float* x = a.data();
  const float* y = b.data();
  F8 s[4] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t u = 0; u < 4; ++u) {
      F8 vx, vy;
      std::memcpy(&vx, x + i + 8 * u, sizeof vx);
      std::memcpy(&vy, y + i + 8 * u, sizeof vy);
      s[u] += vx * vy;
    }
  }
  for (; i + 8 <= n; i += 8) {
    F8 vx, vy;
    std::memcpy(&vx, x + i, sizeof vx);
    std::memcpy(&vy, y + i, sizeof vy);
    s[0] += vx * vy;
  }
  const F8 t = (s[0] + s[1]) + (s[2] + s[3]);
  float total = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  for (; i < n; ++i) total += x[i] * y[i];
  return total;
}

// Any metric code other than cosine or dot product falls to Euclidean distance. The dot product is
// negated so that lower means closer for every metric.
float distance(std::span<const float> a, std::span<const float> b, uint8_t metric) {
  switch (metric) {
    case kMetricCosine:
      return 1.0f - dot(a, b);
    case kMetricDotProduct:
      return -dot(a, b);
    default:
      return std::sqrt(squared_l2(a, b));
  }
}

// A zero vector has no direction, and an overflowing or NaN item makes the norm non-finite; either
// way scaling would give no unit vector.
bool cannot_normalize(std::span<const float> v) {
  const float n = squared_norm(v);
  return n == 0.0f || !std::isfinite(n);
}

Result<void> normalize_unit(std::vector<float>& v) {
  const float n = squared_norm(v);
  if (n == 0.0f || !std::isfinite(n)) return KestError::invalid_query(std::string(kZeroVectorMessage));
  // A squared length within 1e-4 of 1 is left unscaled, so input that is already normalized comes
  // back unchanged.
  if (std::fabs(n - 1.0f) < 0.0001f) return ok();
  const float factor = 1.0f / std::sqrt(n);
  for (float& x : v) x *= factor;
  return ok();
}

}  // namespace kest::vector
