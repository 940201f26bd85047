#include "vector/kernels/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vector/format/quantize.h"

namespace kest::vector {
namespace {

TEST(Distance, MetricTable) {
  const std::vector<float> a{0.6f, 0.8f}, b{1.0f, 0.0f};
  EXPECT_FLOAT_EQ(distance(a, b, kMetricCosine), 1.0f - 0.6f);
  EXPECT_FLOAT_EQ(distance(a, b, kMetricDotProduct), -0.6f);
  EXPECT_FLOAT_EQ(distance(a, b, kMetricL2), std::sqrt(0.16f + 0.64f));
  // Any code above 1 is l2, with the square root taken.
  EXPECT_FLOAT_EQ(distance(a, b, 7), distance(a, b, kMetricL2));
}

TEST(Distance, UnitNormalisationThresholds) {
  std::vector<float> near_unit{std::sqrt(1.00005f)};
  ASSERT_TRUE(normalize_unit(near_unit).has_value());
  EXPECT_EQ(near_unit[0], std::sqrt(1.00005f));  // left unchanged

  std::vector<float> off_unit{std::sqrt(1.0002f)};
  ASSERT_TRUE(normalize_unit(off_unit).has_value());
  EXPECT_NEAR(off_unit[0], 1.0f, 1e-6f);

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::vector<float> bad : {std::vector<float>{0, 0, 0}, std::vector<float>{1, inf},
                                 std::vector<float>{nan, 1}, std::vector<float>{}}) {
    const std::vector<float> before = bad;
    auto r = normalize_unit(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(r.error().message(), kZeroVectorMessage);
    EXPECT_EQ(bad.size(), before.size());
    EXPECT_TRUE(cannot_normalize(before));
  }
}

TEST(Distance, NanSortsLastInTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Hit> hits{{0, nan}, {1, 2.0f}, {2, -1.0f}, {3, nan}, {4, 0.5f}};
  std::stable_sort(hits.begin(), hits.end(), hit_closer);
  EXPECT_EQ(hits[0].ordinal, 2u);
  EXPECT_EQ(hits[1].ordinal, 4u);
  EXPECT_EQ(hits[2].ordinal, 1u);
  EXPECT_TRUE(std::isnan(hits[3].distance) && std::isnan(hits[4].distance));
  EXPECT_FALSE(distance_less(nan, nan));
}

// A stored cosine vector is a normalised one, or one kept as given when its
// squared norm is within kUnitTolerance of 1.
std::vector<float> stored(std::vector<float> v) {
  EXPECT_TRUE(normalize_unit(v).has_value());
  return v;
}

std::vector<float> scaled(std::vector<float> v, float by) {
  for (float& x : v) x *= by;
  return v;
}

// A vector and every positive multiple of it whose components are finite
// floats are one direction once normalised; in float arithmetic the squared
// norm underflowed (from about 1e-19 down) or overflowed (from about 1.8e19).
TEST(Distance, UnitNormalisationAtEveryMagnitude) {
  const std::vector<float> base{0.3f, -1.7f, 2.9f, 0.05f, -3.3f, 1.1f};
  const std::vector<float> unit = stored(base);
  for (int k = -38; k <= 38; ++k) {
    SCOPED_TRACE(k);
    std::vector<float> v;
    for (float x : base) v.push_back(static_cast<float>(x * std::pow(10.0, k)));
    EXPECT_FALSE(cannot_normalize(v));
    ASSERT_TRUE(normalize_unit(v).has_value());
    for (size_t j = 0; j < v.size(); ++j) EXPECT_NEAR(v[j], unit[j], 4e-7f) << j;
    EXPECT_NEAR(distance(unit, v, kMetricCosine), 0.0f, 4e-7f);
  }
  // The ends of the float range: the smallest subnormal and the largest
  // float are directions too.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float huge = std::numeric_limits<float>::max();
  const float third = static_cast<float>(1.0 / std::sqrt(3.0));
  struct Case {
    std::vector<float> v;
    std::vector<float> unit;
  };
  for (const Case& c : {Case{{tiny, 0, 0}, {1, 0, 0}},
                        Case{{0, -tiny}, {0, -1}},
                        Case{{tiny, tiny, tiny}, {third, third, third}},
                        Case{{huge, -huge, huge}, {third, -third, third}},
                        Case{{huge, tiny}, {1, 0}}}) {
    std::vector<float> v = c.v;
    EXPECT_FALSE(cannot_normalize(v));
    ASSERT_TRUE(normalize_unit(v).has_value());
    for (size_t j = 0; j < v.size(); ++j) EXPECT_FLOAT_EQ(v[j], c.unit[j]) << j;
  }
}

TEST(Distance, SamePointIsOneDirectionUnderCosineAndTheSameFloatsOtherwise) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<float> v(96);
  for (float& x : v) x = g(rng);
  const float norm = std::sqrt(dot(v, v));
  // v turned by about 1e-3 radians: the float distance barely sees it.
  std::vector<float> turned = v;
  turned[0] += 1e-3f * norm;
  struct Case {
    const char* what;
    std::vector<float> a, b;
    uint8_t metric;
    bool same;
  };
  const Case cases[] = {
      {"scaled copies", stored(v), stored(scaled(v, 1.37f)), kMetricCosine, true},
      {"scaled far down", stored(v), stored(scaled(v, 1e-3f)), kMetricCosine, true},
      {"one kept as given", stored(scaled(v, (1 + 4e-5f) / norm)), stored(scaled(v, 7.0f)),
       kMetricCosine, true},
      {"turned", stored(v), stored(turned), kMetricCosine, false},
      {"opposite", stored(v), stored(scaled(v, -1.0f)), kMetricCosine, false},
      {"identical under l2", v, v, kMetricL2, true},
      {"scaled under l2", v, scaled(v, 1.37f), kMetricL2, false},
      {"scaled under dot product", v, scaled(v, 1.37f), kMetricDotProduct, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(same_point(c.a, c.b, c.metric), c.same);
    EXPECT_EQ(same_point(c.b, c.a, c.metric), c.same);
  }
}

TEST(Quantize, EdgeCases) {
  // Dimension 0 is constant (scale 0, code 128, dequantises exactly);
  // dimension 1 spans 0..255 so that 2.5 sits halfway between codes.
  const std::vector<float> rows{3.25f, 0.0f, 3.25f, 2.5f, 3.25f, 255.0f};
  const QuantizedVectors q = QuantizedVectors::quantize(rows, 2, 3, kMetricL2);
  EXPECT_EQ(q.scales[0], 0.0f);
  EXPECT_EQ(q.scales[1], 1.0f);
  EXPECT_EQ((LineVector<uint8_t>{128, 0, 128, 3, 128, 255}), q.codes);
  EXPECT_EQ(q.mins[0] + q.scales[0] * 128.0f, 3.25f);

  const QuantizedVectors empty = QuantizedVectors::quantize({}, 0, 0, kMetricDotProduct);
  EXPECT_EQ(empty.dims, 0u);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.metric, kMetricDotProduct);
}

TEST(Quantize, ZeroNormUnderCosineIsDistanceOne) {
  // Both vectors dequantise to zero in dimension 0 and 1 → norm 0 for row 0.
  const std::vector<float> rows{0.0f, 0.0f, 1.0f, 1.0f};
  const QuantizedVectors q = QuantizedVectors::quantize(rows, 2, 2, kMetricCosine);
  EXPECT_EQ(q.norms[0], 0.0f);
  const std::vector<float> query{0.6f, 0.8f};
  EXPECT_EQ(q.approx_distance(0, q.prepare_query(query)), 1.0f);
}

// The approximate distance equals the float formula on the dequantised
// vectors, for every metric.
TEST(Quantize, ApproximateDistanceMatchesDequantisedVectors) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  const uint64_t dims = 19, count = 40;
  std::vector<float> rows(dims * count);
  for (float& x : rows) x = g(rng);
  for (uint8_t metric : {kMetricCosine, kMetricDotProduct, kMetricL2}) {
    const QuantizedVectors q = QuantizedVectors::quantize(rows, dims, count, metric);
    std::vector<float> query(dims);
    for (float& x : query) x = g(rng);
    if (metric == kMetricCosine) {
      ASSERT_TRUE(normalize_unit(query).has_value());
    }
    const PreparedQuery p = q.prepare_query(query);
    for (uint64_t i = 0; i < count; ++i) {
      std::vector<float> deq(dims);
      for (uint64_t j = 0; j < dims; ++j) {
        deq[j] = q.mins[j] + q.scales[j] * static_cast<float>(q.codes[i * dims + j]);
      }
      float expected = distance(deq, query, metric);
      if (metric == kMetricCosine) expected = 1.0f - dot(deq, query) / q.norms[i];
      EXPECT_NEAR(q.approx_distance(i, p), expected, 1e-4f) << int(metric) << " row " << i;
      // And it stays close to the float distance of the original vector.
      if (metric == kMetricL2) {
        const std::span<const float> orig(rows.data() + i * dims, dims);
        EXPECT_NEAR(q.approx_distance(i, p), distance(orig, query, metric), 0.1f);
      }
    }
  }
}

TEST(Quantize, KernelsUseTheShorterLength) {
  const std::vector<uint8_t> codes{1, 2, 3, 4, 5};
  const std::vector<float> q{1, 1, 1};
  EXPECT_EQ(dot_u8_f32(codes, q), 6.0f);
  const std::vector<float> scales{2, 2, 2, 2};
  EXPECT_EQ(l2_u8_f32(codes, scales, q), 1.0f + 9.0f + 25.0f);
}

// The wide kernels against plain double sums, for every length across the
// unrolled step, the eight-lane step and the scalar tail, with codes up to
// 255 so that a byte widened as signed would show.
TEST(Kernels, MatchPlainSumsAtEveryLength) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<float> a(n), b(n), scales(n);
    std::vector<uint8_t> codes(n);
    for (size_t j = 0; j < n; ++j) {
      a[j] = u(rng);
      b[j] = u(rng);
      scales[j] = u(rng);
      codes[j] = static_cast<uint8_t>(j % 2 == 0 ? 255 - j : rng() % 256);
    }
    // Float sums drift from the exact ones by a few ulps of the summed
    // magnitudes; a wrong lane or a lost tail is far above that.
    double dot_ab = 0, l2_ab = 0, dot_codes = 0, l2_codes = 0, mag_ab = 1, mag_codes = 1;
    for (size_t j = 0; j < n; ++j) {
      const double diff = double(a[j]) - b[j];
      dot_ab += double(a[j]) * b[j];
      l2_ab += diff * diff;
      mag_ab += std::fabs(double(a[j]) * b[j]) + diff * diff;
      dot_codes += double(codes[j]) * b[j];
      const double d = double(scales[j]) * codes[j] - b[j];
      l2_codes += d * d;
      mag_codes += std::fabs(double(codes[j]) * b[j]) + d * d;
    }
    EXPECT_NEAR(dot(a, b), dot_ab, 1e-6 * mag_ab) << n;
    EXPECT_NEAR(distance(a, b, kMetricL2), std::sqrt(l2_ab), 1e-6 * mag_ab) << n;
    EXPECT_NEAR(dot_u8_f32(codes, b), dot_codes, 1e-6 * mag_codes) << n;
    EXPECT_NEAR(l2_u8_f32(codes, scales, b), l2_codes, 1e-6 * mag_codes) << n;
  }
}

}  // namespace
}  // namespace kest::vector
