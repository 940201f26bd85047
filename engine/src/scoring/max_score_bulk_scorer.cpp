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
  Threshold threshold(collector, segment, prune, n);
  // A clause told a minimum by pass_minimums skips on its own.
  struct NoteNestedSkips {
    const MaxScoreBulkScorer& bulk;
    Threshold& threshold;
    ~NoteNestedSkips() {
      for (const NestedClause& c : bulk.nested_) {
        if (c.passed != 0.0f) threshold.own_skips(*bulk.state_.scorers[c.clause]);
      }
    }
  } note_nested_skips{*this, threshold};
  uint64_t count = 0;
  DocId c = 0;  // the end of the window last read
  while (true) {
    // No clause matches below its current document: jump to the first.
    DocId first = kNoMoreDocs;
    for (DocId d : s.docs) first = std::min(first, d);
    // A clause the last window's kernel left below its end passed its
    // entries there over.
    threshold.close_window(first, c);
    if (c >= doc_count) return count;
    s.steps += 3 * n;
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
      shape = split(window, threshold);
    }
    const Kernel kernel = KernelTable::choose(s, window, threshold, shape);
    count += KernelTable::run(kernel, s, window, threshold);
    c = window.end;
  }
}

uint64_t MaxScoreBulkScorer::score_sorted(TopDocsCollector& collector, SegmentId segment,
                                          uint32_t doc_count, const deletion::LiveDocs* live) {
  count_choice(Choice::GroupSorted);
  state_.doc_count = doc_count;
  return score_group_sorted(state_, collector, segment, doc_count, live);
}

WindowShape MaxScoreBulkScorer::split(Window& window, Threshold& threshold) {
  const float h = threshold.start_window();
  WindowState& s = state_;
  if (s.grouped) return split_grouped(window, threshold);
  const size_t n = s.size();
  WindowShape shape;
  s.prefix[0] = 0.0f;
  window.non_essential = 0;
  if (h > 0.0f) {
    window.non_essential = n;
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
    shape.competitive = window.non_essential < n;
    if (!nested_.empty()) pass_minimums(threshold);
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

namespace {

// The passive clauses' window bounds summed in the order they are taken,
// the outer ones' and the group's apart, with how many of the group's have
// a document there. A term scoring above 0 has no posting where its bound
// is 0, so such a clause neither adds nor counts towards the group's
// minimum.
struct PassiveSum {
  WindowState::PassiveBounds b;

  void add(const ClauseGroup& g, size_t clause, float bound) {
    if (!(bound > 0.0f)) return;
    if (!g.holds(clause)) {
      b.outer += bound;
      return;
    }
    const uint32_t copies = g.copies_of(clause);
    for (uint32_t c = 0; c < copies; ++c) b.group += bound;
    b.may = static_cast<uint16_t>(b.may + copies);
  }
  // The bound of a document that only these clauses hold, added in
  // another order than its score.
  float value(const ClauseGroup& g) const {
    return b.may >= g.minimum ? b.outer + b.group : b.outer;
  }
};

}  // namespace

WindowShape MaxScoreBulkScorer::split_grouped(Window& window, const Threshold& threshold) {
  WindowState& s = state_;
  const size_t n = s.size();
  WindowShape shape;
  std::fill(s.passive.begin(), s.passive.end(), uint8_t{0});
  window.non_essential = 0;
  s.passive_bounds = {};
  const auto window_bound = [&s, &window](size_t i) {
    return s.docs[i] == kNoMoreDocs
               ? 0.0f
               : std::min(contribution(s.scorers[i]->max_score_within(window.base, window.end)),
                          s.max[i]);
  };
  if (threshold.pruning() && !s.keeps_rows()) {
    // Past kMaxPartClauses clauses, a prefix of the score's order, as a
    // flat disjunction splits: the bounds are added as a score is, so only
    // the clauses up to the first essential one are bounded at all.
    GroupedSum total(s.group);
    PassiveSum taken;
    size_t i = 0;
    for (; i < n; ++i) {
      const float b = window_bound(i);
      if (b > 0.0f) {
        total.add(i, b);
        if (threshold.reaches(total.value())) break;
      }
      taken.add(s.group, i, b);
      s.passive[i] = 1;
    }
    s.steps += i + 1;
    window.non_essential = i;
    shape.competitive = i < n;
    s.passive_bounds = taken.b;
  } else if (threshold.pruning()) {
    for (size_t i = 0; i < n; ++i) s.window_bound[i] = window_bound(i);
    // Every clause's bound, added as the score is.
    GroupedSum all(s.group);
    for (size_t i = 0; i < n; ++i) {
      if (s.window_bound[i] > 0.0f) all.add(i, s.window_bound[i]);
    }
    shape.competitive = threshold.reaches(all.value());
    // Non-essential: the clauses of the least bounds, taken while a document
    // they alone hold stays below h. Unlike a prefix of the score's order,
    // this leaves the group's small terms passive beside a high outer term.
    // Their bounds are added in the order they are taken, a SumBound the
    // threshold compares past its rounding margin: one pass, where adding
    // each set afresh in the score's order took one per clause taken.
    s.by_bound.resize(n);
    for (size_t i = 0; i < n; ++i) s.by_bound[i] = static_cast<uint32_t>(i);
    std::stable_sort(s.by_bound.begin(), s.by_bound.end(), [&s](uint32_t a, uint32_t b) {
      return s.window_bound[a] < s.window_bound[b];
    });
    PassiveSum taken;
    for (const uint32_t i : s.by_bound) {
      PassiveSum next = taken;
      next.add(s.group, i, s.window_bound[i]);
      if (threshold.reaches(SumBound(next.value(s.group)))) break;
      taken = next;
      s.passive[i] = 1;
      ++window.non_essential;
    }
    s.steps += 3 * n;
    s.passive_bounds = taken.b;
  }
  shape.essential_here = false;
  for (size_t i = 0; i < n; ++i) {
    shape.essential_here = shape.essential_here || (s.passive[i] == 0 && s.docs[i] < window.end);
  }
  return shape;
}

void MaxScoreBulkScorer::pass_minimums(const Threshold& threshold) {
  WindowState& s = state_;
  // A document scores the clauses' scores summed from 0 in one order; with
  // every other clause at its bound the sum stays below h once the clause's
  // score is below h less the others' bound, taken apart from the order
  // (SumBound), by more than its rounding.
  for (NestedClause& c : nested_) {
    s.steps += 1;
    const float m = threshold.least_beside(SumBound(c.others));
    if (!(m > c.passed) || s.docs[c.clause] == kNoMoreDocs) continue;
    if (c.passed == 0.0f) count_choice(Choice::WindowClauseMinimum);
    c.passed = m;
    s.scorers[c.clause]->set_min_competitive_score(m);
    s.docs[c.clause] = s.scorers[c.clause]->doc_id();
  }
}

}  // namespace kest::scoring
