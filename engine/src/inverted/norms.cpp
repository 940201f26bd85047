#include "inverted/norms.h"

// Norms run: u16 field id | u32 count c | c norm bytes, one per document |
// u32 documents with a byte other than 0 | u64 sum of the decoded lengths.
//
// Readers that predate the totals take c bytes after the count and ignore
// the rest, so a run with totals reads there as it did; a run without them
// (written before) ends after its bytes.

#include <algorithm>
#include <bit>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#define KEST_NORMS_X86 1
#endif

#include "core/bytes.h"
#include "core/cpu_features.h"

namespace kest::inverted::norms {

namespace detail {

NormSums sum_norms_scalar(std::span<const uint8_t> norms) {
  // Four tables, so that runs of one value do not wait on the same counter.
  // A segment holds fewer than 2^32 documents.
  uint32_t counts[4][256] = {};
  const size_t quads = norms.size() / 4 * 4;
  for (size_t i = 0; i < quads; i += 4) {
    ++counts[0][norms[i]];
    ++counts[1][norms[i + 1]];
    ++counts[2][norms[i + 2]];
    ++counts[3][norms[i + 3]];
  }
  for (size_t i = quads; i < norms.size(); ++i) ++counts[0][norms[i]];
  NormSums out;
  for (unsigned b = 1; b < 256; ++b) {
    const uint64_t n = uint64_t{counts[0][b]} + counts[1][b] + counts[2][b] + counts[3][b];
    out.present += n;
    out.length += n * decode_norm(static_cast<uint8_t>(b));
  }
  return out;
}

#ifdef KEST_NORMS_X86
// 32 norms a step, each as mantissa times power of two: a byte up to the
// exact limit is itself times 1; above it, a 4-bit mantissa with its
// implicit bit times 2^exponent, as decode_norm has it. Both factors fit
// 16 bits (the mantissa below 32, the power at most 2^14), so one multiply
// and add of 16-bit pairs sums two decoded lengths into a 32-bit lane.
__attribute__((target("avx2"))) NormSums sum_norms_avx2(std::span<const uint8_t> norms) {
  const uint8_t* p = norms.data();
  const size_t n = norms.size();
  const auto limit = static_cast<char>(kExactNormLimit);
  const __m256i exact = _mm256_set1_epi8(limit);
  const __m256i low = _mm256_set1_epi8(15);
  const __m256i implicit = _mm256_set1_epi8(16);
  const __m256i zero = _mm256_setzero_si256();
  // 2^e for e = 0..15, its low and its high byte, for each 128-bit lane.
  const __m256i pow_low = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,
                                           1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pow_high = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128,
                                            0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128);
  NormSums out;
  size_t i = 0;
  const size_t whole = n / 32 * 32;
  while (i < whole) {
    // Each step adds four products below 2^19 to a u32 lane: 256 steps
    // stay below 2^29, so no lane overflows before it is emptied.
    __m256i acc = _mm256_setzero_si256();
    const size_t stop = std::min(whole, i + 32 * 256);
    for (; i < stop; i += 32) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const auto empty = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
      out.present += 32 - static_cast<uint64_t>(std::popcount(empty));
      const __m256i q = _mm256_subs_epu8(b, exact);  // 0 up to the exact limit
      const __m256i exact_byte = _mm256_cmpeq_epi8(q, zero);
      const __m256i mantissa =
          _mm256_blendv_epi8(_mm256_or_si256(_mm256_and_si256(q, low), implicit), b, exact_byte);
      const __m256i e = _mm256_and_si256(_mm256_srli_epi16(q, 4), low);
      const __m256i plo = _mm256_shuffle_epi8(pow_low, e);
      const __m256i phi = _mm256_shuffle_epi8(pow_high, e);
      const __m256i m_lo = _mm256_unpacklo_epi8(mantissa, zero);
      const __m256i m_hi = _mm256_unpackhi_epi8(mantissa, zero);
      const __m256i p_lo = _mm256_unpacklo_epi8(plo, phi);
      const __m256i p_hi = _mm256_unpackhi_epi8(plo, phi);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(m_lo, p_lo));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(m_hi, p_hi));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    for (uint32_t v : lanes) out.length += v;
  }
  for (; i < n; ++i) {
    out.present += norms[i] != 0 ? 1u : 0u;
    out.length += decode_norm(norms[i]);
  }
  return out;
}
#endif

}  // namespace detail

NormSums sum_norms(std::span<const uint8_t> norms) {
#ifdef KEST_NORMS_X86
  static const bool avx2 = cpu::features().avx2;
  if (avx2) return detail::sum_norms_avx2(norms);
#endif
  return detail::sum_norms_scalar(norms);
}

Result<std::optional<NormSums>> decode_totals(std::span<const uint8_t> after, uint32_t count) {
  if (after.empty()) return std::optional<NormSums>();
  if (after.size() != kNormTotalsSize) {
    return KestError::corrupted("field norms totals take " + std::to_string(after.size()) +
                                " bytes, not " + std::to_string(kNormTotalsSize));
  }
  const NormSums t{load_le32(after.data()), load_le64(after.data() + 4)};
  // Every present document has a length of at least 1 and at most what the
  // largest byte decodes to; no total outside that range comes from a run.
  const uint64_t most = t.present * decode_norm(255);
  if (t.present > count || t.length < t.present || t.length > most) {
    return KestError::corrupted("field norms totals of " + std::to_string(t.present) +
                                " documents and length " + std::to_string(t.length) +
                                " do not fit " + std::to_string(count) + " norms");
  }
  return std::optional<NormSums>(t);
}

std::vector<uint8_t> FieldNormsWriter::finish() const {
  KEST_CHECK(norms_.size() <= UINT32_MAX);
  std::vector<uint8_t> out(kNormsHeaderSize + norms_.size() + kNormTotalsSize);
  store_le16(out.data(), field_.value);
  store_le32(out.data() + 2, static_cast<uint32_t>(norms_.size()));
  std::copy(norms_.begin(), norms_.end(), out.begin() + kNormsHeaderSize);
  const NormSums totals = sum_norms(norms_);
  uint8_t* at = out.data() + kNormsHeaderSize + norms_.size();
  store_le32(at, static_cast<uint32_t>(totals.present));
  store_le64(at + 4, totals.length);
  return out;
}

Result<FieldNormsReader> FieldNormsReader::open(std::span<const uint8_t> run) {
  if (run.size() < kNormsHeaderSize) return KestError::corrupted("field norms truncated");
  const uint32_t count = load_le32(run.data() + 2);
  if (run.size() - kNormsHeaderSize < count) return KestError::corrupted("field norms truncated");
  return FieldNormsReader(FieldId(load_le16(run.data())), run.subspan(kNormsHeaderSize, count));
}

Result<void> check_run(SegmentId segment, FieldId field, std::string_view name,
                       bool mapped_with_norms, const std::optional<FieldNormsReader>& run,
                       uint32_t doc_count) {
  const std::string where = "segment " + segment.debug() + " field " +
                            std::to_string(field.value) + " (" + std::string(name) + ")";
  if (mapped_with_norms != run.has_value()) {
    return KestError::corrupted(where + " is mapped " +
                                (mapped_with_norms ? "with" : "without") +
                                " norms but its entry " +
                                (mapped_with_norms ? "has none" : "carries them"));
  }
  if (run && run->count() != doc_count) {
    return KestError::corrupted(where + " holds " + std::to_string(run->count()) +
                                " norms for " + std::to_string(doc_count) + " documents");
  }
  return ok();
}

}  // namespace kest::inverted::norms
