#include "query/phrase/positional_postings.h"

#include <algorithm>
#include <bit>

#include "inverted/block_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kest::query::positional {

using inverted::postings::block_simd;
using inverted::postings::BlockTable;
using inverted::postings::kBlockSize;
using inverted::postings::ListHeader;
using inverted::postings::PositionReader;
using inverted::postings::PostingCursor;
using inverted::postings::PostingsFormat;

namespace {
// meet() merges blocks when neither walk holds more than this many times as
// many documents as the other. On the benchmark corpus, merging beat
// advancing at 11 times as many documents ("from" against "cache": 0.28
// against 0.33 ms) and lost at 60 times ("the" against "cache").
constexpr uint64_t kMergeRatio = 16;
// meet() looks each document of the sparser walk up in the denser one's
// block once the other holds this many tenths as many, else merges the two.
// With SSE2 alone, on the benchmark corpus: "from the cache" ("from" against
// "cache", 11 times) took 0.19 ms hot instead of 0.24 with the merge, "user
// provided" (2.6 times) 0.88 of the time; at 2.2 times ("module" against
// "kernel") the merge stayed 3% faster.
constexpr uint64_t kRankedTenths = 25;
// With AVX-512 a look-up takes about half the instructions, and beats the
// merge at every ratio: "of the" and "the command line" (1.6 times) took
// 0.82 of the time, "replace all calls" (1.2 times) 0.92, "user provided"
// (2.6 times) 0.88.
constexpr uint64_t kRankedTenthsAvx512 = 10;
}  // namespace

std::optional<PositionalPostings> PositionalPostings::open(
    std::optional<std::span<const uint8_t>> list) {
  PositionalPostings p;
  if (!p.open_here(list)) return std::nullopt;
  return p;
}

bool PositionalPostings::open_back(std::vector<PositionalPostings>& walks,
                                   std::optional<std::span<const uint8_t>> list) {
  walks.emplace_back();
  if (walks.back().open_here(list)) return true;
  walks.pop_back();
  return false;
}

bool PositionalPostings::open_here(std::optional<std::span<const uint8_t>> list) {
  if (!list) return false;
  const Result<ListHeader> header = inverted::postings::parse_list_header(*list);
  if (!header || !inverted::postings::carries_positions(header->format) ||
      header->data_start > list->size()) {
    return false;
  }
  doc_freq_ = header->doc_freq;
  if (header->format == PostingsFormat::SplitPositions) {
    return open_blocks(*list, *header);
  }
  if (header->has_table()) {
    Result<std::optional<BlockTable>> table = BlockTable::parse(*list);
    if (!table || !*table) return false;
    const Result<std::span<const uint64_t>> starts = (*table)->data_offsets();
    if (!starts) return false;
    const uint32_t blocks = (*table)->block_count();
    block_last_.reserve(blocks);
    for (uint32_t k = 0; k < blocks; ++k) {
      const DocId last = (*table)->last_doc(k);
      // Skipping trusts the last documents to rise; a table where they do not
      // is read linearly instead.
      if (k > 0 && last <= block_last_.back()) {
        block_last_.clear();
        break;
      }
      block_last_.push_back(last);
    }
    if (!block_last_.empty()) block_start_.assign(starts->begin(), starts->end());
  }
  cursor_ = PostingCursor::open(*list);
  next();
  return true;
}

bool PositionalPostings::open_blocks(std::span<const uint8_t> list, const ListHeader& header) {
  blocked_ = true;
  sparse_below_ = static_cast<uint32_t>(
      uint64_t{doc_freq_} * 10 / (block_simd().avx512 ? kRankedTenthsAvx512 : kRankedTenths));
  block_.open(list, header);
  enter_block(0, 0);
  return true;
}

void PositionalPostings::exhaust() noexcept {
  doc_ = kNoMoreDocs;
  tf_ = 0;
  if (blocked_) {
    // Nothing more is read: the walk stands past its last block.
    block_.finish();
    at_ = 0;
    return;
  }
  // An exhausted walk stays exhausted even if entries were left unread.
  cursor_.reposition(SIZE_MAX, 0, 0);
}

DocId PositionalPostings::enter_block(uint32_t k, DocId target) noexcept {
  // A damaged table may send the walk to a block that ends below target.
  if (!block_.decode(k, doc_) || block_.last() < target) {
    exhaust();
    return doc_;
  }
  stand(block_.find(target));
  return doc_;
}

DocId PositionalPostings::next_block() noexcept {
  if (doc_ == kNoMoreDocs) return doc_;
  return enter_block(block_.block() + 1, 0);
}

DocId PositionalPostings::advance_beyond(DocId target) noexcept {
  if (!blocked_) return advance_entries(target);
  if (doc_ == kNoMoreDocs) return doc_;
  // Gallop, then bisect: the target is usually a few blocks ahead. Only
  // blocks past the current one can hold it.
  const uint32_t blocks = block_.block_count();
  uint32_t lo = block_.block() + 1;
  uint32_t hi = lo;
  uint32_t step = 1;
  while (hi < blocks && block_.table_last(hi) < target) {
    lo = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, blocks);
  // The first block in [lo, hi] whose last document reaches target (hi
  // when none before it does).
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (block_.table_last(mid) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return enter_block(lo, target);
}

namespace {

#if defined(__SSE2__)
// A decoded block's groups of 16 documents, told apart by their last ones
// (compared unsigned, through flipped signs); the entries past a short
// block's end read as past every document.
struct Sse2Groups {
  struct Lasts {
    __m128i low;
    __m128i high;
  };

  static KEST_ALWAYS_INLINE void lasts(const DocId* docs, Lasts& out) noexcept {
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    out.low = _mm_xor_si128(_mm_setr_epi32(static_cast<int>(docs[15]), static_cast<int>(docs[31]),
                                           static_cast<int>(docs[47]), static_cast<int>(docs[63])),
                            flip);
    out.high =
        _mm_xor_si128(_mm_setr_epi32(static_cast<int>(docs[79]), static_cast<int>(docs[95]),
                                     static_cast<int>(docs[111]), static_cast<int>(docs[127])),
                      flip);
  }

  // The entry of the block that holds x when any does: the group of 16 that
  // may hold it, told by the groups whose last document is below x
  // (counted), then its documents compared with x at once. hit is 0 when
  // none holds x (the entry answered is then past the group). REQUIRES: x
  // at most the block's last document.
  static KEST_ALWAYS_INLINE uint32_t find(const DocId* docs, const Lasts& lasts, DocId x,
                                          unsigned& hit) noexcept {
    const __m128i v = _mm_set1_epi32(static_cast<int>(x));
    const __m128i vf = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
    const auto below = static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(vf, lasts.low))) |
        (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(vf, lasts.high))) << 4));
    const uint32_t group = 16 * static_cast<uint32_t>(std::countr_one(below));
    const auto* g = reinterpret_cast<const __m128i*>(docs + group);
    const __m128i same = _mm_packs_epi16(
        _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(g), v),
                        _mm_cmpeq_epi32(_mm_loadu_si128(g + 1), v)),
        _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(g + 2), v),
                        _mm_cmpeq_epi32(_mm_loadu_si128(g + 3), v)));
    hit = static_cast<unsigned>(_mm_movemask_epi8(same));
    return group + static_cast<uint32_t>(std::countr_zero(hit | 0x10000u));
  }
};
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KEST_GROUPS_TARGET __attribute__((target("avx512f,avx512vl")))
// As Sse2Groups, with sixteen groups of 8 told apart by one compare. Not
// forced inline: the loops that call these are compiled once for every
// form, and only their AVX-512 entry points may inline them.
struct Avx512Groups {
  struct Lasts {
    __m512i v;
  };

  KEST_GROUPS_TARGET static inline void lasts(const DocId* docs, Lasts& out) noexcept {
    const auto at = [docs](int k) { return static_cast<int>(docs[8 * k + 7]); };
    out.v = _mm512_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8),
                              at(9), at(10), at(11), at(12), at(13), at(14), at(15));
  }

  KEST_GROUPS_TARGET static inline uint32_t find(const DocId* docs, const Lasts& lasts, DocId x,
                                                 unsigned& hit) noexcept {
    const __m512i v = _mm512_set1_epi32(static_cast<int>(x));
    const auto below = static_cast<unsigned>(_mm512_cmplt_epu32_mask(lasts.v, v));
    const uint32_t group = 8 * static_cast<uint32_t>(std::countr_one(below));
    hit = static_cast<unsigned>(_mm256_cmpeq_epi32_mask(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(docs + group)),
        _mm512_castsi512_si256(v)));
    return group + static_cast<uint32_t>(std::countr_zero(hit | 0x100u));
  }
};
#undef KEST_GROUPS_TARGET
#pragma GCC diagnostic pop
#endif

}  // namespace

template <class Groups>
KEST_ALWAYS_INLINE DocId PositionalPostings::meet_ranked(PositionalPostings& sparse,
                                                         PositionalPostings& dense,
                                                         DocId target) noexcept {
  DocId d = sparse.advance(std::max(target, dense.doc_));
  while (d != kNoMoreDocs) {
    // Sparse stands on d, at or past dense.
    if (!dense.blocked_ || !sparse.blocked_ || d > dense.block_.last()) {
      const DocId e = dense.advance(d);
      if (e == d) return d;
      if (e == kNoMoreDocs) return e;
      d = sparse.advance(e);
      continue;
    }
    // Both stand in decoded blocks, d in dense's. Each of sparse's
    // documents up to dense's last is looked for in dense's block on its own,
    // so no comparison waits for the one before: the last documents of
    // dense's groups tell the group (those below it are counted), and the
    // group's documents are compared with it.
    const DocId* docs = dense.block_.docs();
    const DocId last = dense.block_.last();
    typename Groups::Lasts lasts;
    Groups::lasts(docs, lasts);
    const DocId* mine = sparse.block_.docs();
    uint32_t i = sparse.at_;
    const uint32_t n = sparse.block_.count();
    for (; i < n; ++i) {
      const DocId x = mine[i];
      if (x > last) break;
      unsigned hit = 0;
      const uint32_t entry = Groups::find(docs, lasts, x, hit);
      if (hit != 0) {
        sparse.stand(i);
        dense.stand(entry);
        return x;
      }
    }
    if (i < n) {
      // Past dense's block: the loop's top moves dense on.
      sparse.stand(i);
      d = sparse.doc_;
      continue;
    }
    // Past sparse's block.
    sparse.stand(n - 1);
    d = sparse.next();
  }
  return d;
}

template <class Groups>
KEST_ALWAYS_INLINE uint32_t PositionalPostings::common_ranked(const PositionalPostings& sparse,
                                                              const PositionalPostings& dense,
                                                              Common* out,
                                                              DocId& resume) noexcept {
  // As meet_ranked(), every document found written and counted without a
  // branch on it: the entry past the last found is overwritten until the
  // next is.
  const DocId* docs = dense.block_.docs();
  const DocId last = dense.block_.last();
  typename Groups::Lasts lasts;
  Groups::lasts(docs, lasts);
  const DocId* mine = sparse.block_.docs();
  uint32_t k = 0;
  uint32_t i = sparse.at_;
  const uint32_t n = sparse.block_.count();
  for (; i < n; ++i) {
    const DocId x = mine[i];
    if (x > last) break;
    unsigned hit = 0;
    out[k] = {x, i, Groups::find(docs, lasts, x, hit)};
    k += static_cast<uint32_t>(hit != 0);
  }
  // Every document of sparse's below i was looked up; the one at i lies
  // past dense's block, which holds no document of sparse's beyond.
  resume = i < n ? mine[i] : mine[n - 1] + 1;
  return k;
}

#if defined(__SSE2__)
DocId PositionalPostings::meet_ranked_baseline(PositionalPostings& sparse,
                                               PositionalPostings& dense, DocId target) noexcept {
  return meet_ranked<Sse2Groups>(sparse, dense, target);
}

uint32_t PositionalPostings::common_ranked_baseline(const PositionalPostings& sparse,
                                                    const PositionalPostings& dense, Common* out,
                                                    DocId& resume) noexcept {
  return common_ranked<Sse2Groups>(sparse, dense, out, resume);
}
#else
uint32_t PositionalPostings::common_ranked_baseline(const PositionalPostings& sparse,
                                                    const PositionalPostings& dense, Common* out,
                                                    DocId& resume) noexcept {
  // Without SSE2 the two blocks are merged, each document written and
  // counted without a branch on it.
  const DocId* mine = sparse.block_.docs();
  const DocId* docs = dense.block_.docs();
  uint32_t k = 0;
  uint32_t i = sparse.at_;
  const uint32_t n = sparse.block_.count();
  uint32_t j = dense.at_;
  const uint32_t m = dense.block_.count();
  while (i < n && j < m) {
    const DocId x = mine[i];
    const DocId y = docs[j];
    out[k] = {x, i, j};
    k += static_cast<uint32_t>(x == y);
    i += static_cast<uint32_t>(x <= y);
    j += static_cast<uint32_t>(y <= x);
  }
  // Past either block's last document looked at.
  resume = i < n ? mine[i] : mine[n - 1] + 1;
  if (j == m) resume = std::max(resume, docs[m - 1] + 1);
  return k;
}
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl"))) DocId PositionalPostings::meet_ranked_avx512(
    PositionalPostings& sparse, PositionalPostings& dense, DocId target) noexcept {
  return meet_ranked<Avx512Groups>(sparse, dense, target);
}

__attribute__((target("avx512f,avx512vl"))) uint32_t PositionalPostings::common_ranked_avx512(
    const PositionalPostings& sparse, const PositionalPostings& dense, Common* out,
    DocId& resume) noexcept {
  return common_ranked<Avx512Groups>(sparse, dense, out, resume);
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512vl,bmi"))) uint32_t PositionalPostings::common_merged_avx512(
    const PositionalPostings& a, const PositionalPostings& b, Common* out,
    DocId& resume) noexcept {
  // Eight documents of each compared at once, all 64 pairs: two of a's
  // against b's eight in each of four compares. Then the eight whose last
  // document is smaller move on (both when equal), as in meet()'s merge: no
  // shared document is passed over. The entries past a block's count read
  // as past every document, so eight can always be loaded; two of them
  // agree, but are no shared document.
  const __m512i pick01 = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m512i two = _mm512_set1_epi32(2);
  const __m512i pick23 = _mm512_add_epi32(pick01, two);
  const __m512i pick45 = _mm512_add_epi32(pick23, two);
  const __m512i pick67 = _mm512_add_epi32(pick45, two);
  const DocId* x = a.block_.docs();
  const DocId* y = b.block_.docs();
  const uint32_t n = a.block_.count();
  const uint32_t m = b.block_.count();
  uint32_t i = a.at_;
  uint32_t j = b.at_;
  uint32_t k = 0;
  while (i < n && j < m) {
    const __m512i xs =
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    const __m512i ys =
        _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j)));
    // Bit 8p + q: a's entry i + p against b's entry j + q.
    uint64_t same =
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick01, xs), ys)} |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick23, xs), ys)} << 16 |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick45, xs), ys)} << 32 |
        uint64_t{_mm512_cmpeq_epi32_mask(_mm512_permutexvar_epi32(pick67, xs), ys)} << 48;
    while (same != 0) [[unlikely]] {
      const auto bit = static_cast<uint32_t>(std::countr_zero(same));
      same &= same - 1;
      const uint32_t p = i + bit / 8;
      // Two entries past the counts (both past every document) agree too.
      if (x[p] != kNoMoreDocs) out[k++] = {x[p], p, j + bit % 8};
    }
    // Eight that reach past a block's end are its last: the other's
    // documents beyond were compared with entries past its count only.
    const DocId last_x = x[std::min(i + 7, n - 1)];
    const DocId last_y = y[std::min(j + 7, m - 1)];
    i += 8 * static_cast<uint32_t>(last_x <= last_y);
    j += 8 * static_cast<uint32_t>(last_y <= last_x);
  }
  // A block ran out: every shared document up to its last is listed.
  DocId end = kNoMoreDocs;
  if (i >= n) end = x[n - 1];
  if (j >= m) end = std::min(end, y[m - 1]);
  resume = end + 1;
  return k;
}
#pragma GCC diagnostic pop
#endif

uint32_t PositionalPostings::common_merged(const PositionalPostings& a,
                                           const PositionalPostings& b, Common* out,
                                           DocId& resume) noexcept {
#if defined(__x86_64__)
  if (block_simd().avx512) return common_merged_avx512(a, b, out, resume);
#endif
  return common_entries(a, b, out, resume);
}

uint32_t PositionalPostings::common_entries(const PositionalPostings& a,
                                            const PositionalPostings& b, Common* out,
                                            DocId& resume) noexcept {
  // The walk of fewer documents is looked up in the other's block.
  const bool a_sparse = a.doc_freq_ <= b.doc_freq_;
  const PositionalPostings& sparse = a_sparse ? a : b;
  const PositionalPostings& dense = a_sparse ? b : a;
#if defined(__x86_64__)
  const uint32_t k = block_simd().avx512 ? common_ranked_avx512(sparse, dense, out, resume)
                                         : common_ranked_baseline(sparse, dense, out, resume);
#else
  const uint32_t k = common_ranked_baseline(sparse, dense, out, resume);
#endif
  if (!a_sparse) {
    for (uint32_t i = 0; i < k; ++i) std::swap(out[i].a, out[i].b);
  }
  return k;
}

DocId PositionalPostings::meet(PositionalPostings& a, PositionalPostings& b,
                               DocId target) noexcept {
#if defined(__SSE2__)
  // Two compares and no arithmetic: a caller asking for every common
  // document of two frequent terms calls this once for each.
#if defined(__x86_64__)
  if (block_simd().avx512) {
    if (a.doc_freq_ <= b.sparse_below_) return meet_ranked_avx512(a, b, target);
    if (b.doc_freq_ <= a.sparse_below_) return meet_ranked_avx512(b, a, target);
  }
#endif
  if (a.doc_freq_ <= b.sparse_below_) return meet_ranked_baseline(a, b, target);
  if (b.doc_freq_ <= a.sparse_below_) return meet_ranked_baseline(b, a, target);
#endif
  DocId d = a.advance(target);
  while (true) {
    if (b.advance(d) == d) return d;
    d = a.advance(b.doc_);
    if (d == kNoMoreDocs) return d;
    if (!a.blocked_ || !b.blocked_) continue;
    // Stepping through blocks pays unless one walk holds far more
    // documents: that one is then cheaper to advance to each of the sparse
    // one's documents.
    if (uint64_t{a.doc_freq_} > kMergeRatio * b.doc_freq_ ||
        uint64_t{b.doc_freq_} > kMergeRatio * a.doc_freq_) {
      continue;
    }
    // Both stand in decoded blocks, b at or past a: merge the rest of the
    // two blocks up to the first common document, stepping whichever is
    // behind (or both when they agree).
    uint32_t i = a.at_;
    uint32_t j = b.at_;
    const uint32_t n = a.block_.count();
    const uint32_t m = b.block_.count();
#if defined(__SSE2__)
    // Four documents of each at a time: all sixteen pairs compared, then the
    // four whose last document is smaller move on (both when equal). No
    // common document is passed over: one below the smaller last is in
    // neither side's later documents.
    while (i + 4 <= n && j + 4 <= m) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.block_.docs() + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.block_.docs() + j));
      __m128i same = _mm_cmpeq_epi32(x, y);
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(0, 3, 2, 1))));
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(1, 0, 3, 2))));
      same = _mm_or_si128(same, _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, _MM_SHUFFLE(2, 1, 0, 3))));
      const int lanes = _mm_movemask_ps(_mm_castsi128_ps(same));
      if (lanes != 0) {
        // The first of a's four found in b's four: the merge below stops
        // on it.
        i += static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(lanes)));
        while (b.block_.docs()[j] < a.block_.docs()[i]) ++j;
        break;
      }
      const DocId last_a = a.block_.docs()[i + 3];
      const DocId last_b = b.block_.docs()[j + 3];
      i += 4 * static_cast<uint32_t>(last_a <= last_b);
      j += 4 * static_cast<uint32_t>(last_b <= last_a);
    }
#endif
    while (i < n && j < m) {
      const DocId x = a.block_.docs()[i];
      const DocId y = b.block_.docs()[j];
      if (x == y) break;
      i += static_cast<uint32_t>(x < y);
      j += static_cast<uint32_t>(y < x);
    }
    // Each walk stands on its first document not below the other's last
    // one looked at; a walk whose block ran out stands on its last.
    a.stand(std::min(i, n - 1));
    b.stand(std::min(j, m - 1));
    if (i < n && j < m) return a.doc_;
    d = i == n ? a.advance(b.doc_) : a.doc_;
    if (d == kNoMoreDocs) return d;
  }
}


bool PositionalPostings::only_position(uint32_t& position) const noexcept {
  if (blocked_) return block_.only_position(at_, position);
  PositionReader reader = positions();
  return reader.next(position);
}

DocId PositionalPostings::advance_entries(DocId target) noexcept {
  if (doc_ >= target) return doc_;
  const auto blocks = static_cast<uint32_t>(block_last_.size());
  if (blocks > 1 && block_last_[cursor_block_] < target) {
    // Gallop, then bisect: the target is usually a few blocks ahead.
    uint32_t lo = cursor_block_ + 1;
    uint32_t step = 1;
    uint32_t hi = lo;
    while (hi < blocks && block_last_[hi] < target) {
      lo = hi + 1;
      hi = std::min(blocks, hi + step);
      step *= 2;
    }
    if (lo >= blocks) {
      exhaust();
      return doc_;
    }
    const auto first = std::lower_bound(block_last_.begin() + lo,
                                        block_last_.begin() + std::min(blocks, hi + 1), target);
    const auto k = static_cast<uint32_t>(first - block_last_.begin());
    if (k >= blocks) {
      exhaust();
      return doc_;
    }
    // The cursor reads in an earlier block when the current document lies at
    // or below the end of the block before k.
    if (doc_ <= block_last_[k - 1]) {
      cursor_.reposition(static_cast<size_t>(block_start_[k]), doc_freq_ - kBlockSize * k,
                         block_last_[k - 1]);
    }
    cursor_block_ = k;
  }
  if (!cursor_.read_until(target, doc_, tf_)) [[unlikely]]
    exhaust();
  return doc_;
}

bool PositionalPostings::read_positions(std::vector<uint32_t>& out) const {
  if (!positions().read_into(out).has_value()) {
    out.clear();
    return false;
  }
  return true;
}

bool test_use_avx512(bool on) noexcept {
  return inverted::postings::test_use_avx512_block_kernels(on);
}

}  // namespace kest::query::positional
