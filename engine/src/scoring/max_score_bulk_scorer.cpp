#include "scoring/max_score_bulk_scorer.h"

#include <algorithm>
#include <utility>

#include "scoring/choices.h"
#include "scoring/score_order.h"
#include "scoring/top_docs_collector.h"
#include "scoring/window_threshold.h"

namespace kest::scoring {

MaxScoreBulkScorer::MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers)
    : state_(std::move(scorers)) {
  // Each clause that is no term with the bounds of all the others summed,
  // in the score's order, for pass_minimums.
  const size_t n = state_.size();
  for (size_t j = 0; j < n; ++j) {
    if (state_.terms[j].postings != nullptr) continue;
    ScoreSum others;
    for (size_t i = 0; i < n; ++i) {
      if (i != j) others.add(i, state_.max[i]);
    }
    nested_.push_back({j, others.value(), 0.0f});
  }
}

MaxScoreBulkScorer::MaxScoreBulkScorer(std::vector<std::unique_ptr<Scorer>> scorers,
                                       TermGroup group)
    : state_(std::move(scorers), std::move(group)) {}

uint64_t MaxScoreBulkScorer::score(TopDocsCollector& collector, SegmentId segment,
                                   uint32_t doc_count, const deletion::LiveDocs* live,
                                   bool prune) {
  WindowState& s = state_;
  const size_t n = s.size();
  s.doc_count = doc_count;
  // The windows' choices add up in the state and are counted once, on the
  // way out.
  struct CountChoices {
    WindowState& state;
    ~CountChoices() {
      for (size_t c = 0; c < kChoiceCount; ++c) {
        if (state.taken[c] != 0) count_choice(static_cast<Choice>(c), state.taken[c]);
      }
      state.taken.fill(0);
    }
  } count_choices{s};
  Threshold threshold(collector, segment, prune);
  // A clause told a minimum by pass_minimums skips on its own.
  struct NoteNestedSkips {
    const MaxScoreBulkScorer& bulk;
    Threshold& threshold;
    ~NoteNestedSkips() {
      for (const NestedClause& c : bulk.nested_) {
        if (c.passed != 0.0f && bulk.state_.scorers[c.clause]->skipped()) threshold.drop();
      }
    }
  } note_nested_skips{*this, threshold};
  uint64_t count = 0;
  DocId c = 0;
  while (true) {
    // No clause matches below its current document: jump to the first.
    DocId first = kNoMoreDocs;
    s.steps += 3 * n;
    for (DocId d : s.docs) first = std::min(first, d);
    if (first >= doc_count) return count;
    c = std::max(c, first);
    // Windows start at a multiple of 64 so that live words line up.
    Window window;
    window.base = c & ~DocId{63};
    window.end = static_cast<DocId>(
        std::min<uint64_t>(doc_count, uint64_t{window.base} + kWindowSize));
    window.live = live;
    WindowShape shape;
    if (collector.k() == 0) {
      shape.count_only = true;
    } else {
      threshold.start_window();
      shape = split(window, threshold.h());
    }
    const Kernel kernel = KernelTable::choose(s, window, threshold, shape);
    count += KernelTable::run(kernel, s, window, threshold);
    if (window.end >= doc_count) return count;
    c = window.end;
  }
}

WindowShape MaxScoreBulkScorer::split(Window& window, float h) {
  WindowState& s = state_;
  const size_t n = s.size();
  WindowShape shape;
  s.prefix[0] = 0.0f;
  window.non_essential = 0;
  if (h > 0.0f) {
    window.non_essential = n;
    if (s.grouped) {
      split_grouped(window, h);
    } else {
      ScoreSum total;
      for (size_t i = 0; i < n; ++i) {
        const float b =
            s.docs[i] == kNoMoreDocs
                ? 0.0f
                : std::min(contribution(s.scorers[i]->max_score_within(window.base, window.end)),
                           s.max[i]);
        total.add(i, b);
        if (total.value() >= h) {
          window.non_essential = i;
          break;
        }
        s.prefix[i + 1] = total.value();
      }
    }
    shape.competitive = window.non_essential < n;
    if (!nested_.empty()) pass_minimums(h);
  }
  // With no essential document in the window the next window follows it:
  // jumping to the next essential document would skip documents that the
  // non-essential clauses may score high there, their bounds being this
  // window's only. Windows holding no document of any clause are jumped by
  // the window loop.
  shape.essential_here = false;
  for (size_t i = window.non_essential; i < n; ++i) {
    shape.essential_here = shape.essential_here || s.docs[i] < window.end;
  }
  return shape;
}

void MaxScoreBulkScorer::split_grouped(Window& window, float h) {
  // As the split above, the group's bounds added as its score is: from 0
  // among themselves, joined at the group's place (ClauseGroup).
  WindowState& s = state_;
  GroupedSum total(s.group);
  for (size_t i = 0; i < s.size(); ++i) {
    const float b =
        s.docs[i] == kNoMoreDocs
            ? 0.0f
            : std::min(contribution(s.scorers[i]->max_score_within(window.base, window.end)),
                       s.max[i]);
    s.window_bound[i] = b;
    total.add(i, b);
    const float value = total.value();
    if (value >= h) {
      window.non_essential = i;
      return;
    }
    s.prefix[i + 1] = value;
  }
}

void MaxScoreBulkScorer::pass_minimums(float h) {
  WindowState& s = state_;
  // A document scores the clauses' scores summed from 0 in one order, each
  // addition rounding by at most 2^-24 of the sum so far; with every other
  // clause at its bound the sum stays below h once the clause's score is
  // below h less the others' bound by more than all that rounding (the
  // others' own sum rounded too, and so do the subtractions here). The
  // margin takes every rounding at the size of h, which is above each sum
  // that counts here.
  const float margin = h * (static_cast<float>(2 * s.size() + 16) * 0x1p-24f);
  for (NestedClause& c : nested_) {
    s.steps += 1;
    const float m = (h - c.others) - margin;
    if (!(m > c.passed) || s.docs[c.clause] == kNoMoreDocs) continue;
    if (c.passed == 0.0f) count_choice(Choice::WindowClauseMinimum);
    c.passed = m;
    s.scorers[c.clause]->set_min_competitive_score(m);
    s.docs[c.clause] = s.scorers[c.clause]->doc_id();
  }
}

}  // namespace kest::scoring
