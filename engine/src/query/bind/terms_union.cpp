/*
 * Reads a set of term scorers as one union in document order, summing each document's scores in
 * the values' list order so the sums match the disjunction's. union_values builds the scorers and
 * keeps those that still hold a document. TermsUnionScorer keeps a min-heap of their next
 * documents and fills one window at a time from the earliest. Once its window reads pass a budget,
 * it reads everything left at once: into a segment-wide bitset with sums when postings are dense,
 * else into a sorted list of documents and summed scores. collect_union drives the scorer to count
 * live matches or offer them to a collector.
 */
#include "query/bind/terms_union.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include "core/check.h"
#include "core/popcount.h"
#include "deletion/live_docs.h"
#include "query/bind/cost_hint.h"
#include "scoring/top_docs_collector.h"

namespace kest::query {
namespace {

using scoring::kWindowSize;
using scoring::kWindowWords;
using HeapEntry = std::pair<DocId, uint32_t>;

// A min-heap by document, then by value.
constexpr std::greater<HeapEntry> kLater;

// Whole windows covering [0, doc_count): a window fill based at a multiple
// of 2048 below doc_count stays inside them.
size_t segment_words(uint32_t doc_count) {
  // Rounds up to whole windows. A segment one and a half windows long gets two windows' words, so
  // the last window's fill never writes past the end.
  return (static_cast<size_t>(doc_count) + kWindowSize - 1) / kWindowSize * kWindowWords;
}

// Dense enough for a segment-wide bitset; below this, a whole read sorts the postings instead
// (read_whole_sorted).
bool keeps_bits(uint64_t postings, uint32_t doc_count) {
  return postings >= doc_count / kDenseDocsPerPosting;
}

// What a value's bound adds to the union's, as the disjunction sums them: a
// negative score only lowers a sum, and an unknown bound bounds nothing.
float contribution(float bound) {
  // An infinite contribution makes the union's bound infinite, so nothing can be pruned on it.
  if (std::isnan(bound)) return std::numeric_limits<float>::infinity();
  return bound > 0.0f ? bound : 0.0f;
}

}  // namespace

Result<UnionValues> union_values(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                                 uint32_t doc_count, Scoring scoring) {
  UnionValues out;
  out.doc_count = doc_count;
  out.scoring = scoring;
  out.scorers.reserve(suppliers.size());
  for (std::unique_ptr<ScorerSupplier>& s : suppliers) {
    out.postings = saturating_add(out.postings, s->cost());
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    // Each supplier is released as soon as its scorer exists. The first scorer that fails returns
    // its error, and the remaining suppliers go with the vector.
    s.reset();
    // An exhausted scorer is dropped, but its cost stays in postings; every kept scorer has a
    // document to place in the heap.
    if (scorer->doc_id() != kNoMoreDocs) out.scorers.push_back(std::move(scorer));
  }
  return out;
}

void order_by_bounds(UnionValues& values) {
  // The disjunction's own order: stable, a scorer moving ahead only on a
  // strictly smaller bound.
  std::vector<std::pair<float, size_t>> order;
  order.reserve(values.scorers.size());
  for (size_t i = 0; i < values.scorers.size(); ++i) {
    order.emplace_back(values.scorers[i]->max_score(), i);
  }
  // Example: bounds 2, 1, 2 at indexes 0, 1, 2 give the order 1, 0, 2, because the tie keeps index
  // 0 ahead of index 2.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::unique_ptr<scoring::Scorer>> sorted;
  sorted.reserve(values.scorers.size());
  for (const auto& [bound, i] : order) sorted.push_back(std::move(values.scorers[i]));
  values.scorers = std::move(sorted);
}

TermsUnionScorer::TermsUnionScorer(UnionValues values, Start start) : values_(std::move(values)) {
  if (values_.scoring == Scoring::Scores) {
    for (const auto& s : values_.scorers) max_score_ += contribution(s->max_score());
  } else {
    max_score_ = 1.0f;
  }
  heap_.reserve(values_.scorers.size());
  for (size_t i = 0; i < values_.scorers.size(); ++i) {
    heap_.emplace_back(values_.scorers[i]->doc_id(), static_cast<uint32_t>(i));
  }
  std::make_heap(heap_.begin(), heap_.end(), kLater);
  // steps_ counts value reads per window. Past postings / kPostingsLeftPerStep such reads, the
  // rest is read whole, which caps the heap work.
  step_budget_ = values_.postings / kPostingsLeftPerStep;
  if (start == Start::Whole) read_whole();
  doc_ = seek(0);
}

DocId TermsUnionScorer::next() {
  if (doc_ == kNoMoreDocs) return doc_;
  doc_ = seek(doc_ + 1);
  return doc_;
}

DocId TermsUnionScorer::advance(DocId target) {
  if (doc_ >= target) return doc_;
  doc_ = seek(target);
  return doc_;
}

float TermsUnionScorer::score() {
  if (values_.scoring == Scoring::Filter) return 1.0f;
  if (sorted_) return scores_[at_];
  return sums_[doc_ - base_];
}

DocId TermsUnionScorer::seek(DocId from) {
  while (true) {
    if (sorted_) {
      // The search runs only from at_ on, so the position never moves back.
      at_ = static_cast<size_t>(
          std::lower_bound(docs_.begin() + static_cast<std::ptrdiff_t>(at_), docs_.end(), from) -
          docs_.begin());
      return at_ < docs_.size() ? docs_[at_] : kNoMoreDocs;
    }
    if (from < end_) {
      const DocId d = next_bit(std::max(from, base_));
      // In a whole read the bitset covers every remaining match, so nothing found means done. In
      // windows mode the search moves on past this window.
      if (d != kNoMoreDocs || whole_) return d;
      from = end_;
    }
    if (whole_ || heap_.empty()) return kNoMoreDocs;
    if (steps_ >= step_budget_) {
      read_whole();
      continue;
    }
    // The next window starts at the earliest pending posting, skipping stretches no value holds.
    fill_window_from(std::max(from, heap_.front().first));
  }
}

DocId TermsUnionScorer::next_bit(DocId from) const {
  const size_t at = from - base_;
  size_t word = at / 64;
  if (word >= bits_.size()) return kNoMoreDocs;
  // Bits below at in the first word are masked off. For example, at 70 starts at word 1 with bits
  // 0 to 5 cleared.
  uint64_t b = bits_[word] & (~uint64_t{0} << (at % 64));
  while (b == 0) {
    if (++word == bits_.size()) return kNoMoreDocs;
    b = bits_[word];
  }
  const uint64_t d = uint64_t{base_} + word * 64 + static_cast<uint64_t>(std::countr_zero(b));
  return d < end_ ? static_cast<DocId>(d) : kNoMoreDocs;
}

void TermsUnionScorer::add_window(scoring::Scorer& scorer, DocId base, DocId end, uint64_t* bits,
                                  float* sums) {
  // The scorer writes only its own hits into one_bits_ and one_scores_, by slot within the window.
  // They are merged into the shared bits and sums afterwards, so a document's earlier sum is kept.
  one_bits_.fill(0);
  scorer.score_window(base, end, one_bits_, one_scores_.data());
  for (size_t w = 0; w < kWindowWords; ++w) {
    const uint64_t fresh = one_bits_[w];
    if (fresh == 0) continue;
    const uint64_t had = bits[w];
    bits[w] = had | fresh;
    for (uint64_t b = fresh; b != 0; b &= b - 1) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(b));
      const size_t slot = w * 64 + bit;
      // From 0, as the disjunction adds: 0 + -0.0 is +0.0.
      sums[slot] = ((had >> bit) & 1) != 0 ? sums[slot] + one_scores_[slot]
                                            : 0.0f + one_scores_[slot];
    }
  }
}

void TermsUnionScorer::fill_window_from(DocId base) {
  base_ = base;
  end_ = scoring::window_end(base);
  bits_.assign(kWindowWords, 0);
  const bool scores = values_.scoring == Scoring::Scores;
  if (scores) sums_.resize(kWindowSize);
  in_window_.clear();
  // Every value whose next posting falls in the window leaves the heap, and afterwards is pushed
  // back at its next document. So the heap holds only values with postings past this window.
  while (!heap_.empty() && heap_.front().first < end_) {
    std::pop_heap(heap_.begin(), heap_.end(), kLater);
    in_window_.push_back(heap_.back().second);
    heap_.pop_back();
  }
  // Scores add in the values' order, whatever order they stood in.
  if (scores) std::sort(in_window_.begin(), in_window_.end());
  for (const uint32_t v : in_window_) {
    scoring::Scorer& s = *values_.scorers[v];
    if (scores) {
      add_window(s, base_, end_, bits_.data(), sums_.data());
    } else {
      s.score_window(base_, end_, std::span<uint64_t, kWindowWords>(bits_.data(), kWindowWords),
                     nullptr);
    }
    const DocId next = s.doc_id();
    if (next != kNoMoreDocs) {
      heap_.emplace_back(next, v);
      std::push_heap(heap_.begin(), heap_.end(), kLater);
    }
  }
  steps_ += in_window_.size();
}

void TermsUnionScorer::read_whole() {
  whole_ = true;
  if (!keeps_bits(values_.postings, values_.doc_count)) {
    read_whole_sorted();
    return;
  }
  // From here the bitset and sums cover the segment from document 0, so score() indexes sums_
  // directly by document.
  bits_.assign(segment_words(values_.doc_count), 0);
  const bool scores = values_.scoring == Scoring::Scores;
  if (scores) sums_.assign(bits_.size() * 64, 0.0f);
  base_ = 0;
  end_ = static_cast<DocId>(std::min<uint64_t>(uint64_t{bits_.size()} * 64, kNoMoreDocs));
  // Value after value, in the order of addition.
  in_window_.clear();
  // Only values still in the heap have postings left. The current window's bits are discarded,
  // which loses nothing: seek calls this only after searching past that window, and the
  // constructor calls it before any window.
  for (const HeapEntry& e : heap_) in_window_.push_back(e.second);
  heap_.clear();
  std::sort(in_window_.begin(), in_window_.end());
  for (const uint32_t v : in_window_) {
    scoring::Scorer& s = *values_.scorers[v];
    for (DocId d = s.doc_id(); d < end_; d = s.doc_id()) {
      // With kWindowSize a power of two, the mask rounds d down to its window's start. The
      // scorer's fill moves it past that window, ending the inner loop once its next document
      // reaches end_.
      const DocId base = d & ~(kWindowSize - 1);
      uint64_t* words = bits_.data() + base / 64;
      if (scores) {
        add_window(s, base, scoring::window_end(base), words, sums_.data() + base);
      } else {
        s.fill_window(base, std::span<uint64_t, kWindowWords>(words, kWindowWords));
      }
    }
  }
}

void TermsUnionScorer::read_whole_sorted() {
  struct Entry {
    DocId doc;
    float score;
  };
  const bool scores = values_.scoring == Scoring::Scores;
  std::vector<Entry> entries;
  // Reserves at most one entry per document, though a document held by several values adds one
  // entry per value.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(values_.postings, values_.doc_count)));
  in_window_.clear();
  for (const HeapEntry& e : heap_) in_window_.push_back(e.second);
  heap_.clear();
  std::sort(in_window_.begin(), in_window_.end());
  for (const uint32_t v : in_window_) {
    scoring::Scorer& s = *values_.scorers[v];
    for (DocId d = s.doc_id(); d != kNoMoreDocs; d = s.next()) {
      entries.push_back(Entry{d, scores ? s.score() : 1.0f});
    }
  }
  // Stable: a document's scores stay in the order of addition.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.doc < b.doc; });
  for (const Entry& e : entries) {
    if (docs_.empty() || docs_.back() != e.doc) {
      docs_.push_back(e.doc);
      // Adding to 0.0f turns a lone -0.0 into +0.0, as the disjunction's sum from 0 does.
      scores_.push_back(0.0f + e.score);
    } else {
      scores_.back() += e.score;
    }
  }
  sorted_ = true;
  at_ = 0;
}

uint64_t TermsUnionScorer::count_matches(const deletion::LiveDocs* live) const {
  uint64_t count = 0;
  if (sorted_) {
    for (size_t i = at_; i < docs_.size(); ++i) {
      count += live == nullptr || live->is_live(docs_[i]) ? 1u : 0u;
    }
    return count;
  }
  // A windowed bitset holds only one window, so counting needs the whole read.
  KEST_CHECK(whole_);
  const size_t words = bits_.size();
  if (live != nullptr) {
    // Live words past their end read as 0, and none is set at or past the
    // document count.
    const std::span<const uint64_t> l = live->words();
    const size_t n = std::min(words, l.size());
    return bits::count_and(std::span<const uint64_t>(bits_.data(), n), l.data());
  }
  const size_t full = values_.doc_count / 64;
  count = bits::count(std::span<const uint64_t>(bits_.data(), std::min(full, words)));
  const unsigned rest = values_.doc_count % 64;
  // These are the bits of the last partial word below doc_count. For example, 130 documents count
  // words 0 and 1 whole, then bits 0 and 1 of word 2.
  if (rest != 0 && full < words) {
    count += static_cast<uint64_t>(std::popcount(bits_[full] & ((uint64_t{1} << rest) - 1)));
  }
  return count;
}

uint64_t collect_union(UnionValues values, const deletion::LiveDocs* live,
                       scoring::TopDocsCollector& collector, SegmentId segment) {
  if (collector.k() == 0) {
    // Counted, nothing scored: what the scorers hold is marked whole.
    values.scoring = Scoring::Filter;
    return TermsUnionScorer(std::move(values), TermsUnionScorer::Start::Whole)
        .count_matches(live);
  }
  // Dense unions go window by window, offering early documents before later postings are read.
  // Sparse ones are read into the sorted list at once.
  const TermsUnionScorer::Start start = keeps_bits(values.postings, values.doc_count)
                                            ? TermsUnionScorer::Start::Windows
                                            : TermsUnionScorer::Start::Whole;
  TermsUnionScorer u(std::move(values), start);
  uint64_t count = 0;
  float bar = -std::numeric_limits<float>::infinity();
  for (DocId d = u.doc_id(); d != kNoMoreDocs; d = u.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    // Offered in rising document order, a score that only equals the bar
    // ranks after the top and never enters.
    const float s = u.score();
    // The returned threshold keeps scores at or below it out of later offers. A NaN score fails
    // the comparison and is still offered.
    if (!(s <= bar)) bar = collector.offer(d, segment, s);
  }
  return count;
}

}  // namespace kest::query
