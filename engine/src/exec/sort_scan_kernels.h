#pragma once

// The ways a rank scan reads the first key's ranks, one per column layout,
// handed to the scan as one kernel type so that every read inlines: no
// virtual or indirect call per document.
//
// A kernel k answers, for a run of 64 documents from `start`,
//   k.sure(start): the documents whose rank k.rank_at(d) reads without a
//                  check (bit i for document start + i);
//   k.read(d, r): for the others, whether d holds a plain value, and its
//                  rank in r;
//   k.prefetch(d): asks for the cache line of d's value ahead of its read.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "columnar/column_reader.h"
#include "core/bytes.h"
#include "core/prefetch.h"
#include "exec/sort_scan_state.h"

namespace kest::exec {

template <typename Sure, typename RankAt, typename Read, typename Prefetch>
struct ScanKernel {
  Sure sure;
  RankAt rank_at;
  Read read;
  Prefetch prefetch;
};
template <typename Sure, typename RankAt, typename Read, typename Prefetch>
ScanKernel(Sure, RankAt, Read, Prefetch) -> ScanKernel<Sure, RankAt, Read, Prefetch>;

// The rank of d, which holds a plain value.
template <typename Kernel>
uint64_t plain_rank(const Kernel& k, DocId d) {
  if (((k.sure(d - d % 64) >> (d % 64)) & 1u) != 0) return k.rank_at(d);
  uint64_t r = 0;
  k.read(d, r);
  return r;
}

// Calls scan(kernel) with the kernel of s's first key column.
template <typename Scan>
void with_scan_kernel(SortScanState& s, Scan&& scan) {
  const columnar::ColumnReader& c = *s.column.reader();
  const std::span<const uint8_t> absent = c.absent_bitmap();
  const uint32_t docs = c.num_docs();
  // Dense columns: the documents below the column's end whose absent bit is
  // clear.
  const auto dense_sure = [&](DocId start) -> uint64_t {
    if (start >= docs) return 0;
    uint64_t in_range = docs - start >= 64 ? ~uint64_t{0} : (uint64_t{1} << (docs - start)) - 1;
    if (absent.empty()) return in_range;
    const size_t byte = start / 8;
    uint64_t absent_bits = 0;
    if (byte + 8 <= absent.size()) {
      absent_bits = load_le64(absent.data() + byte);
    } else {
      for (size_t b = 0; byte + b < absent.size(); ++b) {
        absent_bits |= uint64_t{absent[byte + b]} << (8 * b);
      }
    }
    return in_range & ~absent_bits;
  };
  const auto none_sure = [](DocId) { return uint64_t{0}; };
  const auto no_rank = [](DocId) { return uint64_t{0}; };
  const auto no_prefetch = [](DocId) {};
  const NumberRank& rank = s.rank;
  const KeywordRank& words_rank = s.words_rank;
  if (c.kind() == columnar::ColumnType::BitpackedI64) {
    const columnar::BitpackedHeader h = c.bitpacked_header();
    const std::span<const uint8_t> bits = c.packed_bits();
    // Documents below fast_end read their value with one 8-byte load and no
    // check, so a full word's 64 reads run as one vector loop; the last few
    // (whose load would pass the column's end) take the checked read.
    const uint64_t fast_end = h.width > columnar::kMaxSingleLoadWidth || bits.size() < 8
                                  ? 0
                                  : std::min<uint64_t>(docs, (bits.size() - 8) * 8 / h.width + 1);
    const uint8_t* packed = bits.data();
    const auto prefetch = [packed, width = h.width](DocId d) {
      core::prefetch(packed + uint64_t{d} * width / 8);
    };
    const uint64_t mask = (uint64_t{1} << h.width) - 1;
    const uint8_t width = h.width;
    const uint64_t base = h.base;
    const auto fast_sure = [&](DocId start) -> uint64_t {
      if (start >= fast_end) return 0;
      const uint64_t below =
          fast_end - start >= 64 ? ~uint64_t{0} : (uint64_t{1} << (fast_end - start)) - 1;
      return dense_sure(start) & below;
    };
    scan(ScanKernel{fast_sure,
                    [&, packed, mask, width, base](DocId d) {
                      const uint64_t bit = uint64_t{d} * width;
                      return rank.of_i64(static_cast<int64_t>(
                          base + ((load_le64(packed + bit / 8) >> (bit % 8)) & mask)));
                    },
                    [&](DocId d, uint64_t& r) {
                      if (((dense_sure(d - d % 64) >> (d % 64)) & 1u) == 0) return false;
                      r = rank.of_i64(columnar::read_packed(packed, bits.size(), d,
                                                            static_cast<int64_t>(base), width));
                      return true;
                    },
                    prefetch});
  } else if (c.kind() == columnar::ColumnType::I64) {
    const columnar::U64Array words = c.fixed_values();
    const auto rank_at = [&](DocId d) { return rank.of_i64(static_cast<int64_t>(words[d])); };
    const uint8_t* raw = words.bytes().data();
    scan(ScanKernel{dense_sure, rank_at, [](DocId, uint64_t&) { return false; },
                    [raw](DocId d) { core::prefetch(raw + uint64_t{d} * 8); }});
  } else if (s.keyword && !columnar::has_presence_set(c.kind())) {
    // Dense keyword columns: a document without a keyword (or with a damaged
    // ordinal) takes the general road, through a rank that no bound rejects.
    const columnar::U32Array ordinals = c.ordinals();
    const uint32_t terms = c.dict().term_count();
    const auto rank_at = [&](DocId d) {
      const uint32_t o = ordinals[d];
      return o < terms ? words_rank.of(o) : s.lower;
    };
    const uint8_t* raw = ordinals.bytes().data();
    scan(ScanKernel{dense_sure, rank_at, [](DocId, uint64_t&) { return false; },
                    [raw](DocId d) { core::prefetch(raw + uint64_t{d} * 4); }});
  } else if (s.keyword) {
    scan(ScanKernel{none_sure, no_rank,
                    [&](DocId d, uint64_t& r) {
                      const std::optional<uint32_t> o = c.keyword_ordinal(d);
                      if (!o) return false;
                      r = words_rank.of(*o);
                      return true;
                    },
                    no_prefetch});
  } else if (s.column.kind() == KeyKind::Float) {
    scan(ScanKernel{none_sure, no_rank,
                    [&](DocId d, uint64_t& r) {
                      const std::optional<double> v = s.column.single_f64(d);
                      if (!v || std::isnan(*v)) return false;
                      r = rank.of_f64(*v);
                      return true;
                    },
                    no_prefetch});
  } else {
    scan(ScanKernel{none_sure, no_rank,
                    [&](DocId d, uint64_t& r) {
                      const std::optional<int64_t> v = s.column.single_i64(d);
                      if (!v) return false;
                      r = rank.of_i64(*v);
                      return true;
                    },
                    no_prefetch});
  }
}

}  // namespace kest::exec
