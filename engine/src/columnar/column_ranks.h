#pragma once

// Per-run summaries of a single-valued column's values, for scans that stop
// reading values once few can still matter: a sorted search whose worst kept
// value is already small skips every run of 64 documents whose smallest
// value lies above it, without reading those documents' values.
//
// Values are summarised through an order-preserving unsigned image (the
// rank): integers with the sign bit flipped, floats by their IEEE bits
// mapped so that unsigned order is numeric order (-0.0 and 0.0 alike),
// keyword ordinals as they are (dictionaries keep terms in byte order).
// A run is "irregular" when some document in it has no such rank (no value,
// NaN, an ordinal outside the dictionary, beyond the column): a scan must
// read those runs document by document.
//
// Summaries are derived data, made once per segment and field and kept by
// the segment reader; the column was checked when it was opened, so making
// one cannot fail.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "columnar/column_reader.h"

namespace kest::columnar {

// Documents per summarised run: one 64-bit word of a document window.
inline constexpr uint32_t kRankRun = 64;

// The rank of an integer.
inline uint64_t rank_of_i64(int64_t v) noexcept {
  return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}
// The rank of a float. REQUIRES: v is not NaN.
inline uint64_t rank_of_f64(double v) noexcept {
  if (v == 0.0) v = 0.0;  // -0.0 ranks as 0.0
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// See ColumnRanks::by_value.
inline constexpr uint32_t kOrderedUnrankedShare = 16;

// What a summary's ranks are images of.
enum class RankKind : uint8_t { Integer, Float, Ordinal };

// Run bounds are kept in 32 bits: a rank r is stored as quantize(r), its
// offset from the smallest rank shifted right until the largest fits. The
// mapping keeps order (never reverses it), so a run whose quantized largest
// rank lies below quantize(x) holds only ranks below x, and likewise above.
struct ColumnRanks {
  RankKind kind = RankKind::Integer;
  uint64_t base = 0;  // the smallest rank of a regular document
  uint8_t shift = 0;
  // Per run r (documents 64r to 64r + 63): the quantized smallest and
  // largest rank of its documents. Meaningful only for regular runs.
  std::vector<uint32_t> lo;
  std::vector<uint32_t> hi;
  // Bit r % 64 of word r / 64: run r is irregular.
  std::vector<uint64_t> irregular;
  // The regular runs by ascending lo, and by descending hi (ties by run):
  // a scan over every document reads the runs that can hold the smallest
  // (largest) values first and stops at the first run that cannot.
  std::vector<uint32_t> by_lo;
  std::vector<uint32_t> by_hi;
  // Every document holding a rank, by ascending rank, ties by document: a
  // scan over every document (or every one after a cursor) reads its
  // entries from the cursor's rank on and stops after k, without touching
  // the rest of the column. With the documents holding none (no value,
  // NaN, an ordinal outside the dictionary), ascending, which such a scan
  // reads on their own. Both empty when more than one document in
  // kOrderedUnrankedShare holds no rank: the order then leaves too much to
  // the slow road to be worth its four bytes per document.
  std::vector<uint32_t> by_value;
  std::vector<uint32_t> unranked;
  // The rank of each by_value entry, as its offset from `smallest`, when
  // every offset fits in 32 bits (else empty): a walk of the order reads
  // its entries' values here, one after another, rather than one scattered
  // column read each (two for a bitpacked column), and a cursor's binary
  // search pays one read per step rather than two dependent ones.
  uint64_t smallest = 0;
  std::vector<uint32_t> by_value_offsets;
  // The type of the summarised column, so that a walk of the order alone
  // can tell which columns it answers for without opening the column.
  ColumnType column_type = ColumnType::Empty;

  size_t runs() const noexcept { return lo.size(); }
  // Whether the value order was made.
  bool ordered() const noexcept { return !by_value.empty(); }
  // The rank of by_value[i]. REQUIRES: by_value_offsets is not empty,
  // i < by_value.size().
  uint64_t rank_at(size_t i) const noexcept { return smallest + by_value_offsets[i]; }
  // Whether run r is summarised and every document of it has a rank.
  bool regular(size_t r) const noexcept {
    return r < lo.size() && ((irregular[r / 64] >> (r % 64)) & 1u) == 0;
  }
  // The quantized image of any rank (below base: 0; beyond the 32 bits:
  // their largest value).
  uint32_t quantize(uint64_t rank) const noexcept {
    if (rank <= base) return 0;
    const uint64_t q = (rank - base) >> shift;
    return q > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(q);
  }
};

// The summary of a single-valued integer (not boolean), float or keyword
// column; none for other columns (multi-valued, boolean, empty).
std::optional<ColumnRanks> summarize_ranks(const ColumnReader& column);

}  // namespace kest::columnar
