#include "scoring/max_score_bulk_scorer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "core/popcount.h"
#include "deletion/live_docs.h"
#include "scoring/top_docs_collector.h"

namespace kest::search {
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
  for (const auto& [bound, index] : order) {
    scorers_.push_back(std::move(scorers[index]));
    docs_.push_back(scorers_.back()->doc_id());
    max_.push_back(contribution(bound));
  }
  scores_.assign(scorers_.size() * kWindowSize, 0.0f);
  prefix_.assign(scorers_.size() + 1, 0.0f);
  known_.assign(scorers_.size(), 0.0f);
  known_doc_.assign(scorers_.size(), kNoMoreDocs);
  bound_.assign(scorers_.size(), 0.0f);
  upper_.assign(kWindowSize, 0.0f);
  words_.assign(scorers_.size(), WindowWords{});
}

uint64_t MaxScoreBulkScorer::score(TopDocsCollector& collector, SegmentId segment,
                                   uint32_t doc_count, const deletion::LiveDocs* live,
                                   bool prune) {
  const size_t n = scorers_.size();
  uint64_t count = 0;
  DocId c = 0;
  float h = 0.0f;
  while (true) {
    // No clause matches below its current document: jump to the first.
    DocId first = kNoMoreDocs;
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
          bound_[i] = b;
          const float total = prefix_[i] + b;
          if (total >= h) {
            non_essential = i;
            break;
          }
          prefix_[i + 1] = total;
        }
        competitive = non_essential < n;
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
      }
    }
    if (end >= doc_count) return count;
    c = end;
  }
}

uint64_t MaxScoreBulkScorer::score_window(TopDocsCollector& collector, SegmentId segment,
                                          const deletion::LiveDocs* live, bool prune, DocId base,
                                          DocId end, size_t non_essential, float& h) {
  const size_t n = scorers_.size();
  WindowWords any{};
  for (size_t i = non_essential; i < n; ++i) {
    if (docs_[i] >= end) continue;
    scorers_[i]->score_window(base, end, words_[i], &scores_[i * kWindowSize]);
    docs_[i] = scorers_[i]->doc_id();
    for (size_t w = 0; w < kWindowWords; ++w) any[w] |= words_[i][w];
  }
  const size_t first_word = base / 64;
  size_t candidates = 0;
  for (size_t w = 0; w < kWindowWords; ++w) {
    any[w] &= live_word(live, first_word + w);
    candidates += static_cast<size_t>(std::popcount(any[w]));
  }
  // Scores are added in one order: from 0, the clauses in ascending order of
  // max_score, whichever of them are essential. A bound of a document's
  // score takes the same order with some non-essential clauses replaced by
  // their window bounds: every partial sum is then at least the score's,
  // since rounding is monotonic, and with none replaced the bound is the
  // score itself.
  const float* ess = scores_.data();
  const auto essential_sum = [&](float start, size_t p) {
    for (size_t i = non_essential; i < n; ++i) start += ess[i * kWindowSize + p];
    return start;
  };
  // Dense windows get the essential bound of every slot at once, one slot
  // per vector lane, in the same order as one at a time.
  const bool dense = h > 0.0f && candidates >= kWindowSize / 8;
  if (dense) {
    std::fill(upper_.begin(), upper_.end(), prefix_[non_essential]);
    for (size_t i = non_essential; i < n; ++i) {
      const float* e = ess + i * kWindowSize;
      for (size_t p = 0; p < kWindowSize; ++p) upper_[p] += e[p];
    }
  }
  uint64_t count = 0;
  for (size_t w = 0; w < kWindowWords; ++w) {
    uint64_t bits = any[w];
    while (bits != 0) {
      const size_t p = w * 64 + static_cast<size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      const DocId d = base + static_cast<DocId>(p);
      float s;
      if (h > 0.0f) {
        if (dense && upper_[p] < h) continue;
        // Each non-essential clause adds, in the score's order: nothing when
        // it stands past d (it does not match d), its score once known,
        // else its window bound. The highest unknown one is consulted until
        // the bound falls below h or every clause is known, when the bound
        // is the score itself.
        bool below = false;
        while (true) {
          float t = 0.0f;
          size_t unknown = non_essential;
          for (size_t i = 0; i < non_essential; ++i) {
            if (docs_[i] > d) continue;
            if (known_doc_[i] == d) {
              t += known_[i];
            } else {
              t += bound_[i];
              unknown = i;
            }
          }
          s = essential_sum(t, p);
          if (s < h) {
            below = true;
            break;
          }
          if (unknown == non_essential) break;
          if (docs_[unknown] < d) docs_[unknown] = scorers_[unknown]->advance(d);
          if (docs_[unknown] == d) {
            known_[unknown] = scorers_[unknown]->score();
            known_doc_[unknown] = d;
          }
        }
        if (below) continue;
      } else {
        float t = 0.0f;
        for (size_t i = 0; i < non_essential; ++i) {
          if (docs_[i] < d) docs_[i] = scorers_[i]->advance(d);
          if (docs_[i] == d) t += scorers_[i]->score();
        }
        s = essential_sum(t, p);
      }
      const float m = collector.offer(d, segment, s);
      ++count;
      if (prune && collector.full() && m > h) h = m;
    }
  }
  for (size_t i = non_essential; i < n; ++i) {
    WindowWords& words = words_[i];
    float* scores = &scores_[i * kWindowSize];
    for (size_t w = 0; w < kWindowWords; ++w) {
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        scores[w * 64 + static_cast<size_t>(std::countr_zero(bits))] = 0.0f;
      }
      words[w] = 0;
    }
  }
  return count;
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

}  // namespace kest::search
