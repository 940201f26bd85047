#pragma once

// What the rank scans of a sorted segment search share: the collector, the
// first key's rank bounds and run summary, the live documents and the count,
// and the steps every scan takes for a run or a document.
//
// A document can enter only when its first key's rank lies in
// [lower, lower + span]: not before the cursor's first key, not after the
// worst kept entry's. One unsigned comparison tests both, so the scans have
// no branch that the data makes unpredictable. Without a usable bound (a
// cursor or a worst entry of another kind, NaN or no value) the general road
// decides.
//
// With a single key a tie decides nothing but the document order, which a
// later document of the segment always loses: a document equal to the
// cursor, or to the worst kept entry while ties_lose holds, is rejected too.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "columnar/column_ranks.h"
#include "core/error.h"
#include "core/ids.h"
#include "deletion/live_docs.h"
#include "exec/column_keys.h"
#include "exec/sort_field.h"
#include "exec/sort_scan_ranks.h"
#include "exec/sort_value.h"
#include "exec/sorted_search.h"
#include "query/bind/segment_plan.h"
#include "scoring/scorer.h"
#include "search/segment_store.h"

namespace kest::exec {

// Builds the other keys of document d, whose first key is `first`, and
// offers it; the first error goes to `error` and the document is dropped.
inline void offer_sorted(const SegmentSortKeys& keys, std::span<const SortField> fields,
                         SegmentId id, const SortValue& first, DocId d, float score,
                         TopFieldCollector& collector, std::optional<KestError>& error) {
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
}

struct SortScanState {
  // Sets the bounds from the context's cursor for the given scan.
  // REQUIRES: column is fields[0]'s reader, a plain key (see
  // query::SortSegmentStats); summary, when not null, is that column's run
  // summary.
  SortScanState(const search::StoreSegment& segment, const SortedContext& context,
                const SegmentSortKeys& keys, const ColumnKeys& column,
                TopFieldCollector& collector, scoring::Scorer& scorer,
                const columnar::ColumnRanks* summary, std::optional<uint64_t> exact,
                query::SortScan scan);
  SortScanState(const SortScanState&) = delete;
  SortScanState& operator=(const SortScanState&) = delete;

  // The rank of a cursor's value: documents ranking below it lie before the
  // cursor.
  std::optional<uint64_t> cursor_rank(const SortValue& v) const {
    return keyword ? words_rank.first_not_before(v) : rank.of(v);
  }
  // The rank of the worst kept value: documents ranking above it come after it.
  std::optional<uint64_t> worst_rank(const SortValue& v) const {
    return keyword ? words_rank.last_not_after(v) : rank.of(v);
  }
  // Whether the cursor's value is the one of rank r itself.
  bool cursor_is_at(const SortValue& v, uint64_t r) const {
    return keyword ? words_rank.holds(v, r) : true;
  }

  // The run summary rules out every run of 64 documents whose ranks all lie
  // outside [lower, lower + span]: that interval in the summary's ascending
  // ranks is [run_lo, run_hi], usable while runs_on. Runs with a document of
  // no plain value are never ruled out.
  void sync_runs() {
    runs_on = false;
    if (summary == nullptr || !bounds_known || !upper_known || nothing_enters) return;
    if (keyword && column.reader()->dict().term_count() == 0) return;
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
  }
  // Narrows the upper bound to the worst kept entry once the collector is
  // full.
  void refresh_upper() {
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
  }

  // The general road for one document: its first key as a SortValue, and
  // the document offered when that key can still enter. One function out of
  // line for every scan, with the value read and the comparison flattened
  // into it: the scans that send every document without a value down this
  // road would otherwise pay a chain of calls for each.
  void general(DocId d);
  // Offers d, whose first key `first` can enter, and narrows the bounds.
  void offer_and_narrow(DocId d);
  bool rejected(uint64_t r) const { return bounds_known && upper_known && r - lower > span; }
  // Every document with a plain value is rejected. Documents without one may
  // still enter: before every value when missing values sort first, and
  // after a cursor at the last rank when they sort last.
  bool plain_rejected() const { return bounds_known && nothing_enters; }
  // Nothing at all can enter: every plain value is rejected, the heap is
  // full of plain values, and documents without one sort last.
  bool all_rejected() const {
    return plain_rejected() && !f0.missing_first && collector.size() >= collector.k();
  }

  // Bit w: word w of the window holds matches and its run is not ruled out.
  // Branch-free over the window, as the words that hold matches and the
  // runs ruled out follow no pattern a predictor could learn.
  uint32_t candidate_words(DocId base, const scoring::WindowWords& words) const;

  // The matches `bits` of the 64 documents from `start` (a run), each
  // rejected by its rank or offered. k.sure(start): the documents of the
  // run whose rank k.rank_at() reads without a check; k.read(d, r) for the
  // others answers whether d has a plain value, and its rank.
  template <typename Kernel>
  void run_body(DocId start, uint64_t bits, const Kernel& k);

  // Clears the bits of the deleted documents of the window at base.
  void mask_live(DocId base, std::span<uint64_t, scoring::kWindowWords> words) const {
    for (size_t w = 0; w < scoring::kWindowWords; ++w) {
      const size_t at = base / 64 + w;
      words[w] &= at < live_words.size() ? live_words[at] : 0;
    }
  }
  // Whether document d is below the segment's end and live.
  bool is_live(DocId d) const { return d < docs && (live == nullptr || live->is_live(d)); }

  // Fixed for the segment.
  const search::StoreSegment& segment;
  const SortedContext& context;
  const std::span<const SortField> fields;
  const SortField& f0;
  const SegmentSortKeys& keys;
  const ColumnKeys& column;
  TopFieldCollector& collector;
  // The query's matches (unused by the scans over every document).
  scoring::Scorer& scorer;
  const deletion::LiveDocs* const live;
  const std::span<const uint64_t> live_words;
  const SegmentId id;
  const uint32_t docs;
  const columnar::ColumnRanks* const summary;
  // The scorer supplier's exact count of matches, when it knows one.
  const std::optional<uint64_t> exact;
  const NumberRank rank;
  const KeywordRank words_rank;
  const bool keyword;
  const bool single_key;
  const uint64_t rank_max;

  // What the scan changes.
  std::optional<KestError> error;
  SortValue first;
  uint64_t count = 0;
  // A tie with the worst kept entry is rejected by the bounds: set with a
  // single key where every later document offered comes after it.
  bool ties_lose = false;
  uint64_t lower = 0;
  bool bounds_known = true;
  bool nothing_enters = false;
  uint64_t span = UINT64_MAX;
  bool upper_known = true;
  bool runs_on = false;
  uint32_t run_lo = 0;  // quantized
  uint32_t run_hi = 0;
};

inline uint32_t SortScanState::candidate_words(DocId base,
                                               const scoring::WindowWords& words) const {
  uint32_t todo = nonzero_words(words);
  const size_t run0 = base / 64;
  if (summary != nullptr && plain_rejected() && run0 + scoring::kWindowWords <= summary->runs()) {
    // Only runs holding a document without a plain value can still give an
    // entry.
    return todo & static_cast<uint32_t>(summary->irregular[run0 / 64] >> (run0 % 64));
  }
  if (!runs_on || todo == 0) return todo;
  if (run0 + scoring::kWindowWords <= summary->runs()) {
    const uint32_t out =
        runs_outside(summary->lo.data() + run0, summary->hi.data() + run0, run_lo, run_hi);
    // A window's 32 runs are one half of an irregular word.
    const auto irregular = static_cast<uint32_t>(summary->irregular[run0 / 64] >> (run0 % 64));
    return todo & ~(out & ~irregular);
  }
  for (size_t w = 0; w < scoring::kWindowWords; ++w) {
    const size_t r = run0 + w;
    if (summary->regular(r) && (summary->hi[r] < run_lo || summary->lo[r] > run_hi)) {
      todo &= ~(uint32_t{1} << w);
    }
  }
  return todo;
}

template <typename Kernel>
void SortScanState::run_body(DocId start, uint64_t bits, const Kernel& k) {
  const uint64_t sure_bits = k.sure(start);
  uint64_t fast = plain_rejected() ? 0 : bits & sure_bits;
  if (fast == ~uint64_t{0} && bounds_known && upper_known) {
    // A full word: the candidates as a mask, without a branch per document;
    // the bound may tighten while they are offered, and competitive_first()
    // sees the tighter one.
    const uint64_t low = lower;
    const uint64_t width = span;
    uint64_t candidates = 0;
    for (DocId i = 0; i < 64; ++i) {
      candidates |= uint64_t{k.rank_at(start + i) - low <= width} << i;
    }
    fast = candidates;
  } else {
    uint64_t candidates = 0;
    for (uint64_t f = fast; f != 0; f &= f - 1) {
      const int i = std::countr_zero(f);
      if (!rejected(k.rank_at(start + static_cast<DocId>(i)))) {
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
    if (k.read(d, r) && (plain_rejected() || rejected(r))) continue;
    general(d);
  }
}

}  // namespace kest::exec
