#include "columnar/column_ranks.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "columnar/column_walk.h"

namespace kest::columnar {
namespace {

// Bits of rank sorted per pass of the radix sorts below.
constexpr unsigned kRadixBits = 11;

struct Ranked {
  uint64_t rank;  // offset from the smallest rank
  uint32_t doc;
};

// One stable counting pass of keys by their bits [shift, shift + kRadixBits)
// (of key(e)), from `from` into `to`.
template <typename T, typename Key>
void radix_pass(const std::vector<T>& from, std::vector<T>& to, std::vector<uint32_t>& counts,
                unsigned shift, const Key& key) {
  const uint64_t mask = (uint64_t{1} << kRadixBits) - 1;
  std::fill(counts.begin(), counts.end(), 0);
  for (const T& e : from) ++counts[(key(e) >> shift) & mask];
  uint32_t at = 0;
  for (uint32_t& c : counts) {
    const uint32_t n = c;
    c = at;
    at += n;
  }
  for (const T& e : from) to[counts[(key(e) >> shift) & mask]++] = e;
}

// The documents of `ranked` (in ascending document order) by ascending
// rank, ties by document: a stable radix sort over the bits the offsets
// use, so that a column of small integers takes two passes. Offsets that
// fit in 32 bits travel with their document in one word, and are kept in
// that order in *offsets (left empty otherwise).
std::vector<uint32_t> order_by_rank(std::vector<Ranked>& ranked, uint64_t largest_offset,
                                    std::vector<uint32_t>* offsets) {
  const auto bits = static_cast<unsigned>(std::bit_width(largest_offset));
  std::vector<uint32_t> counts(size_t{1} << kRadixBits);
  std::vector<uint32_t> out(ranked.size());
  offsets->clear();
  if (bits <= 32) {
    std::vector<uint64_t> keys;
    keys.reserve(ranked.size());
    for (const Ranked& e : ranked) keys.push_back(e.rank << 32 | e.doc);
    ranked.clear();
    ranked.shrink_to_fit();
    std::vector<uint64_t> spare(keys.size());
    for (unsigned shift = 32; shift < 32 + bits; shift += kRadixBits) {
      radix_pass(keys, spare, counts, shift, [](uint64_t k) { return k; });
      keys.swap(spare);
    }
    offsets->resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      out[i] = static_cast<uint32_t>(keys[i]);
      (*offsets)[i] = static_cast<uint32_t>(keys[i] >> 32);
    }
    return out;
  }
  std::vector<Ranked> spare(ranked.size());
  for (unsigned shift = 0; shift < bits; shift += kRadixBits) {
    radix_pass(ranked, spare, counts, shift, [](const Ranked& e) { return e.rank; });
    ranked.swap(spare);
  }
  for (size_t i = 0; i < ranked.size(); ++i) out[i] = ranked[i].doc;
  return out;
}

// Folds every document holding a value into its run; a run ends up regular
// when all its 64 documents gave a rank.
template <typename T, typename Rank>
ColumnRanks summarize(const ColumnReader& column, RankKind kind, const Rank& rank) {
  const uint32_t docs = column.num_docs();
  const size_t runs = (size_t{docs} + kRankRun - 1) / kRankRun;
  std::vector<uint64_t> lo(runs, std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> hi(runs, 0);
  std::vector<uint8_t> counts(runs, 0);
  std::vector<Ranked> ranked;
  ranked.reserve(docs);
  uint64_t smallest_ranked = std::numeric_limits<uint64_t>::max();
  uint64_t largest_ranked = 0;
  const uint32_t terms = kind == RankKind::Ordinal ? column.dict().term_count() : 0;
  ColumnWalker<T> walker(column);
  walker.walk(0, docs, [&](const ValueBatch<T>& b) {
    for (uint32_t i = 0; i < b.size; ++i) {
      const T v = b.values[i];
      if constexpr (std::is_same_v<T, double>) {
        if (std::isnan(v)) continue;
      }
      if constexpr (std::is_same_v<T, uint32_t>) {
        if (v >= terms) continue;
      }
      const uint64_t r = rank(v);
      const size_t run = b.doc(i) / kRankRun;
      lo[run] = std::min(lo[run], r);
      hi[run] = std::max(hi[run], r);
      ++counts[run];
      ranked.push_back({r, b.doc(i)});
      smallest_ranked = std::min(smallest_ranked, r);
      largest_ranked = std::max(largest_ranked, r);
    }
  });
  ColumnRanks out;
  out.kind = kind;
  out.column_type = column.kind();
  out.irregular.assign((runs + 63) / 64, 0);
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  uint64_t largest = 0;
  for (size_t r = 0; r < runs; ++r) {
    if (counts[r] != kRankRun) {
      out.irregular[r / 64] |= uint64_t{1} << (r % 64);
      continue;
    }
    smallest = std::min(smallest, lo[r]);
    largest = std::max(largest, hi[r]);
  }
  if (smallest <= largest) {
    out.base = smallest;
    const auto width = static_cast<int>(std::bit_width(largest - smallest));
    out.shift = static_cast<uint8_t>(width > 32 ? width - 32 : 0);
  }
  out.lo.resize(runs);
  out.hi.resize(runs);
  for (size_t r = 0; r < runs; ++r) {
    out.lo[r] = out.quantize(lo[r]);
    out.hi[r] = out.quantize(hi[r]);
  }
  // (key << 32 | run) sorts by key, then run.
  std::vector<uint64_t> keyed;
  keyed.reserve(runs);
  const auto order = [&](auto key, std::vector<uint32_t>& into) {
    keyed.clear();
    for (size_t r = 0; r < runs; ++r) {
      if (out.regular(r)) keyed.push_back(uint64_t{key(r)} << 32 | r);
    }
    std::sort(keyed.begin(), keyed.end());
    into.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) into[i] = static_cast<uint32_t>(keyed[i]);
  };
  order([&](size_t r) { return out.lo[r]; }, out.by_lo);
  order([&](size_t r) { return ~out.hi[r]; }, out.by_hi);
  const size_t unranked = docs - ranked.size();
  if (!ranked.empty() && unranked <= docs / kOrderedUnrankedShare) {
    // The walk met the documents in ascending order, so those without a
    // rank are the gaps between the ranked ones.
    out.unranked.reserve(unranked);
    uint32_t next = 0;
    for (Ranked& e : ranked) {
      for (; next < e.doc; ++next) out.unranked.push_back(next);
      next = e.doc + 1;
      e.rank -= smallest_ranked;
    }
    for (; next < docs; ++next) out.unranked.push_back(next);
    out.smallest = smallest_ranked;
    out.by_value =
        order_by_rank(ranked, largest_ranked - smallest_ranked, &out.by_value_offsets);
  }
  return out;
}

}  // namespace

std::optional<ColumnRanks> summarize_ranks(const ColumnReader& column) {
  const ColumnType type = column.kind();
  if (is_multi_valued(type) || column.num_docs() == 0) return std::nullopt;
  const std::optional<ValueKind> kind = value_kind_of(type);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case ValueKind::I64:
      return summarize<int64_t>(column, RankKind::Integer, rank_of_i64);
    case ValueKind::F64:
      return summarize<double>(column, RankKind::Float, rank_of_f64);
    case ValueKind::Keyword:
      return summarize<uint32_t>(column, RankKind::Ordinal, [](uint32_t o) { return uint64_t{o}; });
    case ValueKind::Bool: break;
  }
  return std::nullopt;
}

}  // namespace kest::columnar
