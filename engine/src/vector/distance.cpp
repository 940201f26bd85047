#include "vector/distance.h"

#include <string>

namespace kest::vector {

namespace {

// Four independent sums let the compiler keep four vector lanes busy.
float squared_l2(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
    const float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s0 += d * d;
  }
  return (s0 + s1) + (s2 + s3);
}

float squared_norm(std::span<const float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  return n;
}

}  // namespace

float dot(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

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

bool cannot_normalize(std::span<const float> v) {
  const float n = squared_norm(v);
  return n == 0.0f || !std::isfinite(n);
}

Result<void> normalize_unit(std::vector<float>& v) {
  const float n = squared_norm(v);
  if (n == 0.0f || !std::isfinite(n)) return KestError::invalid_query(std::string(kZeroVectorMessage));
  if (std::fabs(n - 1.0f) < 0.0001f) return ok();
  const float factor = 1.0f / std::sqrt(n);
  for (float& x : v) x *= factor;
  return ok();
}

}  // namespace kest::vector
