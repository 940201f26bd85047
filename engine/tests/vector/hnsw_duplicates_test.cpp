// Graphs over data holding runs of identical vectors (the same text embedded
// twice, a default value): every vector must stay reachable, and distinct
// vectors must still be found by their own value with the narrowest beam a
// knn query uses by default, as often as in data without copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "vector/writer_graph/hnsw_builder.h"

namespace kest::vector {
namespace {

constexpr size_t kDims = 8;
constexpr size_t kDistinct = 1000;
// What a knn query with k = 1 and no num_candidates searches with.
constexpr uint64_t kDefaultCandidatesForK1 = 2;
// A beam of two misses a few vectors of this data even without copies (up
// to 1% in these graphs, where copies crowding the lists missed 10% to 60%).
constexpr size_t kMaxMissed = kDistinct * 3 / 100;

enum class RunAt { Start, Middle };

struct DuplicateCase {
  size_t run;  // copies of one vector, stored one after another
  RunAt at;
  uint8_t metric;
};

std::string describe(const DuplicateCase& c, std::optional<size_t> threads) {
  return "run " + std::to_string(c.run) + (c.at == RunAt::Start ? " first" : " in the middle") +
         ", metric " + std::to_string(c.metric) + ", threads " + std::to_string(*threads);
}

// kDistinct gaussian vectors with `run` copies of one more vector stored
// together, at the start or halfway through.
std::vector<std::vector<float>> data_with_run(const DuplicateCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  const auto draw = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = g(rng);
    return v;
  };
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < kDistinct; ++i) out.push_back(draw());
  const std::vector<float> copy = draw();
  const size_t at = c.at == RunAt::Start ? 0 : kDistinct / 2;
  out.insert(out.begin() + static_cast<ptrdiff_t>(at), c.run, copy);
  return out;
}

bool same_row(const PagedGraph& index, uint32_t a, uint32_t b) {
  return std::memcmp(index.vector(a).data(), index.vector(b).data(), kDims * sizeof(float)) == 0;
}

TEST(HnswDuplicates, EveryVectorStaysReachableAndFindsItself) {
  const DuplicateCase cases[] = {
      {1, RunAt::Middle, kMetricCosine},    {10, RunAt::Middle, kMetricCosine},
      {200, RunAt::Middle, kMetricCosine},  {2000, RunAt::Middle, kMetricCosine},
      {200, RunAt::Start, kMetricCosine},   {2000, RunAt::Start, kMetricCosine},
      {2000, RunAt::Middle, kMetricL2},
  };
  for (const DuplicateCase& c : cases) {
    for (std::optional<size_t> threads : {std::optional<size_t>(1), std::optional<size_t>(4)}) {
      SCOPED_TRACE(describe(c, threads));
      HnswBuilder b(kDims, Quantization::None, c.metric);
      for (auto& v : data_with_run(c, 7)) ASSERT_TRUE(b.store_vector(v).has_value());
      b.connect_pending(threads);
      const PagedGraph index = b.to_paged();
      const uint64_t count = index.count();

      // Every stored vector, the whole graph as the beam.
      auto all = index.search(index.vector(0), count, count, nullptr, count);
      ASSERT_TRUE(all.has_value());
      std::set<uint32_t> reached;
      for (const Hit& h : *all) reached.insert(h.ordinal);
      EXPECT_EQ(reached.size(), count);

      // Each distinct vector by its own value, k = 1 (any copy answers for
      // the duplicated one).
      size_t missed = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (i > 0 && same_row(index, i, i - 1)) continue;
        auto hits = index.search(index.vector(i), 1, kDefaultCandidatesForK1, nullptr, count);
        ASSERT_TRUE(hits.has_value());
        if (hits->empty() || !same_row(index, hits->front().ordinal, i)) ++missed;
      }
      EXPECT_LE(missed, kMaxMissed);
    }
  }
}

// Scaled copies: under cosine v and 1.37·v are one vector, though their
// normalised floats differ in the last bits (or one is kept as given, its
// squared norm being within kUnitTolerance of 1).
struct ScaledRunCase {
  size_t run;     // copies of one direction, each scaled differently
  size_t others;  // random vectors beside them
  bool together;  // the run stored in one block, or spread through the data
};

// `others` gaussian vectors and `run` scaled copies of one more, with the
// ordinals of the copies.
std::vector<std::vector<float>> data_with_scaled_run(const ScaledRunCase& c, uint32_t seed,
                                                     std::set<uint32_t>& copies) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::uniform_real_distribution<float> log_scale(-3.0f, 3.0f);
  const auto draw = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = g(rng);
    return v;
  };
  const std::vector<float> direction = draw();
  float norm = 0;
  for (float x : direction) norm += x * x;
  norm = std::sqrt(norm);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < c.others; ++i) out.push_back(draw());
  for (size_t i = 0; i < c.run; ++i) {
    // Every fifth copy is kept as given by normalisation, the rest scaled
    // by up to 1000 either way.
    const float by = i % 5 == 4 ? (1.0f + (i % 2 == 0 ? 4e-5f : -4e-5f)) / norm
                                : std::pow(10.0f, log_scale(rng));
    std::vector<float> v = direction;
    for (float& x : v) x *= by;
    const size_t at = c.together ? c.others / 2 + i : rng() % (out.size() + 1);
    out.insert(out.begin() + static_cast<ptrdiff_t>(at), std::move(v));
  }
  copies.clear();
  for (uint32_t i = 0; i < out.size(); ++i) {
    float n = 0, d = 0;
    for (size_t j = 0; j < kDims; ++j) {
      n += out[i][j] * out[i][j];
      d += out[i][j] * direction[j];
    }
    if (d > 0 && std::fabs(d * d - n * norm * norm) <= 1e-3f * n * norm * norm) copies.insert(i);
  }
  return out;
}

TEST(HnswDuplicates, ScaledCopiesUnderCosineAreAllReachable) {
  const ScaledRunCase cases[] = {
      {2, 1000, true},   {10, 1000, true},  {300, 0, true},     {300, 1000, false},
      {600, 1500, true}, {600, 1500, false}, {2000, 1000, true},
  };
  for (const ScaledRunCase& c : cases) {
    for (std::optional<size_t> threads : {std::optional<size_t>(1), std::optional<size_t>(4)}) {
      for (Quantization quantization : {Quantization::None, Quantization::Int8}) {
        SCOPED_TRACE("run " + std::to_string(c.run) + " beside " + std::to_string(c.others) +
                     (c.together ? " together" : " spread") + ", threads " +
                     std::to_string(*threads) +
                     (quantization == Quantization::Int8 ? ", int8" : ""));
        std::set<uint32_t> copies;
        const auto data = data_with_scaled_run(c, 11, copies);
        ASSERT_EQ(copies.size(), c.run);
        HnswBuilder b(kDims, quantization, kMetricCosine);
        for (const auto& v : data) ASSERT_TRUE(b.store_vector(v).has_value());
        b.connect_pending(threads);
        const PagedGraph index = b.to_paged();
        const uint64_t count = index.count();
        const std::span<const float> direction = index.vector(*copies.begin());

        // k = count: every document, the run's first.
        auto all = index.search(direction, count, count, nullptr, count);
        ASSERT_TRUE(all.has_value());
        std::set<uint32_t> reached, nearest;
        for (const Hit& h : *all) reached.insert(h.ordinal);
        for (size_t i = 0; i < c.run && i < all->size(); ++i) nearest.insert((*all)[i].ordinal);
        EXPECT_EQ(reached.size(), count);
        EXPECT_EQ(nearest, copies);

        // k = the run's length: the run, not less similar documents.
        auto run = index.search(direction, c.run, c.run, nullptr, count);
        ASSERT_TRUE(run.has_value());
        std::set<uint32_t> found;
        for (const Hit& h : *run) found.insert(h.ordinal);
        EXPECT_EQ(found, copies);
      }
    }
  }
}

}  // namespace
}  // namespace kest::vector
