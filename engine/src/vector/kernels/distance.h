#pragma once

// Metric codes, the float distance between two vectors and the unit
// normalisation that cosine vectors get before they are stored or searched.
// Smaller distances are closer under every metric.

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kest::vector {

// Stored in every graph blob and int8 block; readers refuse codes above
// kMaxMetricCode, and vector::distance treats any code above 1 as l2.
inline constexpr uint8_t kMetricCosine = 0;
inline constexpr uint8_t kMetricDotProduct = 1;
inline constexpr uint8_t kMetricL2 = 2;
inline constexpr uint8_t kMaxMetricCode = 2;

inline constexpr std::string_view kZeroVectorMessage =
    "zero-length / non-finite vector not supported with cosine metric: every component must "
    "be finite and at least one non-zero";

// Cosine: 1 - a·b (both unit length); dot product: -a·b; l2: |a - b|.
// Walks the length of a; b must be at least as long.
float distance(std::span<const float> a, std::span<const float> b, uint8_t metric);

float dot(std::span<const float> a, std::span<const float> b);

// How far from 1 a squared norm may be for normalize_unit to keep a vector
// as it is.
inline constexpr float kUnitTolerance = 0.0001f;

// Scales v to unit length unless its squared norm is already within
// kUnitTolerance of 1. The norm is taken in double, where the square of every
// finite float is a normal number: in float, components below about 1e-19
// square to subnormals or zero and those above about 1.8e19 to infinity, so a
// vector and its multiples would point differently. Only a vector with a
// non-finite component or none but zeros (an empty one included) is refused,
// with InvalidQuery and kZeroVectorMessage; v is then unchanged.
Result<void> normalize_unit(std::vector<float>& v);

// Whether normalize_unit would refuse v.
bool cannot_normalize(std::span<const float> v);

// Whether a and b (of one length) are one point to the metric. Under cosine
// that is one direction: a vector and a scaled copy of it differ in their
// last bits once normalised (or one of them is kept as it was), and their
// distances to anything differ only by that rounding. Under the other
// metrics it is the same floats.
bool same_point(std::span<const float> a, std::span<const float> b, uint8_t metric);

// A total order on distances with NaN after every number, so that a damaged
// vector can never break a sort or a heap.
inline bool distance_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// One search result: a vector ordinal and its distance to the query.
struct Hit {
  uint32_t ordinal;
  float distance;
  bool operator==(const Hit&) const = default;
};

inline bool hit_closer(const Hit& a, const Hit& b) { return distance_less(a.distance, b.distance); }

}  // namespace kest::vector
