#pragma once

// Shared fixtures of the vector tests: random vectors and exact neighbours.

#include <algorithm>
#include <random>
#include <vector>

#include "vector/kernels/distance.h"

namespace kest::vector::testing {

// count vectors of dims floats drawn around a few centres (spread is the
// noise's standard deviation), so that the data has the cluster structure of
// real embeddings.
inline std::vector<std::vector<float>> clustered(size_t count, size_t dims, uint32_t seed,
                                                 float spread = 0.5f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(32, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  std::vector<std::vector<float>> out(count, std::vector<float>(dims));
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    for (size_t j = 0; j < dims; ++j) v[j] = c[j] + spread * g(rng);
  }
  return out;
}

// The exact k nearest of query among vectors (already normalised when the
// metric is cosine).
inline std::vector<uint32_t> exact_neighbours(const std::vector<std::vector<float>>& vectors,
                                              const std::vector<float>& query, size_t k,
                                              uint8_t metric) {
  std::vector<Hit> all;
  for (size_t i = 0; i < vectors.size(); ++i) {
    all.push_back({static_cast<uint32_t>(i), distance(vectors[i], query, metric)});
  }
  std::stable_sort(all.begin(), all.end(), hit_closer);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].ordinal);
  return out;
}

}  // namespace kest::vector::testing
