#include "scoring/bm25_weight.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "inverted/norms.h"

namespace kest::scoring {
namespace {

TEST(NormLength, DecodesEveryByteAsTheRuleStates) {
  struct Case {
    uint8_t byte;
    uint32_t length;
  };
  const Case cases[] = {{0, 0},   {1, 1},   {24, 24}, {25, 17}, {32, 24},
                        {33, 25}, {39, 31}, {40, 32}, {41, 34}, {255, 376832}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.byte});
    EXPECT_EQ(inverted::norms::decode_norm(c.byte), c.length);
  }
}

// Expected bits computed outside the engine, one rounding to 32 bits per
// operation in the stated order: w = f32(ln(1 + (N - n + 0.5) / (n + 0.5))) in
// 64-bit floats; cache = ((L * 0.75) / avgdl + 0.25) * 1.2; score =
// ((tf * 2.2) * w) / (cache + tf).
struct ScoreCase {
  uint32_t tf;
  uint8_t norm;
  float avgdl;
  uint32_t doc_count;
  uint32_t doc_freq;
  uint32_t bits;
};
const ScoreCase kScoreCases[] = {
    {1, 1, 1.0f, 10u, 1u, 0x3FFF07F4},  // avgdl 1, byte 1: the score is w itself
    {1, 1, 1.0f, 1000u, 37u, 0x405233D6},
    {3, 10, 12.34f, 5000u, 120u, 0x40C3497D},
    {2, 25, 7.5f, 100u, 100u, 0x3BA4DE70},  // n = N: a tiny positive weight
    {7, 40, 3.25f, 1u, 1u, 0x3E8C5A4C},
    {1000, 255, 12.34f, 123456u, 789u, 0x3EC7CA8D},
    {65535, 0, 1.0f, 50u, 2u, 0x40D44AED},  // byte 0: length term 0.3
    {1, 0, 100.0f, 4294967295u, 1u, 0x421366D3},
    {4, 33, 0.5f, 0u, 3u, 0xBE64FBD4},  // N = 0 < n: negative weight and score
    {9, 120, 42.0f, 77u, 76u, 0x3C499F92},
};

TEST(Bm25Weight, ScoresBitExactInTheStatedOperationOrder) {
  for (const ScoreCase& c : kScoreCases) {
    SCOPED_TRACE(std::to_string(c.tf) + " " + std::to_string(c.norm));
    const Bm25Weight w = Bm25Weight::for_term(c.doc_count, c.doc_freq, c.avgdl);
    EXPECT_EQ(std::bit_cast<uint32_t>(w.score(c.tf, c.norm)), c.bits);
  }
}

TEST(Bm25Weight, CacheEntryZeroIsTheConstantPartOfTheLengthTerm) {
  for (float avgdl : {0.5f, 1.0f, 12.34f, 1e6f}) {
    EXPECT_EQ(Bm25Weight::build(1.0f, avgdl).cache[0], 0.25f * 1.2f);
  }
  EXPECT_EQ(Bm25Weight::build(1.0f, 1.0f).cache[1], 1.2f);
}

// A build shares the table of the previous one on the thread when avgdl has
// the same bits: a sequence that repeats, alternates and changes avgdl (zeros
// of both signs and a NaN among them) must give every weight the table the
// formula gives for its own avgdl, bit for bit, and the weight asked for,
// still so once the builds after it have moved to other tables.
TEST(Bm25Weight, RepeatedBuildsGiveTheCacheOfTheirOwnAvgdl) {
  const float nan = std::nanf("");
  const float avgdls[] = {12.34f, 12.34f, 3.0f, 12.34f, 12.34f, 0.0f, -0.0f, 0.0f,
                          nan,    nan,    1.0f, 1e6f,   1e6f,   7.5f};
  std::vector<Bm25Weight> built;
  float weight = 0.5f;
  for (const float avgdl : avgdls) {
    weight += 0.25f;
    built.push_back(Bm25Weight::build(weight, avgdl));
    if (built.size() > 1 && std::bit_cast<uint32_t>(built[built.size() - 2].avgdl) ==
                                std::bit_cast<uint32_t>(avgdl)) {
      EXPECT_EQ(built.back().cache, built[built.size() - 2].cache) << "shared";
    }
  }
  weight = 0.5f;
  for (size_t i = 0; i < built.size(); ++i) {
    const float avgdl = avgdls[i];
    SCOPED_TRACE(avgdl);
    weight += 0.25f;
    const Bm25Weight& w = built[i];
    EXPECT_EQ(w.weight, weight);
    EXPECT_EQ(std::bit_cast<uint32_t>(w.avgdl), std::bit_cast<uint32_t>(avgdl));
    for (uint32_t b = 0; b < 256; ++b) {
      const float length = static_cast<float>(inverted::norms::decode_norm(static_cast<uint8_t>(b)));
      const float expected = (length * 0.75f / avgdl + 0.25f) * 1.2f;
      ASSERT_EQ(std::bit_cast<uint32_t>(w.cache[b]), std::bit_cast<uint32_t>(expected)) << b;
    }
  }
}

TEST(Bm25Weight, WeightIsNegativeWhenMoreDocumentsHoldTheTermThanTheFieldCounts) {
  EXPECT_LT(bm25_idf(0, 3), 0.0f);
  EXPECT_GT(bm25_idf(3, 3), 0.0f);
  EXPECT_EQ(bm25_idf(10, 1), std::bit_cast<float>(0x3FFF07F4u));
}

struct UniformCase {
  uint32_t tf;
  float avgdl;
  uint32_t doc_count;
  uint32_t doc_freq;
  uint32_t length;
  uint32_t bits;
};
// Every entry, in the table or beyond it: ((tf * 2.2) * w) / (K + tf), the
// one BM25 score; K = ((L * 0.75) / avgdl + 0.25) * 1.2.
const UniformCase kUniformCases[] = {
    {1, 1.0f, 10u, 1u, 1u, 0x3FFF07F4},
    {8, 12.34f, 5000u, 120u, 7u, 0x40EE2999},
    {9, 12.34f, 5000u, 120u, 7u, 0x40F09F42},
    {100, 3.0f, 1000u, 10u, 376832u, 0x3C112DCF},
    {0, 1.0f, 10u, 1u, 1u, 0x00000000},
    {5, 2.0f, 0u, 4u, 3u, 0xC01F3A88},
};

TEST(UniformBm25, ScoresFromTheTableUpToEightAndByFormulaBeyond) {
  for (const UniformCase& c : kUniformCases) {
    SCOPED_TRACE(c.tf);
    const UniformBm25 u = UniformBm25::build(bm25_idf(c.doc_count, c.doc_freq), c.avgdl, c.length);
    EXPECT_EQ(std::bit_cast<uint32_t>(u.score(c.tf)), c.bits);
  }
}

TEST(UniformBm25, LengthTermEqualsTheWeightsCacheEntry) {
  for (float avgdl : {0.7f, 1.0f, 12.34f}) {
    const Bm25Weight w = Bm25Weight::build(2.0f, avgdl);
    for (uint32_t b : {1u, 24u, 25u, 40u, 255u}) {
      const uint32_t length = inverted::norms::decode_norm(static_cast<uint8_t>(b));
      const UniformBm25 u = UniformBm25::build(2.0f, avgdl, length);
      EXPECT_EQ(u.k, w.cache[b]) << avgdl << " " << b;
    }
  }
}

TEST(Bm25Bound, WidensPositiveBoundsUpAndNegativeBoundsTowardsZero) {
  for (uint32_t seed_tf = 1; seed_tf < 2000; seed_tf = seed_tf * 3 + 1) {
    for (float w : {0.001f, 1.5f, 9.0f, -1.25f}) {
      const Bm25Weight weight = Bm25Weight::build(w, 7.3f);
      for (uint32_t b = 0; b < 256; b += 17) {
        const uint8_t norm = static_cast<uint8_t>(b);
        const float bound = bm25_bound(weight, seed_tf, norm);
        const float score = weight.score(seed_tf, norm);
        EXPECT_GE(bound, score) << seed_tf << " " << w << " " << b;
        const UniformBm25 u = UniformBm25::build(w, 7.3f, inverted::norms::decode_norm(norm));
        EXPECT_GE(bound, u.score(seed_tf)) << seed_tf << " " << w << " " << b;
      }
    }
  }
  EXPECT_EQ(widen_bound(1.0f), std::bit_cast<float>(0x3F800008u));
  EXPECT_LT(widen_bound(-1.0f), 0.0f);
  EXPECT_GT(widen_bound(-1.0f), -1.0f);
}

}  // namespace
}  // namespace kest::scoring
