#include "scoring/bm25_weight.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>

#include "core/per_thread.h"
#include "inverted/norms.h"

namespace kest::scoring {
namespace {

// 1.000001 as a 32-bit float (bits 0x3F800008): about eight units in the last
// place, enough to cover the four roundings of a 32-bit score against the one
// rounding of the 64-bit bound.
constexpr float kBoundWidening = std::bit_cast<float>(0x3F800008u);

// The last length table built on the calling thread (see Bm25Weight::build).
struct Last {
  uint32_t avgdl_bits = 0;
  std::shared_ptr<const LengthTerms> table;
};
PerThread<Last> g_last;

}  // namespace

float bm25_idf(uint32_t doc_count, uint32_t doc_freq) noexcept {
  const double n = static_cast<double>(doc_freq);
  const double big_n = static_cast<double>(doc_count);
  return static_cast<float>(std::log(1.0 + (big_n - n + 0.5) / (n + 0.5)));
}

Bm25Weight Bm25Weight::build(float weight, float avgdl) {
  // The terms of one query (and of the queries after it, until the field
  // grows) share their field's avgdl: the last table built on this thread
  // is shared when avgdl has the same bits. Building it takes 256
  // divisions, about a microsecond, and was a tenth of a two-term
  // conjunction's time when the terms are rare.
  Last& last = g_last.get();
  Bm25Weight w;
  w.weight = weight;
  w.avgdl = avgdl;
  const uint32_t bits = std::bit_cast<uint32_t>(avgdl);
  if (last.table == nullptr || last.avgdl_bits != bits) {
    auto table = std::make_shared<LengthTerms>();
    for (uint32_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<uint8_t>(b);
      const float length = static_cast<float>(inverted::norms::decode_norm(byte));
      (*table)[b] = bm25_length_term(length, avgdl);
    }
    last.avgdl_bits = bits;
    last.table = std::move(table);
  }
  w.table = last.table;
  w.cache = w.table->data();
  return w;
}

UniformBm25 UniformBm25::build(float weight, float avgdl, uint32_t length) noexcept {
  UniformBm25 u;
  u.weight = weight;
  u.k = bm25_length_term(static_cast<float>(length), avgdl);
  for (uint32_t tf = 1; tf <= 8; ++tf) u.table[tf - 1] = u.score_beyond_table(tf);
  return u;
}

float widen_bound(float f) noexcept {
  return f >= 0.0f ? f * kBoundWidening : f / kBoundWidening;
}

float bm25_bound(const Bm25Weight& weight, uint32_t tf, uint8_t norm) noexcept {
  const double t = static_cast<double>(tf);
  const double f = t * static_cast<double>(kTfFactor) * static_cast<double>(weight.weight) /
                   (t + static_cast<double>(weight.cache[norm]));
  return widen_bound(static_cast<float>(f));
}

}  // namespace kest::scoring
