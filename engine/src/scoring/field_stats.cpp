#include "scoring/field_stats.h"

#include <algorithm>
#include <bit>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define KEST_NORMS_X86 1
#endif

#include "inverted/norms.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"

namespace kest::search {

using segment::PresenceSource;

PresenceSource presence_source(const mapping::Mapping* mapping, std::string_view field) {
  const mapping::FieldMapping* f = mapping != nullptr ? mapping->find(field) : nullptr;
  if (f == nullptr) return PresenceSource::Detect;
  switch (mapping::presence_location(*f)) {
    case mapping::PresenceLocation::Norms: return PresenceSource::Norms;
    case mapping::PresenceLocation::Column: return PresenceSource::Column;
    case mapping::PresenceLocation::Explicit: return PresenceSource::ExplicitPresence;
    case mapping::PresenceLocation::GeoPoints: return PresenceSource::GeoPoints;
    case mapping::PresenceLocation::GeoShapes: return PresenceSource::GeoShapes;
    case mapping::PresenceLocation::Nowhere: return PresenceSource::NotRecorded;
  }
  return PresenceSource::Detect;
}

namespace {

// Damage reads as nothing; any other failure is the caller's.
template <class T>
Result<std::optional<T>> unless_damaged(Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (r.error().kind() == ErrorKind::IndexCorrupted) return std::optional<T>();
  return std::move(r).error();
}

}  // namespace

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
    out.length += n * inverted::norms::decode_norm(static_cast<uint8_t>(b));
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
  const auto limit = static_cast<char>(inverted::norms::kExactNormLimit);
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
    out.length += inverted::norms::decode_norm(norms[i]);
  }
  return out;
}
#endif

}  // namespace detail

NormSums sum_norms(std::span<const uint8_t> norms) {
#ifdef KEST_NORMS_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) return detail::sum_norms_avx2(norms);
#endif
  return detail::sum_norms_scalar(norms);
}

Result<SegmentFieldStat> segment_field_stat(const segment::SegmentReader& reader,
                                            const segment::FieldMeta& field,
                                            PresenceSource source) {
  SegmentFieldStat stat{source, 0, 0.0, false};
  // Stored totals spare reading every norm byte. Totals that are damaged or
  // cannot be the run's fall back to the bytes themselves, so a score never
  // rests on them unchecked: the bytes sum to the same integers, or their
  // own damage counts nothing below and fails the search that reads them.
  KEST_ASSIGN_OR_RETURN(
      std::optional<std::optional<inverted::norms::NormTotals>> totals,
      unless_damaged(reader.field_norm_totals(field.id)));
  if (totals && *totals) {
    stat.has_norms = true;
    stat.doc_count = (*totals)->present;
    stat.length_sum = static_cast<double>((*totals)->length);
    return stat;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<std::optional<inverted::norms::FieldNormsReader>> norms,
                        unless_damaged(reader.field_norms(field.id)));
  if (norms && *norms) {
    stat.has_norms = true;
    // Counted by byte value, then summed: lengths are integers and their sum
    // stays far below 2^53, so the double comes out as a running sum in
    // document order would.
    const NormSums sums = sum_norms((*norms)->bytes());
    stat.doc_count = static_cast<uint32_t>(sums.present);
    stat.length_sum = static_cast<double>(sums.length);
    return stat;
  }
  KEST_ASSIGN_OR_RETURN(std::optional<uint32_t> present,
                        unless_damaged(reader.present_count(field.id, source)));
  stat.doc_count = present.value_or(0);
  return stat;
}

Result<SegmentFieldStats> segment_field_stats(const segment::SegmentReader& reader,
                                              const mapping::Mapping* mapping,
                                              const SegmentFieldStats* previous) {
  SegmentFieldStats out;
  for (const segment::FieldMeta& meta : reader.fields()) {
    if (out.contains(meta.name)) continue;  // the first entry of a name counts
    const PresenceSource source = presence_source(mapping, meta.name);
    if (previous != nullptr) {
      auto it = previous->find(meta.name);
      if (it != previous->end() && (it->second.has_norms || it->second.source == source)) {
        out.emplace(meta.name, it->second);
        continue;
      }
    }
    KEST_ASSIGN_OR_RETURN(SegmentFieldStat stat, segment_field_stat(reader, meta, source));
    out.emplace(meta.name, stat);
  }
  return out;
}

SegmentShares::SegmentShares(const SegmentShares* previous, const mapping::Mapping* mapping) {
  if (previous == nullptr) return;
  for (auto& [name, stat] : previous->computed()) {
    if (stat.has_norms || stat.source == presence_source(mapping, name)) {
      shares_.emplace(name, stat);
    }
  }
}

Result<std::optional<SegmentFieldStat>> SegmentShares::get(const segment::SegmentReader& reader,
                                                           const mapping::Mapping* mapping,
                                                           std::string_view field) const {
  {
    std::lock_guard lock(mu_);
    auto it = shares_.find(field);
    if (it != shares_.end()) return std::optional<SegmentFieldStat>(it->second);
  }
  // The first entry of a name counts.
  const segment::FieldMeta* meta = reader.find_field(field);
  if (meta == nullptr) return std::optional<SegmentFieldStat>();
  // Computed without the lock: a search asking for another field does not
  // wait for this walk. Two first askers compute the same share.
  KEST_ASSIGN_OR_RETURN(SegmentFieldStat stat,
                        segment_field_stat(reader, *meta, presence_source(mapping, field)));
  std::lock_guard lock(mu_);
  const auto [it, made] = shares_.try_emplace(std::string(field), stat);
  return std::optional<SegmentFieldStat>(it->second);
}

SegmentFieldStats SegmentShares::computed() const {
  std::lock_guard lock(mu_);
  return shares_;
}

void FieldStatsSum::add(const SegmentFieldStat& stat) {
  const uint32_t room = std::numeric_limits<uint32_t>::max() - count_;
  count_ += std::min(room, stat.doc_count);
  if (stat.has_norms) {
    length_ += stat.length_sum;
    norms_ = true;
  }
}

FieldStats FieldStatsSum::result() const {
  const float avg = norms_ && count_ != 0
                        ? static_cast<float>(length_ / static_cast<double>(count_))
                        : 1.0f;
  return FieldStats{count_, avg};
}

std::map<std::string, FieldStats, std::less<>> sum_field_stats(
    std::span<const SegmentFieldStats* const> segments) {
  std::map<std::string, FieldStatsSum, std::less<>> sums;
  for (const SegmentFieldStats* stats : segments) {
    for (const auto& [name, stat] : *stats) sums[name].add(stat);
  }
  std::map<std::string, FieldStats, std::less<>> out;
  for (const auto& [name, sum] : sums) out.emplace(name, sum.result());
  return out;
}

}  // namespace kest::search
