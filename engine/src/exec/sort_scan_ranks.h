#pragma once

// The order-preserving ranks the sort scans compare instead of sort values,
// and the window and run helpers every scan shares.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "columnar/column_ranks.h"
#include "columnar/column_reader.h"
#include "core/ids.h"
#include "exec/column_keys.h"
#include "exec/sort_value.h"
#include "scoring/scorer.h"

namespace kest::exec {

// An order-preserving unsigned image of a first key held as a plain number
// of a single-valued column: a smaller rank sorts first under the key's
// direction. It lets the scan reject the documents that cannot enter without
// building their SortValue; NaN and documents without a value take the
// general road.
class NumberRank {
 public:
  NumberRank(KeyKind kind, bool descending) : float_(kind == KeyKind::Float), desc_(descending) {}

  uint64_t of_i64(int64_t v) const { return oriented(columnar::rank_of_i64(v)); }
  // REQUIRES: v is not NaN.
  uint64_t of_f64(double v) const { return oriented(columnar::rank_of_f64(v)); }
  // The rank of a kept value of the column's own kind; none for any other.
  std::optional<uint64_t> of(const SortValue& v) const {
    if (!float_ && v.kind() == SortValue::Kind::I64) return of_i64(std::get<int64_t>(v.value));
    if (float_ && v.kind() == SortValue::Kind::F64 && !std::isnan(std::get<double>(v.value))) {
      return of_f64(std::get<double>(v.value));
    }
    return std::nullopt;
  }

 private:
  uint64_t oriented(uint64_t r) const { return desc_ ? ~r : r; }
  bool float_;
  bool desc_;
};

// The rank of a keyword first key: its ordinal, as dictionaries keep their
// terms in ascending byte order (reversed for a descending key). Bounds
// given as text are placed among the terms by binary search, which seeks
// in a blocked dictionary rather than decoding it: the dictionary of a key
// like _id is as large as the segment.
class KeywordRank {
 public:
  KeywordRank(const columnar::KeywordDict* dict, bool descending)
      : dict_(dict), terms_(dict ? dict->term_count() : 0), desc_(descending) {}

  uint64_t of(uint32_t ordinal) const { return desc_ ? terms_ - 1 - ordinal : ordinal; }
  // Whether v is the term of rank r.
  bool holds(const SortValue& v, uint64_t r) const {
    const std::string* t = std::get_if<std::string>(&v.value);
    if (t == nullptr || r >= terms_) return false;
    const std::optional<std::string_view> term =
        dict_->term(static_cast<uint32_t>(desc_ ? terms_ - 1 - r : r));
    return term && *term == *t;
  }
  // The smallest rank of a term that does not sort before v; none for a
  // value that is not text (or a damaged dictionary).
  std::optional<uint64_t> first_not_before(const SortValue& v) const {
    const std::string* t = std::get_if<std::string>(&v.value);
    if (t == nullptr) return std::nullopt;
    if (!desc_) return position(*t, false);
    // Descending: the terms above v come first.
    const std::optional<uint64_t> not_above = position(*t, true);
    if (!not_above) return std::nullopt;
    return terms_ - *not_above;
  }
  // The largest rank of a term that does not sort after v; none for a value
  // that is not text, when every term sorts after it, or for damage.
  std::optional<uint64_t> last_not_after(const SortValue& v) const {
    const std::string* t = std::get_if<std::string>(&v.value);
    if (t == nullptr) return std::nullopt;
    if (!desc_) {
      const std::optional<uint64_t> not_above = position(*t, true);
      if (!not_above || *not_above == 0) return std::nullopt;
      return *not_above - 1;
    }
    const std::optional<uint64_t> below = position(*t, false);
    if (!below || *below == terms_) return std::nullopt;
    return terms_ - 1 - *below;
  }

 private:
  // The number of terms below t (or not above t, when inclusive); none when
  // a term on the way cannot be read.
  std::optional<uint64_t> position(std::string_view t, bool inclusive) const {
    uint64_t lo = 0;
    uint64_t hi = terms_;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const std::optional<std::string_view> term = dict_->term(static_cast<uint32_t>(mid));
      if (!term) return std::nullopt;
      if (inclusive ? *term <= t : *term < t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  const columnar::KeywordDict* dict_;
  uint64_t terms_;
  bool desc_;
};

// Bit w: run w of the 32 from lo and hi lies wholly outside [from, to],
// that is hi[w] < from or lo[w] > to.
inline uint32_t runs_outside(const uint32_t* lo, const uint32_t* hi, uint32_t from, uint32_t to) {
#if defined(__SSE2__)
  // Unsigned order as signed order of the values with their top bit flipped.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i f = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(from)), flip);
  const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(to)), flip);
  uint32_t out = 0;
  for (size_t w = 0; w < scoring::kWindowWords; w += 4) {
    const __m128i l =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + w)), flip);
    const __m128i h =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + w)), flip);
    const __m128i o = _mm_or_si128(_mm_cmpgt_epi32(f, h), _mm_cmpgt_epi32(l, t));
    out |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(o))) << w;
  }
  return out;
#else
  uint32_t out = 0;
  for (size_t w = 0; w < scoring::kWindowWords; ++w) {
    out |= uint32_t{(hi[w] < from) | (lo[w] > to)} << w;
  }
  return out;
#endif
}

// The scorer's documents by 2048-document windows, body(base, words, note)
// for each: no virtual call per document when scores are not needed. Each
// window is handed to ahead(base, words) one window before body sees it, so
// that what body will read can be fetched meanwhile; what ahead answers
// comes to body as its note. body may change the words (they are its own).
template <typename Ahead, typename Body>
void for_each_window(scoring::Scorer& scorer, Ahead&& ahead, Body&& body) {
  using Note = decltype(ahead(DocId{0}, std::declval<const scoring::WindowWords&>()));
  scoring::WindowWords current;
  scoring::WindowWords next;
  DocId current_base = 0;
  Note current_note{};
  bool have = false;
  while (scorer.doc_id() != kNoMoreDocs) {
    const DocId base = scorer.doc_id() - scorer.doc_id() % scoring::kWindowSize;
    next.fill(0);
    scorer.fill_window(base, next);
    Note note = ahead(base, next);
    if (have) body(current_base, current, current_note);
    std::swap(current, next);
    current_base = base;
    current_note = note;
    have = true;
  }
  if (have) body(current_base, current, current_note);
}

// Bit w: word w is not 0.
inline uint32_t nonzero_words(const scoring::WindowWords& words) {
  uint32_t mask = 0;
#pragma GCC unroll 32
  for (size_t w = 0; w < scoring::kWindowWords; ++w) mask |= uint32_t{words[w] != 0} << w;
  return mask;
}

// The first of n entries whose rank is not below lower, the ranks rising
// along the entries.
template <typename RankOf>
size_t first_ranked_from(size_t n, uint64_t lower, const RankOf& rank_of) {
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (rank_of(mid) < lower) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace kest::exec
