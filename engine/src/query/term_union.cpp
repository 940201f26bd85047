#include "query/term_union.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <span>

#include "core/check.h"
#include "core/popcount.h"
#include "core/radix_sort.h"
#include "deletion/live_docs.h"
#include "inverted/postings_cursor.h"
#include "query/window_scorers.h"
#include "scoring/bm25_weight.h"
#include "scoring/choices.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::query {
namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) noexcept {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                       : a + b;
}

using scoring::kWindowSize;
using scoring::kWindowWords;
// Whole windows covering [0, doc_count): a window fill based at a multiple
// of 2048 below doc_count stays inside them.
size_t segment_words(uint32_t doc_count) {
  return (static_cast<size_t>(doc_count) + kWindowSize - 1) / kWindowSize * kWindowWords;
}

bool keeps_bits(uint64_t postings, uint32_t doc_count, size_t values) {
  return postings >= doc_count / kDenseDocsPerPosting &&
         postings / kDensePostingsPerValue >= values;
}

// How a union read whole at once, not leading, is read: sorted, or kept as
// bits (and sums over the whole segment).
UnionRead whole_read(const UnionShape& s) {
  if (!keeps_bits(s.postings, s.doc_count, s.values)) return UnionRead::WholeSorted;
  return s.scoring == Scoring::Scores && s.postings < s.doc_count / kDenseDocsPerScoredPosting
             ? UnionRead::WholeSorted
             : UnionRead::WholeBits;
}

// Raw lists, which cost no scorer each: read into bits rather than
// followed, when many or when following them would pass over every list
// more often than the bits hold words.
bool raw_bits_outcost_sweeps(const UnionShape& s) {
  if (s.values > kRawBitsValues) return true;
  if (s.values < 2) return false;
  const uint64_t windows = uint64_t{s.doc_count} / kWindowSize + 1;
  const uint64_t words = uint64_t{s.doc_count} / 64 + 1;
  return std::min(windows, s.postings) * s.values > words;
}

// Folds matches sorted by document, each document's in the order of
// addition, into one sum per document, from 0 as the disjunction adds
// (1.0 in filter context).
template <typename Entry>
void fold_by_document(const std::vector<Entry>& entries, bool scores, std::vector<DocId>& docs,
                      std::vector<float>& sums) {
  docs.reserve(docs.size() + entries.size());
  sums.reserve(sums.size() + entries.size());
  for (size_t i = 0; i < entries.size();) {
    const DocId d = entries[i].doc;
    float sum = 0.0f;
    for (; i < entries.size() && entries[i].doc == d; ++i) sum += entries[i].score;
    docs.push_back(d);
    sums.push_back(scores ? sum : 1.0f);
  }
}

// Hands every match of the scorer from its current document on to
// visit(doc, score), score 1.0 without scores, and leaves it exhausted. A
// term's postings are read in one loop; any other scorer a document at a
// time.
template <typename Visit>
void visit_all(scoring::Scorer& scorer, bool scores, const Visit& visit) {
  const scoring::TermAccess term = scorer.term_access();
  if (term.postings != nullptr && !scores) {
    term.postings->visit_window(scorer.doc_id(), kNoMoreDocs,
                                [&](DocId d, uint32_t) KEST_INLINE_LAMBDA { visit(d, 1.0f); });
    return;
  }
  if (term.postings != nullptr && term.uniform != nullptr) {
    const scoring::UniformBm25& u = *term.uniform;
    term.postings->visit_window(scorer.doc_id(), kNoMoreDocs,
                                [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
                                  visit(d, u.score(tf));
                                });
    return;
  }
  if (term.postings != nullptr) {
    const scoring::Bm25Weight& w = *term.weight;
    const uint8_t* norms = term.norms.data();
    const size_t n = term.norms.size();
    term.postings->visit_window(scorer.doc_id(), kNoMoreDocs,
                                [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
                                  visit(d, w.score(tf, d < n ? norms[d] : uint8_t{0}));
                                });
    return;
  }
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    visit(d, scores ? scorer.score() : 1.0f);
  }
}

// Marks the scorer's matches of [base, end) in bits indexed from base, a
// window at a time from a multiple of 2048, skipping windows it has none
// in.
void mark_window(scoring::Scorer& scorer, DocId base, DocId end, uint64_t* bits) {
  for (DocId d = scorer.doc_id(); d < end; d = scorer.doc_id()) {
    const DocId at = base + ((std::max(d, base) - base) & ~(kWindowSize - 1));
    const DocId to = std::min(end, scoring::window_end(at));
    scorer.score_window(
        at, to, std::span<uint64_t, kWindowWords>(bits + (at - base) / 64, kWindowWords), nullptr);
  }
}

// What a value's bound adds to the union's, as the disjunction sums them: a
// negative score only lowers a sum, and an unknown bound bounds nothing.
float contribution(float bound) {
  if (std::isnan(bound)) return std::numeric_limits<float>::infinity();
  return bound > 0.0f ? bound : 0.0f;
}

// The whole windows in which an average value holds about
// kLeadPostingsPerSpan postings, at least 1.
uint64_t lead_windows(uint64_t postings, uint32_t doc_count, size_t values) {
  const uint64_t n = std::max<uint64_t>(1, values);
  const uint64_t docs =
      uint64_t{doc_count} * kLeadPostingsPerSpan * n / std::max<uint64_t>(1, postings);
  return docs / kWindowSize + 1;
}

}  // namespace

UnionValues union_values(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                         uint32_t doc_count, Scoring scoring) {
  UnionValues out;
  out.doc_count = doc_count;
  out.scoring = scoring;
  for (const std::unique_ptr<ScorerSupplier>& s : suppliers) {
    out.postings = add_saturating(out.postings, s->cost());
  }
  out.suppliers = std::move(suppliers);
  return out;
}

UnionRead union_read(const UnionShape& s, const UnionUse& use) {
  using Kind = UnionUse::Kind;
  if (use.kind == Kind::Clauses) {
    // Scores are summed, and a count of two or more kept, by the
    // disjunction's scorer; a union walks windows of the clauses without
    // asking for either.
    return s.scoring == Scoring::Filter && use.minimum < 2 ? UnionRead::Window
                                                           : UnionRead::Disjunction;
  }
  if (use.kind == Kind::Check) {
    // Moved to each candidate, a union reads its lists around them; listed,
    // it reads every posting: fewer candidates than postings favour the
    // check. With scores the check has none to give.
    if (s.scoring == Scoring::Filter && s.postings > use.candidates) return UnionRead::Check;
    return union_read(s, UnionUse::as_scorer());
  }
  const bool scorer = use.kind == Kind::Scorer;
  const bool follows = s.postings / std::max<size_t>(1, s.values) >= kFollowPostingsPerValue;
  if (s.raw) {
    if (scorer) return raw_bits_outcost_sweeps(s) ? UnionRead::WholeBits : UnionRead::Follow;
    if (!use.counts_all && use.k > 0 && s.values > 1 &&
        use.k * s.values * kFirstPostingsShare < s.postings) {
      return UnionRead::FirstK;
    }
    // Collected, bits cost a pass over the words and no call per document:
    // taken well below the scorer's bar, from a posting per
    // kDenseDocsPerPosting documents.
    const uint64_t words = uint64_t{s.doc_count} / 64 + 1;
    const bool dense = s.values > 1 && s.postings * (kDenseDocsPerPosting / 64) > words;
    return raw_bits_outcost_sweeps(s) || dense ? UnionRead::WholeBits : UnionRead::Follow;
  }
  if (scorer) {
    // Values too sparse to follow are read at once when sorted entries
    // would hold them; else followed, and read whole as the fills add up.
    return !follows && whole_read(s) == UnionRead::WholeSorted ? UnionRead::WholeSorted
                                                               : UnionRead::Follow;
  }
  if (use.k == 0) {
    return keeps_bits(s.postings, s.doc_count, s.values) ? UnionRead::WholeBits
                                                         : UnionRead::WholeSorted;
  }
  // Values of kFollowPostingsPerValue postings or more lead, filling spans
  // whose sums stay in cache; sparser ones would be filled span after span
  // for a posting or two each, and are read whole, value after value.
  if (!keeps_bits(s.postings, s.doc_count, s.values)) return UnionRead::WholeSorted;
  return follows ? UnionRead::Lead : whole_read(s);
}

void merge_docs(std::vector<DocId>& docs) {
  std::vector<DocId> scratch;
  core::stable_radix_sort(docs, scratch, [](DocId d) { return d; });
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
}

namespace {

// Where each value's scores stand in the order of addition, from the values'
// bounds in list order: the disjunction's own order, stable, a value moving
// ahead only on a strictly smaller bound.
std::vector<size_t> addition_order(std::span<const float> bounds) {
  std::vector<std::pair<float, size_t>> order;
  order.reserve(bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) order.emplace_back(bounds[i], i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> out;
  out.reserve(order.size());
  for (const auto& [bound, i] : order) out.push_back(i);
  return out;
}

// The union's bound from its values' bounds in list order: their
// contributions added in the order of addition, as the disjunction of the
// bool sums its clauses' bounds. A clause beside the union is ordered by
// this bound, so the union reports it however it is read: the greatest sum
// it finds is tighter, but would put it elsewhere in that order and round
// a document's score differently from the bool's.
float bound_of_values(std::span<const float> bounds) {
  float sum = 0.0f;
  for (const size_t i : addition_order(bounds)) sum += contribution(bounds[i]);
  return sum;
}

}  // namespace

Result<UnionScorers> build_union(UnionValues values) {
  UnionScorers out;
  out.postings = values.postings;
  out.doc_count = values.doc_count;
  out.scoring = values.scoring;
  out.scorers.reserve(values.suppliers.size());
  for (std::unique_ptr<ScorerSupplier>& s : values.suppliers) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    s.reset();
    if (scorer->doc_id() != kNoMoreDocs) out.scorers.push_back(std::move(scorer));
  }
  if (out.scoring == Scoring::Filter) return out;
  std::vector<float> bounds;
  bounds.reserve(out.scorers.size());
  for (const auto& s : out.scorers) bounds.push_back(s->max_score());
  std::vector<std::unique_ptr<scoring::Scorer>> ordered;
  ordered.reserve(out.scorers.size());
  for (const size_t i : addition_order(bounds)) ordered.push_back(std::move(out.scorers[i]));
  out.scorers = std::move(ordered);
  return out;
}

UnionScorer::UnionScorer(UnionScorers values, Start start)
    : values_(std::move(values)) {
  if (values_.scoring == Scoring::Scores) {
    for (const auto& s : values_.scorers) max_score_ += contribution(s->max_score());
  } else {
    max_score_ = 1.0f;
  }
  within_ = max_score_;
  standing_.reserve(values_.scorers.size());
  standing_docs_.reserve(values_.scorers.size());
  for (size_t i = 0; i < values_.scorers.size(); ++i) {
    const DocId d = values_.scorers[i]->doc_id();
    standing_.push_back(static_cast<uint32_t>(i));
    standing_docs_.push_back(d);
    next_doc_ = std::min(next_doc_, d);
  }
  step_budget_ = values_.postings / kPostingsLeftPerStep;
  if (start == Start::Lead) {
    step_budget_ = std::numeric_limits<uint64_t>::max();
    const uint64_t windows =
        lead_windows(values_.postings, values_.doc_count, values_.scorers.size());
    span_ = static_cast<DocId>(std::min(windows, kMaxLeadWindows) * kWindowSize);
  } else if (start == Start::Whole) {
    step_budget_ = 0;
  } else if (start == Start::Window) {
    step_budget_ = std::numeric_limits<uint64_t>::max();
  }
  doc_ = seek(0);
}

UnionScorer::UnionScorer(std::vector<DocId> docs, std::vector<float> scores, float bound,
                         Scoring scoring)
    : whole_(true), sorted_(true), docs_(std::move(docs)), scores_(std::move(scores)) {
  KEST_CHECK(docs_.size() == scores_.size());
  values_.scoring = scoring;
  max_score_ = within_ = 1.0f;
  if (scoring == Scoring::Scores) {
    max_score_ = bound;
    within_ = 0.0f;
    for (const float s : scores_) within_ = std::max(within_, s);
  }
  doc_ = docs_.empty() ? kNoMoreDocs : docs_.front();
}

UnionScorer::UnionScorer(std::vector<uint64_t> words) : whole_(true), bits_(std::move(words)) {
  values_.scoring = Scoring::Filter;
  max_score_ = within_ = 1.0f;
  end_ = static_cast<DocId>(std::min<uint64_t>(uint64_t{bits_.size()} * 64, kNoMoreDocs));
  doc_ = seek(0);
}

DocId UnionScorer::next() {
  if (doc_ == kNoMoreDocs) return doc_;
  doc_ = seek(doc_ + 1);
  return doc_;
}

DocId UnionScorer::advance(DocId target) {
  if (doc_ >= target) return doc_;
  doc_ = seek(target);
  return doc_;
}

float UnionScorer::score() {
  if (values_.scoring == Scoring::Filter) return 1.0f;
  if (sorted_) return scores_[at_];
  return sums_[doc_ - base_];
}

void UnionScorer::score_window(DocId base, DocId end,
                                    std::span<uint64_t, kWindowWords> words, float* scores) {
  DocId d = advance(base);
  while (d < end) {
    // Without scores, the bits kept are copied a word at a time where they
    // line up with the window's.
    if (scores == nullptr && !sorted_ && (base - base_) % 64 == 0) {
      const DocId stop = std::min(end, end_);
      copy_bits(d, stop, base, words.data());
      d = doc_ = seek(stop);
      continue;
    }
    const uint32_t bit = d - base;
    words[bit / 64] |= uint64_t{1} << (bit % 64);
    if (scores != nullptr) scores[bit] = score();
    d = next();
  }
}

void UnionScorer::copy_bits(DocId from, DocId stop, DocId base, uint64_t* words) const {
  for (uint64_t at = from; at < stop;) {
    const unsigned offset = static_cast<unsigned>((at - base) % 64);
    const uint64_t word_end = std::min<uint64_t>(stop, at - offset + 64);
    uint64_t w = bits_[(at - base_) / 64] >> offset << offset;
    const uint64_t kept = word_end - (at - offset);
    if (kept < 64) w &= (uint64_t{1} << kept) - 1;
    words[(at - base) / 64] |= w;
    at = word_end;
  }
}

DocId UnionScorer::seek(DocId from) {
  while (true) {
    if (sorted_) {
      // Galloping from where the last seek ended: a next() finds its
      // document one entry on, where a search of the whole rest took
      // twenty probes per match of a list of a million.
      const size_t n = docs_.size();
      if (at_ < n && docs_[at_] < from) {
        size_t low = at_ + 1;
        size_t step = 1;
        while (low + step - 1 < n && docs_[low + step - 1] < from) {
          low += step;
          step *= 2;
        }
        const size_t high = std::min(n, low + step - 1);
        at_ = static_cast<size_t>(
            std::lower_bound(docs_.begin() + static_cast<std::ptrdiff_t>(low),
                             docs_.begin() + static_cast<std::ptrdiff_t>(high), from) -
            docs_.begin());
      }
      return at_ < n ? docs_[at_] : kNoMoreDocs;
    }
    if (from < end_) {
      const DocId d = next_bit(std::max(from, base_));
      if (d != kNoMoreDocs || whole_) return d;
      from = end_;
    }
    if (whole_ || standing_.empty()) return kNoMoreDocs;
    if (steps_ >= step_budget_) {
      read_whole();
      continue;
    }
    // From a multiple of 64, so that windows of callers line up with it.
    fill_window_from(std::max(from, next_doc_) & ~DocId{63});
  }
}

DocId UnionScorer::next_bit(DocId from) const {
  const size_t at = from - base_;
  size_t word = at / 64;
  if (word >= bits_.size()) return kNoMoreDocs;
  uint64_t b = bits_[word] & (~uint64_t{0} << (at % 64));
  while (b == 0) {
    if (++word == bits_.size()) return kNoMoreDocs;
    b = bits_[word];
  }
  const uint64_t d = uint64_t{base_} + word * 64 + static_cast<uint64_t>(std::countr_zero(b));
  return d < end_ ? static_cast<DocId>(d) : kNoMoreDocs;
}

namespace {

// Adds a term's postings of [base, end) to bits and sums (indexed from
// base) as they are read: score(doc, tf) is the term scorer's own score.
template <typename Score>
KEST_ALWAYS_INLINE void add_postings(scoring::TermPostings& postings, DocId base, DocId end,
                                     uint64_t* bits, float* sums, const Score& score) {
  postings.visit_window(base, end, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
    const uint32_t slot = d - base;
    const uint64_t bit = uint64_t{1} << (slot % 64);
    uint64_t& word = bits[slot / 64];
    const float s = score(d, tf);
    // From 0, as the disjunction adds: 0 + -0.0 is +0.0.
    sums[slot] = (word & bit) != 0 ? sums[slot] + s : 0.0f + s;
    word |= bit;
  });
}

}  // namespace

void UnionScorer::add_window(scoring::Scorer& scorer, DocId base, DocId end, uint64_t* bits,
                                  float* sums) {
  // A term's postings are read straight into the sums; any other scorer
  // (a repeated value's boost, a value answered by a column) fills its own
  // window first.
  const scoring::TermAccess term = scorer.term_access();
  if (term.postings != nullptr && term.uniform != nullptr) {
    const scoring::UniformBm25& u = *term.uniform;
    add_postings(*term.postings, base, end, bits, sums,
                 [&u](DocId, uint32_t tf) KEST_INLINE_LAMBDA { return u.score(tf); });
    return;
  }
  if (term.postings != nullptr) {
    const scoring::Bm25Weight& w = *term.weight;
    const uint8_t* norms = term.norms.data();
    const size_t n = term.norms.size();
    add_postings(*term.postings, base, end, bits, sums,
                 [&w, norms, n](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
                   return w.score(tf, d < n ? norms[d] : uint8_t{0});
                 });
    return;
  }
  // Window by window, each at a multiple of 2048 from base, skipping those
  // the scorer has no match in.
  for (DocId d = scorer.doc_id(); d < end; d = scorer.doc_id()) {
    const DocId at = base + ((std::max(d, base) - base) & ~(kWindowSize - 1));
    const DocId to = std::min(end, scoring::window_end(at));
    uint64_t* const at_bits = bits + (at - base) / 64;
    float* const at_sums = sums + (at - base);
    one_bits_.fill(0);
    scorer.score_window(at, to, one_bits_, one_scores_.data());
    for (size_t w = 0; w < kWindowWords; ++w) {
      const uint64_t fresh = one_bits_[w];
      if (fresh == 0) continue;
      const uint64_t had = at_bits[w];
      at_bits[w] = had | fresh;
      for (uint64_t b = fresh; b != 0; b &= b - 1) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(b));
        const size_t slot = w * 64 + bit;
        at_sums[slot] = ((had >> bit) & 1) != 0 ? at_sums[slot] + one_scores_[slot]
                                                : 0.0f + one_scores_[slot];
      }
    }
  }
}

void UnionScorer::fill_window_from(DocId base) {
  base_ = base;
  end_ = static_cast<DocId>(std::min<uint64_t>(uint64_t{base} + span_, kNoMoreDocs));
  bits_.assign(span_ / 64, 0);
  const bool scores = values_.scoring == Scoring::Scores;
  if (scores) sums_.resize(span_);
  // In the order of addition; the exhausted dropped as the pass goes.
  DocId smallest = kNoMoreDocs;
  size_t kept = 0;
  for (size_t i = 0; i < standing_.size(); ++i) {
    const uint32_t v = standing_[i];
    DocId d = standing_docs_[i];
    if (d < end_) {
      scoring::Scorer& s = *values_.scorers[v];
      if (scores) {
        add_window(s, base_, end_, bits_.data(), sums_.data());
      } else {
        mark_window(s, base_, end_, bits_.data());
      }
      d = s.doc_id();
      ++steps_;
    }
    if (d == kNoMoreDocs) continue;
    standing_[kept] = v;
    standing_docs_[kept] = d;
    ++kept;
    smallest = std::min(smallest, d);
  }
  // The pass itself costs too: over many values with few postings each,
  // most of it finds nothing to fill.
  steps_ += standing_.size() / kValuesPassedPerStep;
  standing_.resize(kept);
  standing_docs_.resize(kept);
  next_doc_ = smallest;
}

void UnionScorer::read_whole() {
  whole_ = true;
  // A sum per document of the segment is written whole before a posting is
  // added: megabytes of cold memory for a union of a few thousand postings.
  if (whole_read(UnionShape{values_.postings, values_.doc_count, values_.scorers.size(),
                            values_.scoring, false}) == UnionRead::WholeSorted) {
    scoring::count_choice(scoring::Choice::UnionWholeSorted);
    read_whole_sorted();
    return;
  }
  scoring::count_choice(scoring::Choice::UnionWholeBits);
  bits_.assign(segment_words(values_.doc_count), 0);
  const bool scores = values_.scoring == Scoring::Scores;
  if (scores) sums_.assign(bits_.size() * 64, 0.0f);
  base_ = 0;
  end_ = static_cast<DocId>(std::min<uint64_t>(uint64_t{bits_.size()} * 64, kNoMoreDocs));
  // Value after value, in the order of addition, each list in one pass.
  for (const uint32_t v : standing_) {
    scoring::Scorer& s = *values_.scorers[v];
    if (scores) {
      add_window(s, 0, end_, bits_.data(), sums_.data());
    } else {
      mark_window(s, 0, end_, bits_.data());
    }
  }
  standing_.clear();
  standing_docs_.clear();
}

void UnionScorer::read_whole_sorted() {
  struct Entry {
    DocId doc;
    float score;
  };
  const bool scores = values_.scoring == Scoring::Scores;
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(values_.postings, values_.doc_count)));
  for (const uint32_t v : standing_) {
    visit_all(*values_.scorers[v], scores,
              [&entries](DocId d, float score) { entries.push_back(Entry{d, score}); });
  }
  standing_.clear();
  standing_docs_.clear();
  // Stable: a document's scores stay in the order of addition.
  std::vector<Entry> scratch;
  core::stable_radix_sort(entries, scratch, [](const Entry& e) { return e.doc; });
  fold_by_document(entries, scores, docs_, scores_);
  sorted_ = true;
  at_ = 0;
}

namespace {

// The live matches counted, each value's scorer built, read and dropped in
// turn, no score computed: bits of the segment, or sorted documents.
Result<uint64_t> count_union(UnionValues values, UnionRead read,
                             const deletion::LiveDocs* live) {
  const bool bits = read == UnionRead::WholeBits;
  std::vector<uint64_t> words(bits ? segment_words(values.doc_count) : 0, 0);
  const DocId end = static_cast<DocId>(std::min<uint64_t>(uint64_t{words.size()} * 64, kNoMoreDocs));
  std::vector<DocId> docs;
  for (std::unique_ptr<ScorerSupplier>& s : values.suppliers) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    s.reset();
    if (bits) {
      mark_window(*scorer, 0, end, words.data());
      continue;
    }
    visit_all(*scorer, false, [&docs](DocId d, float) { docs.push_back(d); });
  }
  if (!bits) {
    merge_docs(docs);
    uint64_t count = 0;
    for (const DocId d : docs) count += live == nullptr || live->is_live(d) ? 1u : 0u;
    return count;
  }
  if (live != nullptr) {
    // Live words past their end read as 0, and none is set at or past the
    // document count.
    const std::span<const uint64_t> l = live->words();
    return bits::count_and(std::span<const uint64_t>(words.data(), std::min(words.size(), l.size())),
                           l.data());
  }
  const size_t full = std::min<size_t>(values.doc_count / 64, words.size());
  uint64_t count = bits::count(std::span<const uint64_t>(words.data(), full));
  const unsigned rest = values.doc_count % 64;
  if (rest != 0 && full < words.size()) {
    count += static_cast<uint64_t>(std::popcount(words[full] & ((uint64_t{1} << rest) - 1)));
  }
  return count;
}

struct ScoredEntry {
  DocId doc;
  uint32_t value;  // among the values with a match, in list order
  float score;
};

// Puts each run of one document's entries in the order of addition. Few
// documents hold several values of a list sparse enough to be sorted, so
// the values' order is only worked out when one does.
void order_shared_documents(std::vector<ScoredEntry>& entries, std::span<const float> bounds) {
  std::vector<uint32_t> rank;
  for (size_t i = 0; i < entries.size();) {
    size_t end = i + 1;
    while (end < entries.size() && entries[end].doc == entries[i].doc) ++end;
    if (end - i > 1) {
      if (rank.empty()) {
        const std::vector<size_t> order = addition_order(bounds);
        rank.resize(order.size());
        for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<uint32_t>(r);
      }
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                entries.begin() + static_cast<std::ptrdiff_t>(end),
                [&](const ScoredEntry& a, const ScoredEntry& b) {
                  return rank[a.value] < rank[b.value];
                });
    }
    i = end;
  }
}

// Every match with its score, each value's scorer built, read and dropped in
// turn; sorted by document, each document's scores in the order of addition.
// bounds: the values' bounds, of those with a match, in list order.
Result<std::vector<ScoredEntry>> sorted_entries(UnionValues values, std::vector<float>& bounds) {
  const bool scores = values.scoring == Scoring::Scores;
  std::vector<ScoredEntry> entries;
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(values.postings, values.doc_count)));
  for (std::unique_ptr<ScorerSupplier>& s : values.suppliers) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    s.reset();
    if (scorer->doc_id() == kNoMoreDocs) continue;
    const auto value = static_cast<uint32_t>(bounds.size());
    bounds.push_back(scores ? scorer->max_score() : 0.0f);
    visit_all(*scorer, scores, [&entries, value](DocId d, float score) {
      entries.push_back(ScoredEntry{d, value, score});
    });
  }
  // Added value after value in list order: sorted stably by document, a
  // document's entries stay in list order.
  std::vector<ScoredEntry> scratch;
  core::stable_radix_sort(entries, scratch, [](const ScoredEntry& e) { return e.doc; });
  if (scores) order_shared_documents(entries, bounds);
  return entries;
}

// Every match, ascending, with its score: the sorted entries folded into
// one sum per document, from 0 in the order of addition (1.0 in filter
// context).
struct SortedMatches {
  std::vector<DocId> docs;
  std::vector<float> sums;
  float bound = 1.0f;  // the union's, as following its values
};

Result<SortedMatches> sorted_matches(UnionValues values) {
  const bool scores = values.scoring == Scoring::Scores;
  std::vector<float> bounds;
  KEST_ASSIGN_OR_RETURN(const std::vector<ScoredEntry> entries,
                        sorted_entries(std::move(values), bounds));
  SortedMatches out;
  fold_by_document(entries, scores, out.docs, out.sums);
  if (scores) out.bound = bound_of_values(bounds);
  return out;
}

// Offers a match to the collector unless its score cannot enter: offered
// in rising document order, a score that only equals the bar ranks after
// the top and never enters.
void offer(scoring::TopDocsCollector& collector, SegmentId segment, DocId doc, float score,
           float& bar) {
  if (!(score <= bar)) bar = collector.offer(doc, segment, score);
}

}  // namespace

Result<std::unique_ptr<scoring::Scorer>> union_scorer(UnionValues values) {
  if (union_read(union_shape(values), UnionUse::as_scorer()) == UnionRead::WholeSorted) {
    scoring::count_choice(scoring::Choice::UnionWholeSorted);
    const Scoring mode = values.scoring;
    KEST_ASSIGN_OR_RETURN(SortedMatches m, sorted_matches(std::move(values)));
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<UnionScorer>(std::move(m.docs), std::move(m.sums), m.bound, mode));
  }
  KEST_ASSIGN_OR_RETURN(UnionScorers scorers, build_union(std::move(values)));
  return std::unique_ptr<scoring::Scorer>(std::make_unique<UnionScorer>(std::move(scorers)));
}

Result<uint64_t> collect_union(UnionValues values, const deletion::LiveDocs* live,
                               scoring::TopDocsCollector& collector, SegmentId segment) {
  const UnionRead read =
      union_read(union_shape(values), UnionUse::collected(collector.k(), collector.counts_all()));
  if (collector.k() == 0) {
    scoring::count_choice(scoring::Choice::UnionCounted);
    return count_union(std::move(values), read, live);
  }
  uint64_t count = 0;
  float bar = -std::numeric_limits<float>::infinity();
  if (read == UnionRead::WholeSorted) {
    scoring::count_choice(scoring::Choice::UnionSorted);
    KEST_ASSIGN_OR_RETURN(const SortedMatches m, sorted_matches(std::move(values)));
    for (size_t i = 0; i < m.docs.size(); ++i) {
      if (live != nullptr && !live->is_live(m.docs[i])) continue;
      ++count;
      offer(collector, segment, m.docs[i], m.sums[i], bar);
    }
    return count;
  }
  // Leading, the union fills its spans in order: each value's postings are
  // read once either way, and a span's sums stay in cache where sums over
  // the whole segment would be reached at random.
  const UnionScorer::Start start =
      read == UnionRead::Lead ? UnionScorer::Start::Lead : UnionScorer::Start::Whole;
  if (start == UnionScorer::Start::Lead) scoring::count_choice(scoring::Choice::UnionLead);
  KEST_ASSIGN_OR_RETURN(UnionScorers scorers, build_union(std::move(values)));
  UnionScorer u(std::move(scorers), start);
  for (DocId d = u.doc_id(); d != kNoMoreDocs; d = u.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    offer(collector, segment, d, u.score(), bar);
  }
  return count;
}

namespace {

// Sets the bit of every document of a raw posting list below doc_count,
// reading it in one loop with no frequency or position kept. Documents past
// the segment's count can only come from damage; they rise strictly, so
// none after them counts either.
void or_list(std::span<const uint8_t> list, uint32_t doc_count, uint64_t* words) {
  inverted::postings::PostingCursor cursor = inverted::postings::PostingCursor::open(list);
  DocId doc = 0;
  uint32_t tf = 0;
  if (!cursor.read(doc, tf)) return;
  const auto set = [words, doc_count](DocId d, uint32_t) {
    if (d < doc_count) [[likely]]
      words[d / 64] |= uint64_t{1} << (d % 64);
  };
  if (cursor.inline_positions()) {
    cursor.visit_below<true>(kNoMoreDocs, doc, tf, set);
  } else {
    cursor.visit_below<false>(kNoMoreDocs, doc, tf, set);
  }
}

// Offers the live documents of the bits in order, each scoring 1.0, while
// the collector takes them, then counts the rest; answers the live matches.
uint64_t offer_bits(std::span<const uint64_t> words, const deletion::LiveDocs* live,
                    scoring::TopDocsCollector& collector, SegmentId segment) {
  const std::span<const uint64_t> live_words =
      live != nullptr ? live->words() : std::span<const uint64_t>();
  uint64_t count = 0;
  bool saturated = refuses(collector, 1.0f);
  for (size_t w = 0; w < words.size(); ++w) {
    uint64_t bits = words[w];
    if (live != nullptr) bits &= w < live_words.size() ? live_words[w] : 0;
    count += offer_constant_bits(bits, static_cast<DocId>(w * 64), 1.0f,
                                 ScoreSink{collector, segment}, saturated);
  }
  return count;
}

// The raw lists ORed into bits over the segment.
std::vector<uint64_t> raw_bits(const RawLists& raw) {
  std::vector<uint64_t> words((size_t{raw.doc_count} + 63) / 64, 0);
  for (const RawList& l : raw.lists) {
    or_list(raw.postings.subspan(l.offset), raw.doc_count, words.data());
  }
  return words;
}

// The first collector.k() live documents of each raw list, merged and
// offered: every match scores alike, so without a total to count the top k
// are among them. Answers how many were offered, every match when that is
// fewer than k. A balanced tree of the k smallest met so far cuts each list
// off at its largest; gathering the heads and merging them with the radix
// sort of lists read whole measured 1.16-1.33x slower.
uint64_t offer_first_k(const RawLists& raw, const deletion::LiveDocs* live,
                       scoring::TopDocsCollector& collector, SegmentId segment) {
  using inverted::postings::PostingCursor;
  const uint64_t k = collector.k();
  // Once there are k, a list is read only below the largest of them (lists
  // ascend).
  std::set<DocId> firsts;
  for (const RawList& l : raw.lists) {
    PostingCursor cursor = PostingCursor::open(raw.postings.subspan(l.offset));
    DocId doc = 0;
    uint32_t tf = 0;
    // Documents past the segment's count can only come from damage.
    while (cursor.read(doc, tf) && doc < raw.doc_count) {
      if (firsts.size() == k && doc >= *firsts.rbegin()) {
        // The list's documents from here on go uncounted.
        if (doc > *firsts.rbegin() || cursor.remaining() > 0) collector.note_skipped();
        break;
      }
      if (live != nullptr && !live->is_live(doc)) continue;
      if (firsts.insert(doc).second && firsts.size() > k) {
        // A match dropped for a smaller one goes uncounted.
        firsts.erase(std::prev(firsts.end()));
        collector.note_skipped();
      }
    }
  }
  // Fewer than k in all means no list was cut short: they are every match.
  uint64_t count = 0;
  for (const DocId d : firsts) {
    if (refuses(collector, 1.0f)) {
      collector.note_skipped();
      break;
    }
    collector.offer(d, segment, 1.0f);
    ++count;
  }
  return count;
}

// The scorer loop of a raw union, offering only while the collector takes a
// 1.0; past that, counting on when it must count all.
uint64_t offer_scorer(scoring::Scorer& scorer, const deletion::LiveDocs* live,
                      scoring::TopDocsCollector& collector, SegmentId segment) {
  uint64_t count = 0;
  bool saturated = refuses(collector, 1.0f);
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    if (saturated) continue;
    collector.offer(d, segment, 1.0f);
    if (refuses(collector, 1.0f)) {
      saturated = true;
      if (!collector.counts_all()) {
        // The rest goes uncounted, if there is any.
        if (scorer.next() != kNoMoreDocs) collector.note_skipped();
        break;
      }
    }
  }
  return count;
}

// The raw lists followed, each a scorer of its own.
std::unique_ptr<scoring::Scorer> followed_raw_lists(const RawLists& raw) {
  UnionScorers values;
  values.postings = raw.total;
  values.doc_count = raw.doc_count;
  values.scoring = Scoring::Filter;
  values.scorers.reserve(raw.lists.size());
  for (const RawList& l : raw.lists) {
    auto s = std::make_unique<scoring::FilterScorer>(
        inverted::postings::PostingCursor::open(raw.postings.subspan(l.offset)));
    if (s->doc_id() != kNoMoreDocs) values.scorers.push_back(std::move(s));
  }
  if (values.scorers.size() == 1) return std::move(values.scorers.front());
  return std::make_unique<UnionScorer>(std::move(values));
}

}  // namespace

UnionShape union_shape(const UnionValues& values) {
  return UnionShape{values.postings, values.doc_count, values.suppliers.size(), values.scoring,
                    false};
}

UnionShape union_shape(const RawLists& raw) {
  return UnionShape{raw.total, raw.doc_count, raw.lists.size(), Scoring::Filter, true};
}

std::unique_ptr<scoring::Scorer> raw_union_scorer(const RawLists& raw) {
  if (union_read(union_shape(raw), UnionUse::as_scorer()) == UnionRead::WholeBits) {
    return std::make_unique<UnionScorer>(raw_bits(raw));
  }
  return followed_raw_lists(raw);
}

uint64_t collect_raw_union(const RawLists& raw, const deletion::LiveDocs* live,
                           scoring::TopDocsCollector& collector, SegmentId segment) {
  switch (union_read(union_shape(raw), UnionUse::collected(collector.k(), collector.counts_all()))) {
    case UnionRead::FirstK: return offer_first_k(raw, live, collector, segment);
    case UnionRead::WholeBits: return offer_bits(raw_bits(raw), live, collector, segment);
    default: break;
  }
  const std::unique_ptr<scoring::Scorer> scorer = raw_union_scorer(raw);
  return offer_scorer(*scorer, live, collector, segment);
}

}  // namespace kest::query
