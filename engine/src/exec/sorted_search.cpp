#include "exec/sorted_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes.h"
#include "core/check.h"
#include "core/popcount.h"
#include "deletion/live_docs.h"
#include "exec/column_keys.h"
#include "columnar/column_ranks.h"
#include "core/prefetch.h"
#include "query/bind/bind.h"
#include "query/bind/range_query.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::exec {

bool sorts_before(const FieldDoc& a, const FieldDoc& b, std::span<const SortField> fields) {
  const int c = compare_keys(a.values, b.values, fields);
  if (c != 0) return c < 0;
  if (a.segment != b.segment) return a.segment < b.segment;
  return a.doc < b.doc;
}

TopFieldCollector::TopFieldCollector(uint64_t k, std::vector<SortField> fields,
                                     uint64_t capacity_hint)
    : k_(k), fields_(std::move(fields)) {
  heap_.reserve(static_cast<size_t>(std::min(k, capacity_hint)) + 1);
}

bool TopFieldCollector::competitive_first(const SortValue& v) const {
  if (k_ == 0) return false;
  if (has_cursor() && compare(v, cursor_[0], fields_[0]) < 0) return false;
  return heap_.size() < k_ || compare(v, heap_.front().values[0], fields_[0]) <= 0;
}

void TopFieldCollector::collect(FieldDoc entry) {
  if (k_ == 0) return;
  if (has_cursor() && compare_keys(entry.values, cursor_, fields_) <= 0) return;
  const auto cmp = [this](const FieldDoc& a, const FieldDoc& b) { return before(a, b); };
  if (heap_.size() < k_) {
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), cmp);
    return;
  }
  if (!before(entry, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  heap_.back() = std::move(entry);
  std::push_heap(heap_.begin(), heap_.end(), cmp);
}

void TopFieldCollector::merge(TopFieldCollector&& other) {
  for (FieldDoc& entry : other.heap_) collect(std::move(entry));
  other.heap_.clear();
}

std::vector<FieldDoc> TopFieldCollector::into_sorted() && {
  std::sort(heap_.begin(), heap_.end(),
            [this](const FieldDoc& a, const FieldDoc& b) { return before(a, b); });
  return std::move(heap_);
}

Result<SegmentSortKeys> SegmentSortKeys::open(const search::StoreSegment& segment,
                                              std::span<const SortField> fields) {
  SegmentSortKeys keys;
  keys.columns_.reserve(fields.size());
  for (const SortField& f : fields) {
    if (f.target == SortTarget::Field) {
      KEST_ASSIGN_OR_RETURN(ColumnKeys c, ColumnKeys::open(segment, f.name));
      keys.columns_.emplace_back(std::move(c));
    } else {
      keys.columns_.emplace_back();
    }
  }
  return keys;
}

Result<void> SegmentSortKeys::value(size_t i, const SortField& f, SegmentId segment, DocId d,
                                    float score, SortValue& out) const {
  switch (f.target) {
    case SortTarget::Score: out = SortValue::f32(score); return ok();
    case SortTarget::Doc: out = SortValue::doc(segment.value, d); return ok();
    case SortTarget::Field: return columns_[i]->sort_value(d, f, out);
  }
  return ok();
}

namespace {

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

// Walking a value order over a query's marked matches (scan_marked) is
// chosen when the walk expected to settle the page, k * docs / cost
// entries, is at most one in kMarkedGain of the matches: an entry costs a
// scattered value read and bit test, where the pass in document order reads
// the values of the matches its run summaries cannot rule out. A walk that
// passes the number of matches (or kMarkedMinWalk) without settling the page
// hands the matches it has not met to that pass.
constexpr uint64_t kMarkedGain = 4;
constexpr uint64_t kMarkedMinWalk = 4096;
// Probing instead of marking (see scan_marked): the candidates must lie in
// the first 1 / kProbeSpan of the documents; at least kProbeMinBatch of them.
constexpr uint64_t kProbeSpan = 4;
constexpr uint64_t kProbeMinBatch = 64;

// A window with at most this many documents has its values prefetched.
constexpr size_t kSparseWindow = 256;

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
uint32_t runs_outside(const uint32_t* lo, const uint32_t* hi, uint32_t from, uint32_t to) {
#if defined(__SSE2__)
  // Unsigned order as signed order of the values with their top bit flipped.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i f = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(from)), flip);
  const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(to)), flip);
  uint32_t out = 0;
  for (size_t w = 0; w < scoring::kWindowWords; w += 4) {
    const __m128i l = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + w)), flip);
    const __m128i h = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + w)), flip);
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
uint32_t nonzero_words(const scoring::WindowWords& words) {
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

}  // namespace

Result<SegmentResult<SortedSegment>> search_sorted_segment(const search::StoreSegment& segment,
                                                           const SortedContext& context,
                                                           Prepared prepared) {
  const std::span<const SortField> fields = context.fields;
  SegmentResult<SortedSegment> result{
      SortedSegment{
          TopFieldCollector(context.k, std::vector<SortField>(fields.begin(), fields.end()),
                            segment.doc_count),
          {}},
      0};
  TopFieldCollector& collector = result.collector.top;
  if (context.cursor) collector.set_cursor(*context.cursor);

  KEST_ASSIGN_OR_RETURN(SegmentAggs aggs, SegmentAggs::open(context.aggs, segment));
  std::unique_ptr<query::ScorerSupplier> supplier;
  if (prepared.prepared) {
    supplier = std::move(prepared.supplier);
  } else {
    KEST_ASSIGN_OR_RETURN(supplier, context.query.scorer_supplier(*segment.reader));
  }
  if (!supplier) {
    KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
    return result;
  }
  const uint64_t cost = supplier->cost();
  const std::optional<uint64_t> exact = supplier->exact_count();
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  KEST_CHECK(scorer != nullptr);
  KEST_ASSIGN_OR_RETURN(SegmentSortKeys keys, SegmentSortKeys::open(segment, fields));

  const deletion::LiveDocs* live = segment.reader->live_docs();
  const SegmentId id = segment.id;
  std::optional<KestError> error;
  SortValue first;
  uint64_t count = 0;

  // Builds the other keys of a document whose first key is `first` and
  // offers it; the first error is kept and ends the offers.
  const auto offer = [&](DocId d, float score) {
    FieldDoc entry{{}, id, d, score};
    entry.values.reserve(fields.size());
    entry.values.push_back(first);
    for (size_t i = 1; i < fields.size(); ++i) {
      SortValue v;
      if (Result<void> r = keys.value(i, fields[i], id, d, score, v); !r.has_value()) {
        error = r.error();
        return;
      }
      entry.values.push_back(std::move(v));
    }
    collector.collect(std::move(entry));
  };

  const ColumnKeys* column = keys.column(0);
  const SortField& f0 = fields[0];
  const bool plain_key =
      column != nullptr && !column->multi_valued() &&
      (((column->kind() == KeyKind::Integer || column->kind() == KeyKind::Float) &&
        f0.mode != SortMode::Avg && f0.mode != SortMode::Median) ||
       (column->kind() == KeyKind::Keyword &&
        (f0.mode == SortMode::Min || f0.mode == SortMode::Max)));
  // The scan rejects documents by rank before anything else reads them;
  // aggregations need every match, so they take the general loop.
  if (!context.needs_scores && plain_key && !aggs.active()) {
    // The first key's run summary, made here when enough documents match
    // for the reads it saves to outweigh one pass over the column.
    std::shared_ptr<const columnar::ColumnRanks> ranks;
    if (const segment::FieldMeta* meta = segment.reader->find_field(f0.name)) {
      const bool make = context.k > 0 && cost >= uint64_t{segment.doc_count} / query::kRanksPayFrom;
      KEST_ASSIGN_OR_RETURN(ranks, segment.reader->column_ranks(meta->id, make));
    }
    const NumberRank rank(column->kind(), f0.descending);
    const KeywordRank words_rank(
        column->kind() == KeyKind::Keyword ? &column->reader()->dict() : nullptr, f0.descending);
    const bool keyword = column->kind() == KeyKind::Keyword;
    // The rank of a cursor's value: documents ranking below it lie before
    // the cursor; and of the worst kept value: documents ranking above it
    // come after it.
    const auto cursor_rank = [&](const SortValue& v) {
      return keyword ? words_rank.first_not_before(v) : rank.of(v);
    };
    const auto worst_rank = [&](const SortValue& v) {
      return keyword ? words_rank.last_not_after(v) : rank.of(v);
    };
    // Whether the cursor's value is the one of rank r itself.
    const auto cursor_is_at = [&](const SortValue& v, uint64_t r) {
      return keyword ? words_rank.holds(v, r) : true;
    };
    // A document can enter only when its rank lies in [lower, upper]: not
    // before the cursor's first key, not after the worst kept entry's. One
    // unsigned comparison tests both, so the scan has no branch that the
    // data makes unpredictable. Without a usable bound (a cursor or a worst
    // entry of another kind, NaN or no value) the general road decides.
    //
    // With a single key a tie decides nothing but the document order, which
    // a later document of the segment always loses: a document equal to the
    // cursor or to the worst kept entry is rejected too.
    const bool single_key = fields.size() == 1;
    // Over every document without a cursor the runs are read best first
    // (scan_best_runs), so a tie with the worst kept entry may come from an
    // earlier document: ties are then settled there, not by the bounds.
    // Where the summary keeps the column's value order, every document
    // (after a cursor too) is read in that order instead (scan_order).
    const bool in_order = ranks != nullptr && ranks->ordered() && context.query.is_match_all();
    const bool best_runs =
        !in_order && ranks != nullptr && context.query.is_match_all() && !context.cursor;
    // (The scorer then stays unused: every live document matches.)
    //
    // A query matching so many documents that the first k in the value
    // order should turn up after about k * docs / cost entries of it, a
    // small share of its matches, marks its matches in a bitmap and walks
    // the order testing their bits (scan_marked) instead of reading the
    // value of each match.
    const bool marking = !in_order && ranks != nullptr && ranks->ordered() && cost > 0 &&
                         context.k <= cost &&
                         context.k * uint64_t{segment.doc_count} / cost <= cost / kMarkedGain;
    // A walk in the value order meets the documents of one value in
    // ascending order for an ascending key, so that a later one loses its
    // tie with the worst kept entry, which came before it; for a descending
    // key they come in descending order, and the collector settles ties.
    bool ties_lose = single_key && ((!best_runs && !in_order && !marking) ||
                                    ((in_order || marking) && !f0.descending));
    uint64_t lower = 0;
    bool bounds_known = true;
    bool nothing_enters = false;
    if (context.cursor) {
      const SortValue& c = (*context.cursor)[0];
      const std::optional<uint64_t> r = cursor_rank(c);
      lower = r.value_or(0);
      bounds_known = r.has_value();
      if (bounds_known && single_key && cursor_is_at(c, lower)) {
        nothing_enters = lower == UINT64_MAX;
        ++lower;
      }
    }
    uint64_t span = UINT64_MAX - lower;
    bool upper_known = true;
    // The run summary rules out every run of 64 documents whose ranks all
    // lie outside [lower, lower + span]: that interval in the summary's
    // ascending ranks is [run_lo, run_hi], usable while runs_on. Runs with a
    // document of no plain value are never ruled out.
    const columnar::ColumnRanks* summary = ranks.get();
    const uint64_t rank_max =
        keyword ? uint64_t{column->reader()->dict().term_count()} - 1 : UINT64_MAX;
    bool runs_on = false;
    uint32_t run_lo = 0;  // quantized
    uint32_t run_hi = 0;
    const auto sync_runs = [&] {
      runs_on = false;
      if (summary == nullptr || !bounds_known || !upper_known || nothing_enters) return;
      if (keyword && column->reader()->dict().term_count() == 0) return;
      const uint64_t upper = lower + span;
      if (!f0.descending) {
        run_lo = summary->quantize(lower);
        run_hi = summary->quantize(upper);
      } else {
        if (lower > rank_max) return;
        run_lo = summary->quantize(upper >= rank_max ? 0 : rank_max - upper);
        run_hi = summary->quantize(rank_max - lower);
      }
      runs_on = true;
    };
    sync_runs();
    const auto refresh_upper = [&] {
      if (collector.size() < collector.k()) return;
      std::optional<uint64_t> r = worst_rank(collector.worst().values[0]);
      if (r && ties_lose) {
        if (*r == 0) {
          nothing_enters = true;
          return;
        }
        --*r;
      }
      upper_known = r.has_value();
      if (upper_known && *r < lower) nothing_enters = true;
      span = upper_known && *r >= lower ? *r - lower : 0;
      sync_runs();
    };
    // The general road for one document: its first key as a SortValue.
    const auto general = [&](DocId d) {
      if (Result<void> v = keys.value(0, f0, id, d, 0.0f, first); !v.has_value()) {
        error = v.error();
        return;
      }
      if (!collector.competitive_first(first)) return;
      offer(d, 0.0f);
      refresh_upper();
    };
    const auto rejected = [&](uint64_t r) {
      return bounds_known && upper_known && r - lower > span;
    };
    // Every document with a plain value is rejected. Documents without one
    // may still enter: before every value when missing values sort first,
    // and after a cursor at the last rank when they sort last.
    const auto plain_rejected = [&] { return bounds_known && nothing_enters; };
    // Nothing at all can enter: every plain value is rejected, the heap is
    // full of plain values, and documents without one sort last.
    const auto all_rejected = [&] {
      return plain_rejected() && !f0.missing_first && collector.size() >= collector.k();
    };
    // Bit w: word w of the window holds matches and its run is not ruled
    // out. Branch-free over the window, as the words that hold matches and
    // the runs ruled out follow no pattern a predictor could learn.
    const auto candidate_words = [&](DocId base, const scoring::WindowWords& words) {
      uint32_t todo = nonzero_words(words);
      const size_t run0 = base / 64;
      if (summary != nullptr && plain_rejected() &&
          run0 + scoring::kWindowWords <= summary->runs()) {
        // Only runs holding a document without a plain value can still
        // give an entry.
        return todo & static_cast<uint32_t>(summary->irregular[run0 / 64] >> (run0 % 64));
      }
      if (!runs_on || todo == 0) return todo;
      if (run0 + scoring::kWindowWords <= summary->runs()) {
        const uint32_t out = runs_outside(summary->lo.data() + run0, summary->hi.data() + run0,
                                          run_lo, run_hi);
        // A window's 32 runs are one half of an irregular word.
        const auto irregular =
            static_cast<uint32_t>(summary->irregular[run0 / 64] >> (run0 % 64));
        return todo & ~(out & ~irregular);
      }
      for (size_t w = 0; w < scoring::kWindowWords; ++w) {
        const size_t r = run0 + w;
        if (summary->regular(r) && (summary->hi[r] < run_lo || summary->lo[r] > run_hi)) {
          todo &= ~(uint32_t{1} << w);
        }
      }
      return todo;
    };
    // sure(start): the documents of the 64 from start whose rank rank_at()
    // reads without a check; read(d, r) for the others answers whether d has
    // a plain value, and its rank.
    // The matches `bits` of the 64 documents from `start` (a run), each
    // rejected by its rank or offered. sure(start): the documents of the
    // run whose rank rank_at() reads without a check; read(d, r) for the
    // others answers whether d has a plain value, and its rank.
    const auto run_body = [&](DocId start, uint64_t bits, auto& sure, auto& rank_at, auto& read) {
      const uint64_t sure_bits = sure(start);
      uint64_t fast = plain_rejected() ? 0 : bits & sure_bits;
      if (fast == ~uint64_t{0} && bounds_known && upper_known) {
        // A full word: the candidates as a mask, without a branch per
        // document; the bound may tighten while they are offered, and
        // competitive_first() sees the tighter one.
        const uint64_t low = lower;
        const uint64_t width = span;
        uint64_t candidates = 0;
        for (DocId i = 0; i < 64; ++i) {
          candidates |= uint64_t{rank_at(start + i) - low <= width} << i;
        }
        fast = candidates;
      } else {
        uint64_t candidates = 0;
        for (uint64_t f = fast; f != 0; f &= f - 1) {
          const int i = std::countr_zero(f);
          if (!rejected(rank_at(start + static_cast<DocId>(i)))) {
            candidates |= uint64_t{1} << i;
          }
        }
        fast = candidates;
      }
      for (; fast != 0; fast &= fast - 1) {
        general(start + static_cast<DocId>(std::countr_zero(fast)));
      }
      for (uint64_t rest = bits & ~sure_bits; rest != 0; rest &= rest - 1) {
        const DocId d = start + static_cast<DocId>(std::countr_zero(rest));
        uint64_t r = 0;
        if (read(d, r) && (plain_rejected() || rejected(r))) continue;
        general(d);
      }
    };
    const std::span<const uint64_t> live_words =
        live != nullptr ? live->words() : std::span<const uint64_t>();
    const auto mask_live = [&](DocId base, scoring::WindowWords& words) {
      for (size_t w = 0; w < scoring::kWindowWords; ++w) {
        const size_t at = base / 64 + w;
        words[w] &= at < live_words.size() ? live_words[at] : 0;
      }
    };
    // In document order, window by window.
    const auto scan = [&](auto sure, auto rank_at, auto read, auto prefetch) {
      // Ahead of its window: the window's matches, and the words whose runs
      // the bounds of the moment do not rule out (bounds only tighten, so
      // the body may keep to them). The values of a sparse window lie on as
      // many cache lines as it has documents: asking for all of them a
      // window ahead lets the misses overlap instead of coming one after
      // another.
      struct Note {
        uint64_t matches = 0;
        uint32_t todo = 0;
      };
      const auto ahead = [&](DocId base, const scoring::WindowWords& words) {
        Note note{bits::count(words), 0};
        if (plain_rejected()) return note;
        note.todo = candidate_words(base, words);
        if (note.matches > kSparseWindow) return note;
        for (uint32_t todo = note.todo; todo != 0; todo &= todo - 1) {
          const auto w = static_cast<size_t>(std::countr_zero(todo));
          for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<size_t>(std::countr_zero(bits));
            prefetch(base + static_cast<DocId>(w * 64 + bit));
          }
        }
        return note;
      };
      for_each_window(
          *scorer, ahead, [&](DocId base, scoring::WindowWords& words, const Note& note) {
            if (live != nullptr) {
              mask_live(base, words);
              count += bits::count(words);
            } else {
              count += note.matches;
            }
            if (error || collector.k() == 0 || all_rejected()) return;
            const uint32_t todo_words = plain_rejected() ? candidate_words(base, words) : note.todo;
            for (uint32_t todo = todo_words; todo != 0; todo &= todo - 1) {
              const auto w = static_cast<size_t>(std::countr_zero(todo));
              const uint64_t bits = words[w];
              if (bits == 0) continue;  // every match of the word deleted
              run_body(base + static_cast<DocId>(w * 64), bits, sure, rank_at, read);
              if (all_rejected()) return;
            }
          });
    };
    // Every document (the live ones, which exclude nested children): runs
    // the summary cannot vouch for are read in document order, then the
    // others from the best smallest (largest) value on, until a run's best
    // value lies beyond the worst kept entry. A run after the worst kept
    // document loses its ties with it; one before it offers them.
    const auto scan_best_runs = [&](auto sure, auto rank_at, auto read, auto prefetch) {
      (void)prefetch;
      const uint32_t docs = segment.doc_count;
      count = live != nullptr ? live->live_count() : docs;
      if (error || collector.k() == 0) return;
      const auto matched = [&](size_t r) -> uint64_t {
        const uint64_t start = uint64_t{r} * 64;
        if (start >= docs) return 0;
        const uint64_t in = docs - start >= 64 ? ~uint64_t{0} : (uint64_t{1} << (docs - start)) - 1;
        if (live == nullptr) return in;
        return in & (r < live_words.size() ? live_words[r] : 0);
      };
      const size_t runs = (size_t{docs} + 63) / 64;
      for (size_t r = 0; r < runs; ++r) {
        // Irregular runs, and those past the column's end.
        if (summary->regular(r)) {
          // Skip the regular runs a word of the irregular set holds.
          if (r % 64 == 0 && r + 64 <= summary->runs() && summary->irregular[r / 64] == 0) r += 63;
          continue;
        }
        const uint64_t bits = matched(r);
        if (bits == 0) continue;
        run_body(static_cast<DocId>(r * 64), bits, sure, rank_at, read);
        if (all_rejected()) return;
      }
      const std::vector<uint32_t>& order = f0.descending ? summary->by_hi : summary->by_lo;
      for (const uint32_t r : order) {
        if (plain_rejected()) return;
        if (runs_on && (f0.descending ? summary->hi[r] < run_lo : summary->lo[r] > run_hi)) {
          return;  // and every run after it in the order
        }
        const uint64_t bits = matched(r);
        if (bits == 0) continue;
        const DocId start = static_cast<DocId>(r) * 64;
        if (single_key && collector.size() >= collector.k() && upper_known &&
            start > collector.worst().doc) {
          // Ties with the worst kept entry lose here: a narrower span.
          if (span == 0) continue;
          const uint64_t wide = span;
          --span;
          run_body(start, bits, sure, rank_at, read);
          if (span == wide - 1) span = wide;  // unless an offer reset it
        } else {
          run_body(start, bits, sure, rank_at, read);
        }
      }
    };
    // Every document, by the column's value order: the documents holding no
    // plain value on the general road (first when missing values sort
    // first), and the others from the cursor's rank on until one ranks after
    // the worst kept entry. Ties among them come by document, ascending for
    // an ascending key and descending for a descending one, and the
    // collector settles them.
    const auto scan_order = [&](auto sure, auto rank_at, auto read) {
      const uint32_t docs = segment.doc_count;
      count = live != nullptr ? live->live_count() : docs;
      if (error || collector.k() == 0) return;
      const auto is_live = [&](DocId d) {
        return d < docs && (live == nullptr || live->is_live(d));
      };
      // Every document of the order holds a plain value.
      const auto plain_rank = [&](DocId d) -> uint64_t {
        if (((sure(d - d % 64) >> (d % 64)) & 1u) != 0) return rank_at(d);
        uint64_t r = 0;
        read(d, r);
        return r;
      };
      const auto offer_unranked = [&] {
        for (const uint32_t d : summary->unranked) {
          if (error || all_rejected()) return;
          if (is_live(d)) general(d);
        }
      };
      if (f0.missing_first) offer_unranked();
      const std::vector<uint32_t>& order = summary->by_value;
      const size_t n = order.size();
      const auto at = [&](size_t i) { return order[f0.descending ? n - 1 - i : i]; };
      // Oriented ranks ascend along i: the first entry not before the cursor.
      size_t i = 0;
      if (bounds_known && lower > 0) {
        i = first_ranked_from(n, lower, [&](size_t e) { return plain_rank(at(e)); });
      }
      for (; i < n && !error && !plain_rejected(); ++i) {
        const DocId d = at(i);
        if (rejected(plain_rank(d))) break;  // and every entry after it
        if (is_live(d)) general(d);
      }
      if (!f0.missing_first) offer_unranked();
    };
    // The scan over a query's matches described above: every match marked
    // (and counted) first, then the order walked from the cursor's rank,
    // each marked entry offered and unmarked, until an entry ranks after
    // the worst kept one. Documents without a plain value are met on their
    // own, first when missing values sort first. A walk that runs too long
    // stops, and the marks left are read in document order as scan() reads
    // matches, with ties settled by the collector.
    //
    // A query that knows its count without listing its matches, in a
    // segment without deletions, may not need the marks: when the first
    // entries of the order (twice the walk expected to settle the page) all
    // lie in the first one in kProbeSpan of the documents, the scorer is
    // advanced to each of them in document order, which reads only the
    // postings below the last one. Unless that settles the page, the marks
    // are made from a fresh scorer, less the documents already offered.
    const auto scan_marked = [&](auto sure, auto rank_at, auto read) {
      const uint32_t docs = segment.doc_count;
      const auto plain_rank = [&](DocId d) -> uint64_t {
        if (((sure(d - d % 64) >> (d % 64)) & 1u) != 0) return rank_at(d);
        uint64_t r = 0;
        read(d, r);
        return r;
      };
      const std::vector<uint32_t>& order = summary->by_value;
      const size_t n = order.size();
      const auto entry = [&](size_t i) { return order[f0.descending ? n - 1 - i : i]; };
      // Oriented ranks ascend along the entries: the first not before the
      // cursor.
      size_t start = 0;
      if (bounds_known && lower > 0) {
        start = first_ranked_from(n, lower, [&](size_t e) { return plain_rank(entry(e)); });
      }
      scoring::Scorer* matches = scorer.get();
      std::unique_ptr<scoring::Scorer> fresh;
      std::vector<DocId> offered;
      if (exact && live == nullptr && summary->unranked.empty() && collector.k() > 0) {
        const uint64_t want =
            std::max<uint64_t>(kProbeMinBatch, 2 * collector.k() * uint64_t{docs} / *exact);
        std::vector<DocId> batch;
        size_t i = start;
        DocId top = 0;
        for (; i < n && batch.size() < want; ++i) {
          batch.push_back(entry(i));
          top = std::max(top, batch.back());
        }
        if (top < docs / kProbeSpan) {
          std::sort(batch.begin(), batch.end());
          for (const DocId d : batch) {
            DocId at = matches->doc_id();
            if (at < d) at = matches->advance(d);
            if (at == kNoMoreDocs) break;
            if (at != d || d >= docs) continue;
            general(d);
            offered.push_back(d);
            if (error || plain_rejected()) break;
          }
          if (error) return;
          // Settled when every later entry ranks after the worst kept one.
          if (i == n || plain_rejected() || rejected(plain_rank(entry(i)))) {
            count = *exact;
            return;
          }
          Result<std::unique_ptr<query::ScorerSupplier>> again =
              context.query.scorer_supplier(*segment.reader);
          if (!again.has_value()) {
            error = again.error();
            return;
          }
          if (*again == nullptr) {  // the segment lacks the term after all
            count = *exact;
            return;
          }
          Result<std::unique_ptr<scoring::Scorer>> made = std::move(**again).scorer();
          if (!made.has_value()) {
            error = made.error();
            return;
          }
          fresh = std::move(*made);
          KEST_CHECK(fresh != nullptr);
          matches = fresh.get();
        }
      }
      std::vector<uint64_t> marks(
          (size_t{docs} + scoring::kWindowSize - 1) / scoring::kWindowSize * scoring::kWindowWords,
          0);
      scoring::WindowWords words;
      for (DocId d = matches->doc_id(); d != kNoMoreDocs; d = matches->doc_id()) {
        const DocId base = d - d % scoring::kWindowSize;
        const size_t at = base / 64;
        if (at + scoring::kWindowWords > marks.size()) {
          // Past the segment's documents: counted as scan() counts them.
          words.fill(0);
          matches->fill_window(base, words);
          if (live != nullptr) mask_live(base, words);
          count += bits::count(words);
          continue;
        }
        const std::span<uint64_t, scoring::kWindowWords> window(marks.data() + at,
                                                                scoring::kWindowWords);
        matches->fill_window(base, window);
        if (live != nullptr) {
          for (size_t w = 0; w < scoring::kWindowWords; ++w) {
            window[w] &= at + w < live_words.size() ? live_words[at + w] : 0;
          }
        }
      }
      count += bits::count(marks);
      for (const DocId d : offered) marks[d / 64] &= ~(uint64_t{1} << (d % 64));
      if (error || collector.k() == 0) return;
      const auto take = [&](DocId d) {
        uint64_t& w = marks[d / 64];
        const uint64_t bit = uint64_t{1} << (d % 64);
        if ((w & bit) == 0) return false;
        w &= ~bit;
        return true;
      };
      const auto offer_unranked = [&] {
        for (const uint32_t d : summary->unranked) {
          if (error || all_rejected()) return;
          if (d < docs && take(d)) general(d);
        }
      };
      if (f0.missing_first) offer_unranked();
      size_t i = start;
      const uint64_t budget = std::max<uint64_t>(kMarkedMinWalk, count);
      uint64_t walked = 0;
      for (; i < n && !error && !plain_rejected(); ++i) {
        if (++walked > budget) break;
        const DocId d = entry(i);
        // Only a marked entry's rank matters: the start one ranking after
        // the worst kept entry ends the walk, as every later one does too.
        if (d >= docs || ((marks[d / 64] >> (d % 64)) & 1u) == 0) continue;
        if (rejected(plain_rank(d))) {
          i = n;
          break;
        }
        take(d);
        general(d);
      }
      if (error) return;
      if (i == n || plain_rejected()) {
        if (!f0.missing_first) offer_unranked();
        return;
      }
      // The rest in document order: the marks left hold every match not
      // offered yet, documents without a plain value among them.
      ties_lose = false;
      refresh_upper();
      for (size_t at = 0; at < marks.size() && !error && !all_rejected();
           at += scoring::kWindowWords) {
        std::copy_n(marks.begin() + static_cast<ptrdiff_t>(at), scoring::kWindowWords,
                    words.begin());
        const auto base = static_cast<DocId>(at * 64);
        for (uint32_t todo = candidate_words(base, words); todo != 0; todo &= todo - 1) {
          const auto w = static_cast<size_t>(std::countr_zero(todo));
          run_body(base + static_cast<DocId>(w * 64), words[w], sure, rank_at, read);
          if (error || all_rejected()) break;
        }
      }
    };
    const auto scan_by = [&](auto sure, auto rank_at, auto read, auto prefetch) {
      if (marking) {
        scan_marked(sure, rank_at, read);
      } else if (in_order) {
        scan_order(sure, rank_at, read);
      } else if (best_runs) {
        scan_best_runs(sure, rank_at, read, prefetch);
      } else {
        scan(sure, rank_at, read, prefetch);
      }
    };
    const columnar::ColumnReader& c = *column->reader();
    const std::span<const uint8_t> absent = c.absent_bitmap();
    const uint32_t docs = c.num_docs();
    // Dense columns: the documents below the column's end whose absent bit
    // is clear.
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
    if (c.kind() == columnar::ColumnType::BitpackedI64) {
      const columnar::BitpackedHeader h = c.bitpacked_header();
      const std::span<const uint8_t> bits = c.packed_bits();
      // Documents below fast_end read their value with one 8-byte load and
      // no check, so a full word's 64 reads run as one vector loop; the last
      // few (whose load would pass the column's end) take the checked read.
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
        const uint64_t below = fast_end - start >= 64 ? ~uint64_t{0}
                                                      : (uint64_t{1} << (fast_end - start)) - 1;
        return dense_sure(start) & below;
      };
      scan_by(fast_sure,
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
           prefetch);
    } else if (c.kind() == columnar::ColumnType::I64) {
      const columnar::U64Array words = c.fixed_values();
      const auto rank_at = [&](DocId d) { return rank.of_i64(static_cast<int64_t>(words[d])); };
      const uint8_t* raw = words.bytes().data();
      scan_by(dense_sure, rank_at, [](DocId, uint64_t&) { return false; },
           [raw](DocId d) { core::prefetch(raw + uint64_t{d} * 8); });
    } else if (keyword && !columnar::has_presence_set(c.kind())) {
      // Dense keyword columns: a document without a keyword (or with a
      // damaged ordinal) takes the general road, through a rank that no
      // bound rejects.
      const columnar::U32Array ordinals = c.ordinals();
      const uint32_t terms = c.dict().term_count();
      const auto rank_at = [&](DocId d) {
        const uint32_t o = ordinals[d];
        return o < terms ? words_rank.of(o) : lower;
      };
      const uint8_t* raw = ordinals.bytes().data();
      scan_by(dense_sure, rank_at, [](DocId, uint64_t&) { return false; },
           [raw](DocId d) { core::prefetch(raw + uint64_t{d} * 4); });
    } else if (keyword) {
      scan_by(none_sure, no_rank, [&](DocId d, uint64_t& r) {
        const std::optional<uint32_t> o = c.keyword_ordinal(d);
        if (!o) return false;
        r = words_rank.of(*o);
        return true;
      }, no_prefetch);
    } else if (column->kind() == KeyKind::Float) {
      scan_by(none_sure, no_rank, [&](DocId d, uint64_t& r) {
        const std::optional<double> v = column->single_f64(d);
        if (!v || std::isnan(*v)) return false;
        r = rank.of_f64(*v);
        return true;
      }, no_prefetch);
    } else {
      scan_by(none_sure, no_rank, [&](DocId d, uint64_t& r) {
        const std::optional<int64_t> v = column->single_i64(d);
        if (!v) return false;
        r = rank.of_i64(*v);
        return true;
      }, no_prefetch);
    }
    if (error) return *error;
    result.count = count;
    return result;
  }

  for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    aggs.add(d);
    if (error) continue;
    const float score = context.needs_scores ? scorer->score() : 0.0f;
    // Only the first key is read for a document that cannot enter.
    KEST_TRY(keys.value(0, f0, id, d, score, first));
    if (!collector.competitive_first(first)) continue;
    offer(d, score);
  }
  if (error) return *error;
  KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
  result.count = count;
  return result;
}

namespace {

// The value a dense single-valued integer column holds for d, read as
// ColumnKeys reads it; none without one.
std::optional<int64_t> dense_i64(const columnar::ColumnReader& c, DocId d) {
  if (d >= c.num_docs()) return std::nullopt;
  if (c.kind() == columnar::ColumnType::I64) {
    if (c.absent_bit(d)) return std::nullopt;
    return c.word_i64(d);
  }
  return c.i64_value_dense_encoded(d);
}

// One document the value-order walk keeps: its place in the order of hits
// as plain numbers (where missing values go, the value's rank turned to the
// key's direction, the segment, the document), so that keeping and sorting
// a page compares integers rather than sort values.
struct OrderEntry {
  uint8_t place = 1;  // 0: missing first, 1: a value, 2: missing last
  uint64_t key = 0;
  uint64_t segment = 0;
  DocId doc = 0;

  bool operator<(const OrderEntry& o) const {
    if (place != o.place) return place < o.place;
    if (key != o.key) return key < o.key;
    if (segment != o.segment) return segment < o.segment;
    return doc < o.doc;
  }
  // Before o on the key alone (ties say nothing).
  bool key_before(const OrderEntry& o) const {
    return place != o.place ? place < o.place : key < o.key;
  }
};

// Every document sorted by one dense single-valued integer key, every
// segment's column already ordered by value: the documents from the cursor's
// value on are taken in that order until one sorts after the worst kept
// entry, and those without a value on their own. It answers as the segment
// scan would (the order of hits is total, so one heap over all segments keeps
// the same page as one per segment merged), without binding a scorer or
// opening sort keys per segment, which a cold request pays for in misses.
// None when some segment does not qualify or reads unexpectedly: the general
// path then answers, errors included.
[[gnu::noinline]] std::optional<ScoringResults> search_value_order(
    const search::Searcher& searcher, const SortField& f,
    const std::optional<std::vector<SortValue>>& cursor, uint64_t k, uint64_t from) {
  if (f.target != SortTarget::Field || k == 0 ||
      (f.mode != SortMode::Min && f.mode != SortMode::Max && f.mode != SortMode::Sum)) {
    return std::nullopt;
  }
  const std::span<const search::StoreSegment> segments = searcher.store().segments();
  if (segments.empty()) return std::nullopt;
  const uint64_t flip = f.descending ? ~uint64_t{0} : 0;
  const uint8_t missing_place = f.missing_first ? 0 : 2;
  // Only entries whose key lies after the cursor's are kept.
  std::optional<OrderEntry> after;
  if (cursor) {
    const SortValue& c = (*cursor)[0];
    if (c.kind() == SortValue::Kind::I64) {
      after = OrderEntry{1, columnar::rank_of_i64(std::get<int64_t>(c.value)) ^ flip, 0, 0};
    } else if (c.is_missing()) {
      after = OrderEntry{missing_place, 0, 0, 0};
    } else {
      return std::nullopt;
    }
  }
  // A heap under operator<: the front is the worst kept entry.
  std::vector<OrderEntry> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, 4096)));
  const auto full = [&] { return heap.size() >= k; };
  const auto offer = [&](const OrderEntry& e) {
    if (after && !after->key_before(e)) return;
    if (!full()) {
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end());
    } else if (e < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end());
    }
  };
  const search::SegmentStore::SegmentRanks* kept_ranks = searcher.store().column_ranks(f.name);
  if (kept_ranks == nullptr) return std::nullopt;
  uint64_t total = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    const search::StoreSegment& segment = segments[s];
    if ((*kept_ranks)[s] == nullptr) return std::nullopt;
    const columnar::ColumnRanks& ranks = *(*kept_ranks)[s];
    if ((ranks.column_type != columnar::ColumnType::I64 &&
         ranks.column_type != columnar::ColumnType::BitpackedI64) ||
        !ranks.ordered()) {
      return std::nullopt;
    }
    // With the order's ranks kept beside it, the walk reads neither the
    // column nor its reader: the ranks were made from that column, which
    // never changes. Otherwise each entry's value is read from the column.
    const bool ranks_kept = !ranks.by_value_offsets.empty();
    std::optional<columnar::ColumnReader> opened;
    if (!ranks_kept) {
      const segment::FieldMeta* meta = segment.reader->find_field(f.name);
      if (meta == nullptr) return std::nullopt;
      Result<std::optional<columnar::ColumnReader>> column = segment.reader->column(meta->id);
      if (!column.has_value() || !*column || (*column)->num_docs() == 0) return std::nullopt;
      opened = std::move(*column);
    }

    const deletion::LiveDocs* live = segment.reader->live_docs();
    const uint32_t docs = segment.doc_count;
    total += live != nullptr ? live->live_count() : docs;
    bool unexpected = false;
    const auto is_live = [&](DocId d) {
      return d < docs && (live == nullptr || live->is_live(d));
    };
    // The documents without a value: once the heap is full and its worst
    // entry's key lies before theirs, none of them enters.
    const auto offer_unranked = [&] {
      const OrderEntry missing{missing_place, 0, segment.id.value, 0};
      for (const uint32_t d : ranks.unranked) {
        if (full() && heap.front().key_before(missing)) return;
        if (!is_live(d)) continue;
        if (opened) unexpected |= dense_i64(*opened, d).has_value();
        OrderEntry e = missing;
        e.doc = d;
        offer(e);
      }
    };
    if (f.missing_first) offer_unranked();
    if (unexpected) return std::nullopt;
    const std::vector<uint32_t>& order = ranks.by_value;
    const size_t n = order.size();
    const auto at = [&](size_t i) { return order[f.descending ? n - 1 - i : i]; };
    // The oriented rank of entry i: ascending along i.
    const auto key_at = [&](size_t i) {
      if (ranks_kept) return ranks.rank_at(f.descending ? n - 1 - i : i) ^ flip;
      const std::optional<int64_t> v = dense_i64(*opened, at(i));
      unexpected |= !v.has_value();
      return columnar::rank_of_i64(v.value_or(0)) ^ flip;
    };
    // The first entry not before the cursor.
    size_t i = 0;
    if (after && after->place != 1) {
      // Missing values come first: every value lies after the cursor; or
      // they come last: none does.
      i = after->place == 0 ? 0 : n;
    } else if (after) {
      i = first_ranked_from(n, after->key, key_at);
    }
    for (; i < n && !unexpected; ++i) {
      const OrderEntry e{1, key_at(i), segment.id.value, at(i)};
      // Ties with the worst kept entry may still enter by segment and document.
      if (full() && heap.front().key_before(e)) break;
      if (is_live(e.doc)) offer(e);
    }
    if (unexpected) return std::nullopt;
    if (!f.missing_first) offer_unranked();
    if (unexpected) return std::nullopt;
  }
  ScoringResults out;
  out.total = total;
  std::sort_heap(heap.begin(), heap.end());
  if (from < heap.size()) {
    // Each hit is made where it stays, its one value in place: no hit or
    // value to copy or destroy on the way.
    out.hits.resize(heap.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < heap.size(); ++i) {
      const OrderEntry& e = heap[i];
      HitRef& hit = out.hits[i - static_cast<size_t>(from)];
      hit.segment = SegmentId(e.segment);
      hit.doc = e.doc;
      std::vector<SortValue>& values = hit.sort_values.emplace(1);
      if (e.place == 1) {
        values[0].value.emplace<int64_t>(
            static_cast<int64_t>((e.key ^ flip) ^ (uint64_t{1} << 63)));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ScoringResults> search_every_by_value(
    const search::Searcher& searcher, std::span<const SortField> fields,
    const std::optional<std::vector<SortValue>>& search_after, uint64_t k, uint64_t from) {
  if (fields.size() != 1) return std::nullopt;
  const SortField& f = fields[0];
  if (f.target != SortTarget::Field || (f.mode != SortMode::Min && f.mode != SortMode::Max)) {
    return std::nullopt;
  }
  if (search_after) {
    if (search_after->size() != 1) return std::nullopt;
    const SortValue& c = (*search_after)[0];
    if (c.kind() != SortValue::Kind::I64 && !c.is_missing()) return std::nullopt;
  }
  return search_value_order(searcher, f, search_after, k, from);
}

Result<SortedQuery> prepare_sorted_query(search::Searcher& searcher,
                                         const query::ScoringExpression& query,
                                         std::span<const SortField> fields,
                                         const std::optional<std::vector<SortValue>>& search_after,
                                         query::BindContext& context) {
  KEST_CHECK(!fields.empty());
  KEST_TRY(validate_sort_modes(searcher, fields));
  SortedQuery out;
  if (search_after) {
    KEST_ASSIGN_OR_RETURN(out.cursor, coerce_search_after(searcher, *search_after, fields));
  }
  out.needs_scores = std::any_of(fields.begin(), fields.end(), [](const SortField& f) {
    return f.target == SortTarget::Score;
  });
  KEST_ASSIGN_OR_RETURN(
      out.bound, query::bind_query(query, context,
                                   out.needs_scores ? query::Scoring::Scores
                                                    : query::Scoring::Filter));
  KEST_CHECK(out.bound != nullptr);
  return out;
}

Result<ScoringResults> search_sorted(search::Searcher& searcher,
                                     const query::ScoringExpression& query,
                                     std::span<const SortField> fields,
                                     const std::optional<std::vector<SortValue>>& search_after,
                                     uint64_t k, uint64_t from, const BoundAggs* aggs,
                                     json::Object* rendered) {
  KEST_CHECK(aggs == nullptr || rendered != nullptr);
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(SortedQuery sorted,
                        prepare_sorted_query(searcher, query, fields, search_after, bind_context));
  const std::optional<std::vector<SortValue>>& cursor = sorted.cursor;
  const bool needs_scores = sorted.needs_scores;
  const std::unique_ptr<query::BoundQuery>& bound = sorted.bound;
  if (aggs == nullptr && fields.size() == 1 && bound->is_match_all()) {
    if (std::optional<ScoringResults> found =
            search_value_order(searcher, fields[0], cursor, k, from)) {
      return std::move(*found);
    }
  }
  const SortedContext context{k, fields, cursor, *bound, needs_scores, aggs};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<SortedSegment>> segments,
      fan_out_as<SortedSegment>(searcher, *bound,
                                [&](const search::StoreSegment& segment, Prepared prepared) {
                                  return search_sorted_segment(segment, context,
                                                               std::move(prepared));
                                }));
  KEST_TRY(bind_context.score_outcome());
  ScoringResults out;
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  per_segment.reserve(segments.size());
  for (auto& s : segments) {
    out.total += s.count;
    per_segment.push_back(std::move(s.collector.aggs));
  }
  if (aggs != nullptr) {
    KEST_ASSIGN_OR_RETURN(*rendered, aggs->merge(std::move(per_segment)));
  }
  std::vector<FieldDoc> docs;
  if (segments.size() == 1) {
    // The only segment's collector already keeps the best k after the
    // cursor: merging would offer each entry again to an equal collector.
    docs = std::move(segments.front().collector.top).into_sorted();
  } else {
    uint64_t entries = 0;
    for (const auto& s : segments) entries += s.collector.top.size();
    TopFieldCollector merged(k, std::vector<SortField>(fields.begin(), fields.end()), entries);
    for (auto& s : segments) merged.merge(std::move(s.collector.top));
    docs = std::move(merged).into_sorted();
  }
  if (from < docs.size()) {
    out.hits.reserve(docs.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < docs.size(); ++i) {
      FieldDoc& d = docs[i];
      out.hits.push_back(HitRef{d.segment, d.doc, d.score, std::move(d.values), std::nullopt});
    }
  }
  return out;
}

}  // namespace kest::exec
