#include "vector/kernels/distance.h"

#include <cstring>
#include <string>

#include "vector/kernels/simd.h"

namespace kest::vector {

namespace {

// Σ over the length of a of term(a[j..j+7], b[j..j+7]) eight lanes at a
// time, and of tail(a[j], b[j]) for the last few.
template <typename Term, typename Tail>
inline float pairwise(std::span<const float> a, std::span<const float> b, Term term, Tail tail) {
  const float* x = a.data();
  const float* y = b.data();
  return simd::reduce<4>(
      a.size(),
      [&](size_t j, simd::F8& acc) {
        simd::F8 vx, vy;
        simd::load(vx, x + j);
        simd::load(vy, y + j);
        term(vx, vy, acc);
      },
      [&](size_t j) { return tail(x[j], y[j]); });
}

KEST_VECTOR_KERNEL
float squared_l2(std::span<const float> a, std::span<const float> b) {
  return pairwise(
      a, b,
      [](const simd::F8& x, const simd::F8& y, simd::F8& acc) {
        const simd::F8 d = x - y;
        acc += d * d;
      },
      [](float x, float y) { return (x - y) * (x - y); });
}

// 1 - cos of the angle two directions may make and still be one: scaling
// and normalising leaves a float vector about 1e-7 (radians) off its
// direction, and this allows 1.4e-5.
constexpr double kSameDirection = 1e-10;

// Infinite or NaN exactly when a component is; zero only for a zero vector.
double squared_norm(std::span<const float> v) {
  double n = 0;
  for (const float x : v) n += static_cast<double>(x) * x;
  return n;
}

bool refused_norm(double n) { return n == 0.0 || !std::isfinite(n); }

}  // namespace

KEST_VECTOR_KERNEL
float dot(std::span<const float> a, std::span<const float> b) {
  return pairwise(
      a, b, [](const simd::F8& x, const simd::F8& y, simd::F8& acc) { acc += x * y; },
      [](float x, float y) { return x * y; });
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

bool cannot_normalize(std::span<const float> v) { return refused_norm(squared_norm(v)); }

bool same_point(std::span<const float> a, std::span<const float> b, uint8_t metric) {
  if (metric != kMetricCosine) return std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
  // In double: the float distance cannot see an angle below about 3e-4.
  double ab = 0, aa = 0, bb = 0;
  for (size_t j = 0; j < a.size(); ++j) {
    const double x = a[j], y = b[j];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return 1.0 - ab / std::sqrt(aa * bb) <= kSameDirection;
}

Result<void> normalize_unit(std::vector<float>& v) {
  const double n = squared_norm(v);
  if (refused_norm(n)) return KestError::invalid_query(std::string(kZeroVectorMessage));
  if (std::fabs(n - 1.0) < kUnitTolerance) return ok();
  // In double too: the factor of a tiny vector is beyond the float range,
  // while every product is at most 1.
  const double factor = 1.0 / std::sqrt(n);
  for (float& x : v) x = static_cast<float>(x * factor);
  return ok();
}

}  // namespace kest::vector
