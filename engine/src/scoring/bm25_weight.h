#pragma once

// BM25 (k1 = 1.2, b = 0.75) over one-byte length norms.
//
// Scores are 32-bit floats and every operation order below is part of the
// result: the same inputs must give the same bits on every platform, so the
// module is built with floating-point contraction off (no fused multiply-add).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kest::scoring {

class BlockBounds;

// 2.2 = k1 + 1, as the 32-bit float every formula uses.
inline constexpr float kTfFactor = 2.2f;

// The length term K of BM25 for a field length L (decoded from its norm
// byte): (L * 0.75 / avgdl + 0.25) * 1.2 in 32-bit floats in this order.
inline float bm25_length_term(float length, float avgdl) noexcept {
  return (length * 0.75f / avgdl + 0.25f) * 1.2f;
}

// The one BM25 score of a frequency f under weight w and length term K:
// ((f * 2.2) * w) / (K + f) in 32-bit floats in this order. Every scorer,
// table and explanation computes a term's score here, so that an
// explanation equals the score it explains to the bit.
inline float bm25_score(float weight, float f, float k) noexcept {
  return ((f * kTfFactor) * weight) / (k + f);
}

// ln(1 + (N - n + 0.5) / (n + 0.5)), evaluated in 64-bit floats and rounded to
// 32 bits once. Negative when n > N (a field without statistics has N = 0);
// the weight is never clamped.
float bm25_idf(uint32_t doc_count, uint32_t doc_freq) noexcept;

// The length term of BM25 for every norm byte b: (L(b) * 0.75 / avgdl +
// 0.25) * 1.2 in 32-bit floats, where L is inverted::norms::decode_norm, the
// one decoding of norm bytes.
using LengthTerms = std::array<float, 256>;

// The per-term weight and its norm cache: cache[b] is the length term for
// norm byte b. The cache depends on avgdl alone, so the terms of a field
// share one table: a weight holds a kilobyte less, and a query of thousands
// of terms writes no table per term.
struct Bm25Weight {
  // The table cache points into; none before build (cache then reads 0s).
  std::shared_ptr<const LengthTerms> table;
  const float* cache = kNoLengthTerms.data();
  float weight = 0.0f;
  float avgdl = 1.0f;

  static constexpr LengthTerms kNoLengthTerms{};

  // Every entry of the cache, by norm byte.
  std::span<const float, 256> length_terms() const noexcept {
    return std::span<const float, 256>(cache, 256);
  }

  static Bm25Weight build(float weight, float avgdl);
  static Bm25Weight for_term(uint32_t doc_count, uint32_t doc_freq, float avgdl) {
    return build(bm25_idf(doc_count, doc_freq), avgdl);
  }

  // The per-block score bounds of a posting list under this weight
  // (search/block_bounds.h, which defines it).
  std::optional<BlockBounds> block_bounds(std::span<const uint8_t> list,
                                          std::optional<std::span<const uint8_t>> norms) const;

  float score(uint32_t tf, uint8_t norm) const noexcept {
    return bm25_score(weight, static_cast<float>(tf), cache[norm]);
  }
};

// The score of a document holding tf occurrences when every document of the
// segment has the same length: a table for tf 1 to 8 and a formula beyond.
struct UniformBm25 {
  std::array<float, 8> table{};
  float weight = 0.0f;
  float k = 0.0f;  // length term, equal to the weight's cache entry

  // length: the common decoded field length, 1 when the field has no norms.
  static UniformBm25 build(float weight, float avgdl, uint32_t length) noexcept;

  // Used for tf above 8 (and tf 0).
  float score_beyond_table(uint32_t tf) const noexcept {
    return bm25_score(weight, static_cast<float>(tf), k);
  }
  float score(uint32_t tf) const noexcept {
    return tf - 1 < 8 ? table[tf - 1] : score_beyond_table(tf);
  }
};

// The upper bound of the score of (tf, norm byte) as block bounds use it: the
// formula in 64-bit floats rounded once, then widened by the relative factor
// 1.000001 (up for a positive bound, towards 0 for a negative one) so that the
// 32-bit scores, whatever their operation order, stay at or below it.
float bm25_bound(const Bm25Weight& weight, uint32_t tf, uint8_t norm) noexcept;

// Widens a 32-bit bound as bm25_bound does.
float widen_bound(float f) noexcept;

}  // namespace kest::scoring
