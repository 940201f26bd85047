#include "scoring/max_score_bulk_scorer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/popcount.h"
#include "deletion/live_docs.h"
#include "scoring/block_bounds.h"
#include "scoring/choices.h"
#include "scoring/term_scorers.h"
#include "scoring/top_docs_collector.h"

namespace kest::scoring {
namespace {

// What a clause's bound adds to the bound of a document it may or may not
// match: a negative bound counts as 0 (the document may be matched without
// the clause), an unknown one as unbounded. The same rule as WAND's.
float contribution(float bound) {
  if (std::isnan(bound)) return std::numeric_limits<float>::infinity();
  return bound > 0.0f ? bound : 0.0f;
}

// The live bits of the 64 documents from word index w on; 0 past the words.
uint64_t live_word(const deletion::LiveDocs* live, size_t w) {
  if (live == nullptr) return ~uint64_t{0};
  const std::span<const uint64_t> words = live->words();
  return w < words.size() ? words[w] : 0;
}

// A term's matches in [base, end) into window bits, with their frequencies.
// Out of line: inside the window scorer the loop's state did not fit the
// registers and was reloaded from the stack on every entry.
KEST_NOINLINE void read_window(TermPostings& postings, DocId base, DocId end, uint64_t* words,
                               uint32_t* tf) {
  // Captured by value: a store to tf could otherwise alias base.
  postings.visit_window(base, end, [words, tf, base](DocId d, uint32_t f) KEST_INLINE_LAMBDA {
    const uint32_t bit = d - base;
    words[bit >> 6] |= uint64_t{1} << (bit & 63);
    tf[bit] = f;
  });
}

// Hands visit(slot, score) each of the term's matches in [base, end),
// with its score computed by the term scorer's own arithmetic only when
// wanted(slot) holds (0 otherwise), and leaves the term after end. rows,
// when not null, holds the scores of tf 1 to row_tf at each norm byte (a
// row of 256 per tf), computed by that arithmetic: a load in place of a
// division for the frequencies most postings have.
template <typename Wanted, typename Visit>
KEST_ALWAYS_INLINE void visit_term(const TermAccess& a, DocId base, DocId end,
                                   const Wanted& wanted, const Visit& visit,
                                   const float* rows = nullptr, uint32_t row_tf = 0) {
  if (a.uniform != nullptr) {
    const UniformBm25& u = *a.uniform;
    a.postings->visit_window(base, end, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
      const uint32_t p = d - base;
      if (wanted(p)) visit(p, u.score(tf));
    });
    return;
  }
  const Bm25Weight& w = *a.weight;
  const uint8_t* norms = a.norms.data();
  const size_t count = a.norms.size();
  if (rows != nullptr) {
    a.postings->visit_window(base, end, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
      const uint32_t p = d - base;
      if (!wanted(p)) return;
      const uint8_t norm = d < count ? norms[d] : uint8_t{0};
      visit(p, tf - 1 < row_tf ? rows[(tf - 1) * 256 + norm] : w.score(tf, norm));
    });
    return;
  }
  a.postings->visit_window(base, end, [&](DocId d, uint32_t tf) KEST_INLINE_LAMBDA {
    const uint32_t p = d - base;
    if (wanted(p)) visit(p, w.score(tf, d < count ? norms[d] : uint8_t{0}));
  });
}

// The term's score at its current document.
KEST_ALWAYS_INLINE float term_score(const TermAccess& a) {
  const TermPostings& t = *a.postings;
  if (a.uniform != nullptr) return a.uniform->score(t.tf());
  const DocId d = t.doc();
  return a.weight->score(t.tf(), d < a.norms.size() ? a.norms[d] : uint8_t{0});
}

bool bit_at(const WindowWords& words, uint32_t p) {
  return ((words[p >> 6] >> (p & 63)) & 1) != 0;
}

// Offers doc scoring s unless s is below h (a match passed over, noted as
// a skip), and raises h to the minimum of a full collector. Answers 1 when
// offered.
KEST_ALWAYS_INLINE uint64_t offer_reaching(TopDocsCollector& collector, SegmentId segment,
                                           DocId doc, float s, float& h) {
  if (s < h) {
    collector.note_skipped();
    return 0;
  }
  const float m = collector.offer(doc, segment, s);
  if (collector.full() && m > h) h = m;
  return 1;
}

}  // namespace

MaxScoreBulkScorer::MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers) {
  std::vector<std::pair<float, size_t>> order;
  for (size_t i = 0; i < scorers.size(); ++i) {
    if (scorers[i]->doc_id() != kNoMoreDocs) order.emplace_back(scorers[i]->max_score(), i);
  }
  // WAND's order: stable, a clause moving ahead only on a strictly smaller
  // bound, so a NaN bound never moves.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  all_terms_ = true;
  for (const auto& [bound, index] : order) {
    scorers_.push_back(std::move(scorers[index]));
    docs_.push_back(scorers_.back()->doc_id());
    max_.push_back(contribution(bound));
    const TermAccess access = scorers_.back()->term_access();
    all_terms_ = all_terms_ && access.postings != nullptr;
    terms_.push_back(access);
  }
  prefix_.assign(scorers_.size() + 1, 0.0f);
  if (all_terms_ && scorers_.size() > kMaxSubsetClauses) {
    bound_.assign(kWindowSize, 0.0f);
    sum_.assign(kWindowSize, 0.0f);
    if (scorers_.size() <= kMaxPartClauses) {
      part_bounds_.assign(scorers_.size() * kWindowParts, 0.0f);
      block_at_.assign(scorers_.size(), 0);
      rows_at_.assign(scorers_.size(), kNoRows);
    }
  }
  // Each clause that is no term with the bounds of all the others summed,
  // in the score's order, for pass_minimums.
  for (size_t j = 0; j < scorers_.size(); ++j) {
    if (terms_[j].postings != nullptr) continue;
    float others = 0.0f;
    for (size_t i = 0; i < scorers_.size(); ++i) {
      if (i != j) others += max_[i];
    }
    nested_.push_back({j, others, 0.0f});
  }
  if (scorers_.size() > kMaxNarrowClauses) {
    // The per-clause buffers below would take 32 KB a clause.
    clause_scores_.assign(kWindowSize, 0.0f);
    return;
  }
  if (all_terms_ && scorers_.size() <= kMaxSubsetClauses) {
    // The weight's own arithmetic per (tf, norm byte), so that a table score
    // has the bits of a computed one.
    score_table_.resize(scorers_.size() * kTableTf * 256);
    for (size_t i = 0; i < scorers_.size(); ++i) {
      if (terms_[i].weight == nullptr) continue;
      for (uint32_t tf = 1; tf <= kTableTf; ++tf) {
        for (uint32_t norm = 0; norm < 256; ++norm) {
          score_table_[(i * kTableTf + tf - 1) * 256 + norm] =
              terms_[i].weight->score(tf, static_cast<uint8_t>(norm));
        }
      }
    }
  }
  scores_.assign(scorers_.size() * kWindowSize, 0.0f);
  known_.assign(scorers_.size() * kWindowSize, 0.0f);
  tf_.assign(scorers_.size() * kWindowSize, 0);
  window_bound_.assign(scorers_.size(), 0.0f);
  folded_.assign((scorers_.size() + 1) * kWindowSize, 0.0f);
  slot_.assign(kWindowSize, 0);
  targets_.assign(kWindowSize, 0);
  words_.assign(scorers_.size(), WindowWords{});
}

uint64_t MaxScoreBulkScorer::score(TopDocsCollector& collector, SegmentId segment,
                                   uint32_t doc_count, const deletion::LiveDocs* live,
                                   bool prune) {
  const size_t n = scorers_.size();
  doc_count_ = doc_count;
  // The windows' choices add up here and are counted once, on the way out.
  struct CountChoices {
    const MaxScoreBulkScorer& bulk;
    ~CountChoices() {
      if (bulk.read_whole_count_ != 0) {
        count_choice(Choice::MaxScoreTermsWhole, bulk.read_whole_count_);
      }
      if (bulk.walked_count_ != 0) count_choice(Choice::MaxScoreTermsWalked, bulk.walked_count_);
      if (bulk.summed_count_ != 0) count_choice(Choice::MaxScoreTermsSummed, bulk.summed_count_);
      if (bulk.parts_skipped_count_ != 0) {
        count_choice(Choice::MaxScorePartsSkipped, bulk.parts_skipped_count_);
      }
    }
  } count_choices{*this};
  // A clause told a minimum by pass_minimums skips on its own.
  struct NoteNestedSkips {
    const MaxScoreBulkScorer& bulk;
    TopDocsCollector& collector;
    ~NoteNestedSkips() {
      for (const NestedClause& c : bulk.nested_) {
        if (c.passed != 0.0f && bulk.scorers_[c.clause]->skipped()) collector.note_skipped();
      }
    }
  } note_nested_skips{*this, collector};
  uint64_t count = 0;
  DocId c = 0;
  float h = 0.0f;
  while (true) {
    // No clause matches below its current document: jump to the first.
    DocId first = kNoMoreDocs;
    steps_ += 3 * n;
    for (DocId d : docs_) first = std::min(first, d);
    if (first >= doc_count) return count;
    c = std::max(c, first);
    // Windows start at a multiple of 64 so that live words line up.
    const DocId base = c & ~DocId{63};
    const DocId end = static_cast<DocId>(std::min<uint64_t>(doc_count, uint64_t{base} + kWindowSize));
    if (collector.k() == 0) {
      count += count_window(live, base, end);
    } else {
      h = 0.0f;
      if (prune && collector.full()) {
        const float m = collector.min_competitive_score();
        if (m > 0.0f) h = m;
      }
      size_t non_essential = 0;
      bool competitive = true;
      prefix_[0] = 0.0f;
      if (h > 0.0f) {
        non_essential = n;
        for (size_t i = 0; i < n; ++i) {
          const float b = docs_[i] == kNoMoreDocs
                              ? 0.0f
                              : std::min(contribution(scorers_[i]->max_score_within(base, end)),
                                         max_[i]);
          const float total = prefix_[i] + b;
          if (total >= h) {
            non_essential = i;
            break;
          }
          prefix_[i + 1] = total;
        }
        competitive = non_essential < n;
        if (!nested_.empty()) pass_minimums(h);
      }
      // With no essential document in the window the next window follows
      // it: jumping to the next essential document would skip documents
      // that the non-essential clauses may score high there, their bounds
      // being this window's only. Windows holding no document of any clause
      // are jumped at the top of the loop.
      bool essential_here = false;
      for (size_t i = non_essential; i < n; ++i) essential_here = essential_here || docs_[i] < end;
      if (competitive && essential_here) {
        count += score_window(collector, segment, live, prune, base, end, non_essential, h);
      } else if (first < end) {
        // The window's documents go unread.
        collector.note_skipped();
      }
    }
    if (end >= doc_count) return count;
    c = end;
  }
}

void MaxScoreBulkScorer::pass_minimums(float h) {
  // A document scores the clauses' scores summed from 0 in one order, each
  // addition rounding by at most 2^-24 of the sum so far; with every other
  // clause at its bound the sum stays below h once the clause's score is
  // below h less the others' bound by more than all that rounding (the
  // others' own sum rounded too, and so do the subtractions here). The
  // margin takes every rounding at the size of h, which is above each sum
  // that counts here.
  const float margin =
      h * (static_cast<float>(2 * scorers_.size() + 16) * 0x1p-24f);
  for (NestedClause& c : nested_) {
    steps_ += 1;
    const float m = (h - c.others) - margin;
    if (!(m > c.passed) || docs_[c.clause] == kNoMoreDocs) continue;
    if (c.passed == 0.0f) count_choice(Choice::WindowClauseMinimum);
    c.passed = m;
    scorers_[c.clause]->set_min_competitive_score(m);
    docs_[c.clause] = scorers_[c.clause]->doc_id();
  }
}

uint64_t MaxScoreBulkScorer::score_window(TopDocsCollector& collector, SegmentId segment,
                                          const deletion::LiveDocs* live, bool prune, DocId base,
                                          DocId end, size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  if (h > 0.0f && all_terms_ && n > kMaxSubsetClauses) {
    return score_term_sums(collector, segment, live, base, end, non_essential, h);
  }
  if (n > kMaxNarrowClauses) {
    return score_wide(collector, segment, live, prune, base, end, non_essential, h);
  }
  const size_t first_word = base / 64;
  if (h > 0.0f && all_terms_ && n <= kMaxSubsetClauses && read_whole(base, end, non_essential)) {
    return score_dense(collector, segment, live, base, end, non_essential, h);
  }
  WindowWords any{};
  for (size_t i = non_essential; i < n; ++i) {
    if (docs_[i] >= end) continue;
    scorers_[i]->score_window(base, end, words_[i], &scores_[i * kWindowSize]);
    docs_[i] = scorers_[i]->doc_id();
    for (size_t w = 0; w < kWindowWords; ++w) any[w] |= words_[i][w];
  }
  for (size_t w = 0; w < kWindowWords; ++w) any[w] &= live_word(live, first_word + w);
  uint64_t count = 0;
  if (h > 0.0f) {
    count = score_pruned(collector, segment, any, base, end, non_essential, h);
  } else {
    // Nothing is skipped yet, so every clause is essential; the threshold
    // may rise as the collector fills.
    for (size_t w = 0; w < kWindowWords; ++w) {
      for (uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
        const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        float s = 0.0f;
        steps_ += n;
        for (size_t i = 0; i < n; ++i) s += essential_score(i, p);
        if (h > 0.0f && s < h) {
          collector.note_skipped();
          continue;
        }
        const float m = collector.offer(base + static_cast<DocId>(p), segment, s);
        ++count;
        if (prune && collector.full() && m > h) h = m;
      }
    }
  }
  for (size_t i = non_essential; i < n; ++i) words_[i].fill(0);
  return count;
}

bool MaxScoreBulkScorer::read_whole(DocId base, DocId end, size_t non_essential) const {
  // Each term's entries in the window, were they spread evenly over the
  // documents left. The non-essential clauses' entries are weighed against
  // the candidates that checking them one by one would cost, at most the
  // essential clauses' entries: reading an entry costs a few nanoseconds,
  // checking a candidate (its bounds, an advance into a block, the
  // compaction) several times that.
  constexpr uint64_t kCandidateCost = 8;
  uint64_t entries = 0;
  uint64_t candidates = 0;
  for (size_t i = 0; i < scorers_.size(); ++i) {
    if (docs_[i] >= end) continue;
    const uint64_t left = uint64_t{doc_count_} - docs_[i];
    const uint64_t e = (uint64_t{terms_[i].postings->remaining()} + 1) * (end - base) /
                       std::max<uint64_t>(left, 1);
    (i < non_essential ? entries : candidates) += e;
  }
  return entries <= kCandidateCost * candidates;
}

uint64_t MaxScoreBulkScorer::score_dense(TopDocsCollector& collector, SegmentId segment,
                                         const deletion::LiveDocs* live, DocId base, DocId end,
                                         size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  // Every clause's matches in the window with their frequencies; a document
  // is scored only once it passes the sets below.
  WindowWords any{};
  for (size_t i = 0; i < n; ++i) {
    if (docs_[i] >= end) continue;
    uint64_t* w = words_[i].data();
    read_window(*terms_[i].postings, base, end, w, &tf_[i * kWindowSize]);
    docs_[i] = terms_[i].postings->doc();
    if (i >= non_essential) {
      for (size_t x = 0; x < kWindowWords; ++x) any[x] |= w[x];
    }
  }
  const size_t first_word = base / 64;
  for (size_t x = 0; x < kWindowWords; ++x) any[x] &= live_word(live, first_word + x);
  for (size_t i = 0; i < n; ++i) {
    window_bound_[i] = std::min(contribution(scorers_[i]->max_score_within(base, end)), max_[i]);
  }
  // The sets of clauses whose window bounds, summed in the score's order,
  // reach h: a document matched by no such set cannot reach h, its score
  // being at most that sum over the clauses matching it. Only the minimal
  // ones are kept; a document passes when it holds every clause of one.
  minimal_.clear();
  const uint32_t sets = uint32_t{1} << n;
  reaches_.assign(sets, 0);
  for (uint32_t set = 1; set < sets; ++set) {
    float t = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      if ((set >> i) & 1) t += window_bound_[i];
    }
    if (t < h) continue;
    reaches_[set] = 1;
    bool minimal = true;
    for (size_t i = 0; i < n && minimal; ++i) {
      if (((set >> i) & 1) && reaches_[set & ~(uint32_t{1} << i)]) minimal = false;
    }
    if (minimal) minimal_.push_back(set);
  }
  // Set by set over whole windows: loops of fixed length, in vector lanes.
  WindowWords pass{};
  for (uint32_t set : minimal_) {
    WindowWords all = any;
    for (uint32_t rest = set; rest != 0; rest &= rest - 1) {
      const WindowWords& clause = words_[static_cast<size_t>(std::countr_zero(rest))];
      for (size_t w = 0; w < kWindowWords; ++w) all[w] &= clause[w];
    }
    for (size_t w = 0; w < kWindowWords; ++w) pass[w] |= all[w];
  }
  // Live matches left out: those of the non-essential clauses alone, and
  // the candidates no set passes.
  uint64_t left_out = 0;
  for (size_t x = 0; x < kWindowWords; ++x) {
    uint64_t tail = 0;
    for (size_t i = 0; i < non_essential; ++i) tail |= words_[i][x];
    left_out |= ((tail & live_word(live, first_word + x)) | any[x]) & ~pass[x];
  }
  if (left_out != 0) collector.note_skipped();
  uint64_t count = 0;
  for (size_t w = 0; w < kWindowWords; ++w) {
    for (uint64_t bits = pass[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      const DocId d = base + static_cast<DocId>(p);
      float t = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        if (((words_[i][w] >> (p & 63)) & 1) == 0) continue;
        const TermAccess& a = terms_[i];
        const uint32_t f = tf_[i * kWindowSize + p];
        if (a.uniform != nullptr) {
          t += a.uniform->score(f);
          continue;
        }
        const uint8_t norm = d < a.norms.size() ? a.norms[d] : uint8_t{0};
        t += f - 1 < kTableTf ? score_table_[(i * kTableTf + f - 1) * 256 + norm]
                              : a.weight->score(f, norm);
      }
      count += offer_reaching(collector, segment, d, t, h);
    }
  }
  for (size_t i = 0; i < n; ++i) words_[i].fill(0);
  return count;
}

uint64_t MaxScoreBulkScorer::score_pruned(TopDocsCollector& collector, SegmentId segment,
                                          const WindowWords& any, DocId base, DocId end,
                                          size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  const size_t k = non_essential;
  // Every bound below is a sum in the score's order: from 0, the clauses in
  // ascending order of max_score, some non-essential ones replaced by a
  // bound of their score. Rounding is monotonic, so each partial sum stays
  // at or above the score's own, and with no clause replaced the bound is
  // the score itself, bit for bit.
  const auto essential_sum = [&](float start, size_t p) {
    steps_ += n - k;
    for (size_t i = k; i < n; ++i) start += essential_score(i, p);
    return start;
  };
  size_t c = 0;
  for (size_t w = 0; w < kWindowWords; ++w) {
    for (uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (essential_sum(prefix_[k], p) < h) {
        collector.note_skipped();
        continue;
      }
      slot_[c++] = static_cast<uint16_t>(p);
    }
  }
  // The non-essential clauses' bounds per candidate, from the scoring block
  // holding it rather than the whole window; nothing from a clause standing
  // past the candidate. folded_[j]: the first j of them summed from 0.
  steps_ += k * c;
  for (size_t i = 0; i < k; ++i) {
    float* b = &folded_[(i + 1) * kWindowSize];
    const float* before = &folded_[i * kWindowSize];
    Scorer& s = *scorers_[i];
    DocId block_end = 0;  // exclusive end of the block the bound was read for
    float bound = 0.0f;
    for (size_t a = 0; a < c; ++a) {
      const DocId d = base + slot_[a];
      float add = 0.0f;
      if (docs_[i] <= d) {
        if (d >= block_end) {
          const DocId last = s.block_end_at(d);
          block_end = last >= end - 1 ? end : last + 1;
          bound = std::min(contribution(s.max_score_within(d, block_end)), max_[i]);
        }
        add = bound;
      }
      b[a] = (i == 0 ? 0.0f : before[a]) + add;
    }
  }
  // Candidates whose bound reaches h, compacted in place; their positions in
  // folded_ move with them.
  size_t alive = 0;
  for (size_t a = 0; a < c; ++a) {
    const float bound = essential_sum(k == 0 ? 0.0f : folded_[k * kWindowSize + a], slot_[a]);
    if (bound < h) {
      collector.note_skipped();
      continue;
    }
    for (size_t j = 1; j <= k; ++j) folded_[j * kWindowSize + alive] = folded_[j * kWindowSize + a];
    slot_[alive++] = slot_[a];
  }
  // Non-essential clauses from the highest bound down, each scoring the
  // candidates still alive in one call; a candidate is dropped as soon as
  // its bound, with the clauses known so far replaced by their scores,
  // falls below h.
  size_t unvisited = k;
  for (size_t j = k; j-- > 0 && alive > 0;) {
    unvisited = j;
    for (size_t a = 0; a < alive; ++a) targets_[a] = base + slot_[a];
    float* sj = &known_[j * kWindowSize];
    if (docs_[j] < end) {
      const uint64_t before = entries_left(j);
      scorers_[j]->score_docs(std::span<const DocId>(targets_.data(), alive), sj);
      docs_[j] = scorers_[j]->doc_id();
      note_passed(collector, j, before,
                  static_cast<uint64_t>(alive - static_cast<size_t>(std::count(sj, sj + alive, 0.0f))),
                  end);
    } else {
      std::fill(sj, sj + alive, 0.0f);
    }
    size_t kept = 0;
    steps_ += 2 * alive * (k - j + 1);
    for (size_t a = 0; a < alive; ++a) {
      float t = j == 0 ? 0.0f : folded_[j * kWindowSize + a];
      for (size_t i = j; i < k; ++i) t += known_[i * kWindowSize + a];
      const float bound = essential_sum(t, slot_[a]);
      if (bound < h) {
        collector.note_skipped();
        continue;
      }
      for (size_t i = 1; i <= j; ++i) folded_[i * kWindowSize + kept] = folded_[i * kWindowSize + a];
      for (size_t i = j; i < k; ++i) known_[i * kWindowSize + kept] = known_[i * kWindowSize + a];
      slot_[kept++] = slot_[a];
    }
    alive = kept;
  }
  // Clauses left unread once no candidate was alive pass their window over.
  for (size_t i = 0; i < unvisited; ++i) {
    if (docs_[i] < end) collector.note_skipped();
  }
  // With every clause known the bound is the score.
  uint64_t count = 0;
  for (size_t a = 0; a < alive; ++a) {
    float t = 0.0f;
    for (size_t i = 0; i < k; ++i) t += known_[i * kWindowSize + a];
    count += offer_reaching(collector, segment, base + slot_[a], essential_sum(t, slot_[a]), h);
  }
  return count;
}

void MaxScoreBulkScorer::drain_clause(size_t clause, DocId base, DocId end, WindowWords& any) {
  scorers_[clause]->score_window(base, end, clause_words_, clause_scores_.data());
  docs_[clause] = scorers_[clause]->doc_id();
  const size_t before = entries_.size();
  for (size_t w = 0; w < kWindowWords; ++w) {
    uint64_t bits = clause_words_[w];
    if (bits == 0) continue;
    clause_words_[w] = 0;
    any[w] |= bits;
    for (; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      entries_.push_back({static_cast<uint16_t>(p), clause_scores_[p]});
    }
  }
  steps_ += kWindowWords + (entries_.size() - before);
}

void MaxScoreBulkScorer::walk_clause(size_t clause, DocId base, DocId end,
                                     const WindowWords& candidates) {
  Scorer& s = *scorers_[clause];
  DocId d = docs_[clause];
  // Each turn moves the clause past one of its postings or past a
  // candidate, so the walk costs no more than the fewer of the two.
  size_t from = d < base ? 0 : d - base;
  while (from < end - base) {
    size_t w = from / 64;
    uint64_t bits = candidates[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0 && ++w < kWindowWords) bits = candidates[w];
    steps_ += w - from / 64 + 1;
    if (bits == 0) break;
    const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
    const DocId c = base + static_cast<DocId>(p);
    if (d < c) d = s.advance(c);
    if (d == c) {
      entries_.push_back({static_cast<uint16_t>(p), s.score()});
      from = p + 1;
    } else {
      if (d >= end) break;
      from = d - base;
    }
  }
  docs_[clause] = d;
}

void MaxScoreBulkScorer::bucket_entries(std::vector<uint32_t>& start, std::vector<float>& scores) {
  start.assign(kWindowSize + 1, 0);
  for (const SlotScore& e : entries_) ++start[e.slot + 1];
  for (size_t p = 0; p < kWindowSize; ++p) start[p + 1] += start[p];
  scores.resize(entries_.size());
  // Counting sort, stable: entries came clause by clause, so each bucket
  // keeps the clauses' order, which is the order scores are added in.
  for (const SlotScore& e : entries_) scores[start[e.slot]++] = e.score;
  for (size_t p = kWindowSize; p > 0; --p) start[p] = start[p - 1];
  start[0] = 0;
  steps_ += 2 * entries_.size() + kWindowSize / 64;
  entries_.clear();
}

uint64_t MaxScoreBulkScorer::score_wide(TopDocsCollector& collector, SegmentId segment,
                                        const deletion::LiveDocs* live, bool prune, DocId base,
                                        DocId end, size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  const size_t k = non_essential;
  WindowWords any{};
  steps_ += n - k;
  for (size_t i = k; i < n; ++i) {
    if (docs_[i] < end) drain_clause(i, base, end, any);
  }
  const size_t first_word = base / 64;
  for (size_t w = 0; w < kWindowWords; ++w) any[w] &= live_word(live, first_word + w);
  bucket_entries(essential_start_, essential_scores_);
  const auto essential_sum = [&](float start, size_t p) {
    return add_bucket(start, essential_start_, essential_scores_, p);
  };
  uint64_t count = 0;
  if (h == 0.0f) {
    // Nothing is skipped yet, so every clause is essential; the threshold
    // may rise as the collector fills.
    for (size_t w = 0; w < kWindowWords; ++w) {
      for (uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
        const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        const float s = essential_sum(0.0f, p);
        if (h > 0.0f && s < h) {
          collector.note_skipped();
          continue;
        }
        const float m = collector.offer(base + static_cast<DocId>(p), segment, s);
        ++count;
        if (prune && collector.full() && m > h) h = m;
      }
    }
    return count;
  }
  // Candidates whose bound, the non-essential clauses' window bounds
  // followed by their own essential scores, reaches h. The bound of a
  // document is never below its score (rounding is monotonic), so a
  // document left out here could not have been offered.
  WindowWords candidates{};
  for (size_t w = 0; w < kWindowWords; ++w) {
    for (uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (essential_sum(prefix_[k], p) < h) {
        collector.note_skipped();
        continue;
      }
      candidates[w] |= uint64_t{1} << (p % 64);
    }
  }
  steps_ += k;
  for (size_t i = 0; i < k; ++i) {
    if (docs_[i] >= end) continue;
    const uint64_t before = entries_left(i);
    const size_t entries = entries_.size();
    walk_clause(i, base, end, candidates);
    note_passed(collector, i, before, entries_.size() - entries, end);
  }
  bucket_entries(tail_start_, tail_scores_);
  // From 0, the non-essential scores then the essential ones, each in
  // clause order: the order of every other path.
  for (size_t w = 0; w < kWindowWords; ++w) {
    for (uint64_t bits = candidates[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      const float s = essential_sum(add_bucket(0.0f, tail_start_, tail_scores_, p), p);
      count += offer_reaching(collector, segment, base + static_cast<DocId>(p), s, h);
    }
  }
  return count;
}

const float* MaxScoreBulkScorer::score_rows(size_t clause) {
  const TermAccess& a = terms_[clause];
  if (a.weight == nullptr || rows_at_.empty()) return nullptr;
  uint32_t& at = rows_at_[clause];
  if (at == kNoRows) {
    // Computing the rows costs about what scoring a thousand postings does.
    if (a.postings->remaining() < kRowsPostings) return nullptr;
    at = static_cast<uint32_t>(score_table_.size());
    score_table_.resize(score_table_.size() + kTableTf * 256);
    for (uint32_t tf = 1; tf <= kTableTf; ++tf) {
      for (uint32_t norm = 0; norm < 256; ++norm) {
        score_table_[at + (tf - 1) * 256 + norm] =
            a.weight->score(tf, static_cast<uint8_t>(norm));
      }
    }
  }
  return &score_table_[at];
}

uint64_t MaxScoreBulkScorer::sum_all(TopDocsCollector& collector, SegmentId segment,
                                     const deletion::LiveDocs* live, DocId base, DocId end,
                                     std::span<const std::pair<uint32_t, uint32_t>> runs,
                                     float& h) {
  // Clause after clause in the score's order, every posting of the parts
  // kept added to its document's sum: the sums are the scores, bit for bit.
  // A document no clause matches keeps 0, below h.
  float* sum = sum_.data();
  const auto range = [&](const std::pair<uint32_t, uint32_t>& run) {
    const DocId lo = base + static_cast<DocId>(run.first * kPartSize);
    const DocId hi =
        static_cast<DocId>(std::min<uint64_t>(end, uint64_t{base} + run.second * kPartSize));
    return std::pair<DocId, DocId>(lo, hi);
  };
  for (const auto& run : runs) {
    const auto [lo, hi] = range(run);
    std::fill(sum + (lo - base), sum + (hi - base), 0.0f);
  }
  for (size_t i = 0; i < scorers_.size(); ++i) {
    const float* rows = score_rows(i);
    const size_t before = steps_;
    for (const auto& run : runs) {
      if (docs_[i] >= end) break;
      const auto [lo, hi] = range(run);
      if (docs_[i] >= hi) continue;
      float* at = sum + (lo - base);
      uint64_t visited = 0;
      visit_term(
          terms_[i], lo, hi, [](uint32_t) { return true; },
          [at, &visited](uint32_t p, float score) KEST_INLINE_LAMBDA {
            at[p] += score;
            ++visited;
          },
          rows, kTableTf);
      steps_ += visited;
      docs_[i] = terms_[i].postings->doc();
    }
    steps_ += before == steps_ ? 1 : 0;
  }
  uint64_t count = 0;
  const size_t first_word = base / 64;
  for (const auto& run : runs) {
    const auto [lo, hi] = range(run);
    for (size_t w = (lo - base) / 64; w * 64 < hi - base; ++w) {
      // Compared in lanes; the bits past the window's end hold no document
      // of it.
      const float* b = sum + w * 64;
      uint64_t kept = 0;
      for (size_t j = 0; j < 64; ++j) kept |= uint64_t{!(b[j] < h)} << j;
      const uint64_t in_run =
          (w + 1) * 64 > hi - base ? (uint64_t{1} << ((hi - base) % 64)) - 1 : ~uint64_t{0};
      const uint64_t alive = live_word(live, first_word + w) & in_run;
      kept &= alive;
      steps_ += 1;
      if (!collector.skipped() && (~kept & alive) != 0) {
        // A live document left out with a sum above 0 is a match passed
        // over; told once, later words need not look.
        uint64_t matched = 0;
        for (size_t j = 0; j < 64; ++j) matched |= uint64_t{b[j] > 0.0f} << j;
        if ((matched & ~kept & alive) != 0) collector.note_skipped();
      }
      for (; kept != 0; kept &= kept - 1) {
        const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(kept));
        // h may have risen since the word was compared.
        count += offer_reaching(collector, segment, base + static_cast<DocId>(p), sum[p], h);
      }
    }
  }
  return count;
}

void MaxScoreBulkScorer::part_bounds(size_t clause, DocId base, DocId end, size_t parts,
                                     float* out) {
  std::fill(out, out + parts, 0.0f);
  const DocId from = std::max(base, docs_[clause]);
  if (from >= end) return;
  const std::optional<BlockBounds>& bounds = terms_[clause].postings->bounds();
  const float whole = max_[clause];
  if (!bounds.has_value()) {
    std::fill(out + (from - base) / kPartSize, out + parts, whole);
    return;
  }
  const BlockBounds& b = *bounds;
  if (b.one_block()) {
    if (b.last_doc() < from) return;
    const float bound = std::min(contribution(b.block_bound(0)), whole);
    const DocId stop = std::min(b.last_doc(), end - 1);
    std::fill(out + (from - base) / kPartSize, out + (stop - base) / kPartSize + 1, bound);
    return;
  }
  // The clause's blocks from the one holding from, walked forward: the
  // documents it stands on only rise, so its block only moves on.
  const uint32_t blocks = b.block_count();
  uint32_t g = block_at_[clause];
  while (g < blocks && b.block_last_doc(g) < from) ++g;
  block_at_[clause] = g;
  for (; g < blocks; ++g) {
    const DocId start = g == 0 ? from : std::max(from, b.block_last_doc(g - 1) + 1);
    if (start >= end) break;
    const DocId last = b.block_last_doc(g);
    const DocId stop = std::min(last, end - 1);
    const float bound = std::min(contribution(b.block_bound(g)), whole);
    for (size_t q = (start - base) / kPartSize; q <= (stop - base) / kPartSize; ++q) {
      out[q] = std::max(out[q], bound);
    }
    if (last >= end - 1) break;
  }
}

uint64_t MaxScoreBulkScorer::score_term_sums(TopDocsCollector& collector, SegmentId segment,
                                             const deletion::LiveDocs* live, DocId base,
                                             DocId end, size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  const size_t k = non_essential;
  // The window's parts of kPartSize documents, bounded from the clauses'
  // blocks rather than the window: a part where even every clause's bound,
  // summed in the score's order, stays below h is skipped (no posting of it
  // scored), and in the others the non-essential clauses add their bounds
  // over the part alone, which leaves fewer candidates.
  // Past kMaxPartClauses clauses, every part takes the window's bounds.
  const size_t parts = (end - base + kPartSize - 1) / kPartSize;
  std::array<float, kWindowParts> from{};
  std::array<float, kWindowParts> total{};
  if (n <= kMaxPartClauses) {
    float* part = part_bounds_.data();
    for (size_t i = 0; i < n; ++i) part_bounds(i, base, end, parts, &part[i * kWindowParts]);
    steps_ += n * parts;
    for (size_t i = 0; i < n; ++i) {
      if (i == k) from = total;
      for (size_t q = 0; q < parts; ++q) total[q] += part[i * kWindowParts + q];
    }
    if (k == n) from = total;
  } else {
    from.fill(prefix_[k]);
    total.fill(h);
  }
  // Runs of parts that may reach h, as [first part, end part).
  std::array<std::pair<uint32_t, uint32_t>, kWindowParts> runs;
  size_t run_count = 0;
  uint64_t live_docs = 0;
  // A part left out whose bound is above 0 holds some clause's block: its
  // postings there go unproduced.
  bool parts_passed = false;
  for (size_t q = 0; q < parts; ++q) {
    if (total[q] < h) {
      parts_passed = parts_passed || total[q] > 0.0f;
      continue;
    }
    const DocId lo = base + static_cast<DocId>(q * kPartSize);
    live_docs += std::min<uint64_t>(end, uint64_t{lo} + kPartSize) - lo;
    if (run_count > 0 && runs[run_count - 1].second == q) {
      ++runs[run_count - 1].second;
    } else {
      runs[run_count++] = {static_cast<uint32_t>(q), static_cast<uint32_t>(q + 1)};
    }
  }
  if (parts_passed) collector.note_skipped();
  if (run_count == 0) {
    ++parts_skipped_count_;
    return 0;
  }
  if (live_docs < end - base) ++parts_skipped_count_;
  const auto run_range = [&](size_t r) {
    const DocId lo = base + static_cast<DocId>(runs[r].first * kPartSize);
    const DocId hi =
        static_cast<DocId>(std::min<uint64_t>(end, uint64_t{base} + runs[r].second * kPartSize));
    return std::pair<DocId, DocId>(lo, hi);
  };
  // Each clause's postings expected in the parts kept, were they spread
  // evenly over the documents left. Clauses of a few postings each are
  // cheaper walked to the candidates than read, a visit to each costing
  // more than its postings.
  uint64_t essential_postings = 0;
  uint64_t other_postings = 0;
  for (size_t i = 0; i < n; ++i) {
    if (docs_[i] >= end) continue;
    const uint64_t left = uint64_t{doc_count_} - docs_[i];
    const uint64_t e = (uint64_t{terms_[i].postings->remaining()} + 1) * live_docs /
                       std::max<uint64_t>(left, 1);
    (i < k ? other_postings : essential_postings) += e;
  }
  if (kSumAllRatio * essential_postings >= other_postings &&
      other_postings >= kSumAllPostings * k) {
    ++summed_count_;
    return sum_all(collector, segment, live, base, end, {runs.data(), run_count}, h);
  }
  // The essential clauses' matches in the parts kept, in clause order for
  // the score, and each document's bound: the non-essential clauses' bounds
  // over its part followed by its essential scores, added in the score's
  // order. The bound of a document is never below its score (rounding is
  // monotonic), so a document left out by it could not have been offered.
  // A document no essential clause matches keeps the non-essential bounds
  // alone, below h by the split, so the bounds alone pick the candidates:
  // no bit per match is kept, whose updates of one word, posting after
  // posting, would wait on each other.
  // Only the words of 64 documents that some essential match fell in are
  // compared: a window of rare clauses holds few.
  entries_.clear();
  float* bound = bound_.data();
  float* sum = sum_.data();
  for (size_t r = 0; r < run_count; ++r) {
    for (uint32_t q = runs[r].first; q < runs[r].second; ++q) {
      std::fill(bound + q * kPartSize, bound + (q + 1) * kPartSize, from[q]);
    }
  }
  uint32_t touched = 0;
  static_assert(kWindowWords <= 32);
  for (size_t i = k; i < n; ++i) {
    const size_t before = entries_.size();
    const float* rows = score_rows(i);
    for (size_t r = 0; r < run_count && docs_[i] < end; ++r) {
      const auto [lo, hi] = run_range(r);
      if (docs_[i] >= hi) continue;
      float* at = bound + (lo - base);
      const uint16_t shift = static_cast<uint16_t>(lo - base);
      visit_term(
          terms_[i], lo, hi, [](uint32_t) { return true; },
          [&, at, shift](uint32_t p, float score) KEST_INLINE_LAMBDA {
            at[p] += score;
            const uint16_t slot = static_cast<uint16_t>(p + shift);
            touched |= uint32_t{1} << (slot >> 6);
            entries_.push_back({slot, score});
          },
          rows, kTableTf);
      docs_[i] = terms_[i].postings->doc();
    }
    steps_ += entries_.size() - before + 1;
  }
  const size_t first_word = base / 64;
  WindowWords candidates{};
  size_t alive = 0;
  for (uint32_t words = touched; words != 0; words &= words - 1) {
    const size_t w = static_cast<size_t>(std::countr_zero(words));
    // Compared in lanes: a candidate is any document whose bound is not
    // below h.
    const float* b = bound + w * 64;
    uint64_t kept = 0;
    for (size_t j = 0; j < 64; ++j) kept |= uint64_t{!(b[j] < h)} << j;
    kept &= live_word(live, first_word + w);
    // The bits past the window's end hold no document of it (nor of any
    // part kept: matches were read there alone).
    if ((w + 1) * 64 > end - base) kept &= (uint64_t{1} << ((end - base) % 64)) - 1;
    candidates[w] = kept;
    alive += static_cast<size_t>(std::popcount(kept));
    for (uint64_t bits = kept; bits != 0; bits &= bits - 1) {
      sum[w * 64 + static_cast<size_t>(std::countr_zero(bits))] = 0.0f;
    }
  }
  steps_ += kWindowWords;
  if (alive == 0) {
    // Every essential match read fell below h: each live one was passed
    // over.
    for (const SlotScore& e : entries_) {
      if (((live_word(live, first_word + e.slot / 64) >> (e.slot % 64)) & 1) != 0) {
        collector.note_skipped();
        break;
      }
    }
    for (size_t i = 0; i < k; ++i) {
      if (docs_[i] < end) collector.note_skipped();
    }
    return 0;
  }
  // The non-essential clauses in ascending order, then the essential
  // matches in theirs: each candidate's score is added from 0 in the order
  // of every other path. A clause whose entries in the window are many next
  // to the candidates is read whole (a bit test per entry, a score per
  // candidate it holds); a sparse one is moved to the candidates, which
  // skips the blocks between them.
  constexpr uint64_t kEntriesPerCandidate = 16;
  const auto wanted = [&candidates](uint32_t p) KEST_INLINE_LAMBDA {
    return bit_at(candidates, p);
  };
  for (size_t i = 0; i < k; ++i) {
    if (docs_[i] >= end) continue;
    const TermAccess& a = terms_[i];
    TermPostings& postings = *a.postings;
    const uint64_t before = entries_left(i);
    uint64_t hits = 0;
    const uint64_t left = uint64_t{doc_count_} - docs_[i];
    const uint64_t expected =
        (uint64_t{postings.remaining()} + 1) * live_docs / std::max<uint64_t>(left, 1);
    if (expected <= kEntriesPerCandidate * alive) {
      ++read_whole_count_;
      steps_ += expected + 1;
      const float* rows = score_rows(i);
      for (size_t r = 0; r < run_count && docs_[i] < end; ++r) {
        const auto [lo, hi] = run_range(r);
        if (docs_[i] >= hi) continue;
        const uint32_t shift = lo - base;
        visit_term(
            a, lo, hi,
            [&wanted, shift](uint32_t p) KEST_INLINE_LAMBDA { return wanted(p + shift); },
            [sum, shift, &hits](uint32_t p, float score) KEST_INLINE_LAMBDA {
              sum[p + shift] += score;
              ++hits;
            },
            rows, kTableTf);
        docs_[i] = postings.doc();
      }
      note_passed(collector, i, before, hits, end);
      continue;
    }
    ++walked_count_;
    // Each turn moves the clause past one of its postings or past a
    // candidate, so the walk costs no more than the fewer of the two.
    DocId d = docs_[i];
    size_t at = d < base ? 0 : d - base;
    while (at < end - base) {
      size_t w = at / 64;
      uint64_t bits = candidates[w] & (~uint64_t{0} << (at % 64));
      while (bits == 0 && ++w < kWindowWords) bits = candidates[w];
      steps_ += w - at / 64 + 1;
      if (bits == 0) break;
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      const DocId target = base + static_cast<DocId>(p);
      d = postings.advance_near(target);
      if (d == target) {
        sum[p] += term_score(a);
        ++hits;
        at = p + 1;
      } else {
        if (d >= end) break;
        at = d - base;
      }
    }
    docs_[i] = d;
    note_passed(collector, i, before, hits, end);
  }
  steps_ += entries_.size();
  bool passed = false;
  for (const SlotScore& e : entries_) {
    if (bit_at(candidates, e.slot)) {
      sum[e.slot] += e.score;
    } else {
      // An essential match no candidate: its bound fell below h, unless
      // the document is deleted.
      passed = passed || ((live_word(live, first_word + e.slot / 64) >> (e.slot % 64)) & 1) != 0;
    }
  }
  if (passed) collector.note_skipped();
  uint64_t count = 0;
  for (size_t w = 0; w < kWindowWords; ++w) {
    for (uint64_t bits = candidates[w]; bits != 0; bits &= bits - 1) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      count += offer_reaching(collector, segment, base + static_cast<DocId>(p), sum[p], h);
    }
  }
  return count;
}

uint64_t MaxScoreBulkScorer::entries_left(size_t clause) const noexcept {
  const TermPostings* t = terms_[clause].postings;
  if (t == nullptr || t->doc() == kNoMoreDocs) return 0;
  return uint64_t{t->remaining()} + 1;
}

void MaxScoreBulkScorer::note_passed(TopDocsCollector& collector, size_t clause, uint64_t before,
                                     uint64_t hits, DocId end) {
  // Once a skip is noted there is nothing more to tell.
  if (collector.skipped()) return;
  // Another clause's entries cannot be counted: it may have passed over any.
  if (terms_[clause].postings == nullptr) return collector.note_skipped();
  TermPostings& postings = *terms_[clause].postings;
  // The entries moved over, and the one it stands on when below end (the
  // next window would pass it over), against those that were candidates.
  const uint64_t seen = before - entries_left(clause) + (docs_[clause] < end ? 1 : 0);
  if (seen > hits) return collector.note_skipped();
  if (docs_[clause] >= end) return;
  // It stands on the last candidate it gave: what follows it in the window
  // was no candidate's.
  docs_[clause] = postings.next();
  if (docs_[clause] < end) collector.note_skipped();
}

uint64_t MaxScoreBulkScorer::count_window(const deletion::LiveDocs* live, DocId base, DocId end) {
  WindowWords any{};
  for (size_t i = 0; i < scorers_.size(); ++i) {
    if (docs_[i] >= end) continue;
    scorers_[i]->score_window(base, end, any, nullptr);
    docs_[i] = scorers_[i]->doc_id();
  }
  WindowWords mask;
  const size_t first_word = base / 64;
  for (size_t w = 0; w < kWindowWords; ++w) mask[w] = live_word(live, first_word + w);
  return bits::count_and(any, mask.data());
}

}  // namespace kest::scoring
