#include "scoring/wand_scorer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/check.h"
#include "scoring/choices.h"

namespace kest::scoring {
namespace {

// What a sub-scorer's bound adds to the bound of a document it may or may not
// match. A negative bound (a term with a negative weight) must count as 0: the
// document can be matched without that sub-scorer, so a prefix sum that counted
// the negative part would fall below the score of a document matched by the
// others alone, and pruning would drop a competitive document. An unknown
// (NaN) bound counts as unbounded.
float contribution(float bound) {
  if (std::isnan(bound)) return std::numeric_limits<float>::infinity();
  return bound > 0.0f ? bound : 0.0f;
}

// The parts of an upper bound of a dis_max score, from bounds (each at least
// 0, or infinite where a sub-scorer tells nothing) offered one at a time: the
// best of them, and the sum of the rest, which WANDScorer::dis_max_bound
// weighs by the tie_breaker. The two are kept apart: the sum less the best
// would be infinity minus infinity once two bounds are infinite, and a NaN
// bound reads as below every minimum, so a scorer above would skip
// documents it has to produce.
struct DisMaxBound {
  float best = 0.0f;
  float rest = 0.0f;

  // Without a branch: it runs for every sub-score of every candidate.
  void add(float b) noexcept {
    rest += std::min(best, b);
    best = std::max(best, b);
  }
  void merge(const DisMaxBound& other) noexcept {
    add(other.best);
    rest += other.rest;
  }
};

// A dis_max score of sub-scores offered one at a time. The first score seeds
// the best, not 0: a document whose sub-scores are all negative still scores
// its best one. Offering every sub-scorer in one fixed order, whichever of
// them are essential, adds the others up the same way with or without a
// minimum, so pruning never moves a score.
struct DisMaxSum {
  bool any = false;
  float best = 0.0f;
  float rest = 0.0f;

  void add(float s) noexcept {
    if (!any) {
      best = s;
      any = true;
    } else if (s > best) {
      rest += best;
      best = s;
    } else {
      rest += s;
    }
  }
  float value(float tie_breaker) const noexcept { return best + tie_breaker * rest; }
};

}  // namespace

std::unique_ptr<WANDScorer> WANDScorer::with_params(std::vector<std::unique_ptr<Scorer>> scorers,
                                                    WandMode mode, uint64_t minimum_should_match,
                                                    float tie_breaker) {
  return std::make_unique<WANDScorer>(std::move(scorers), mode, minimum_should_match,
                                      tie_breaker);
}

WANDScorer::WANDScorer(std::vector<std::unique_ptr<Scorer>> scorers, WandMode mode,
                       uint64_t minimum_should_match, float tie_breaker)
    : mode_(mode), tie_breaker_(tie_breaker), minimum_should_match_(minimum_should_match) {
  KEST_CHECK_MSG(!scorers.empty(), "WAND needs at least one scorer");
  for (auto& s : scorers) {
    if (s->doc_id() != kNoMoreDocs) scorers_.push_back(std::move(s));
  }
  // Stable, and a sub-scorer moves ahead only on a strictly smaller bound, so
  // a NaN bound never moves.
  std::vector<std::pair<float, size_t>> order;
  order.reserve(scorers_.size());
  for (size_t i = 0; i < scorers_.size(); ++i) order.emplace_back(scorers_[i]->max_score(), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::unique_ptr<Scorer>> sorted;
  sorted.reserve(scorers_.size());
  essential_.reserve(scorers_.size());
  float running = 0.0f;
  DisMaxBound dis_max;
  // The score adds up its parts in the sub-scorers' order and a bound in the
  // order its parts come, which round apart by up to half a unit of the last
  // place per addition on either side; the margin covers every rounding of
  // both, so that a score equal to the minimum is never skipped by a bound a
  // few last bits below it.
  dis_max_margin_ = 1.0f + static_cast<float>(scorers_.size() + 3) * 0x1p-22f;
  // 0 times an infinite rest would be NaN: a tie_breaker of 0 takes the best
  // alone. A negative one gives no bound (a lone match outscores every
  // combination of the others), nor does one that is not finite.
  if (tie_breaker_ == 0.0f) {
    dis_max_rule_ = DisMaxRule::Best;
  } else if (tie_breaker_ > 0.0f && std::isfinite(tie_breaker_)) {
    dis_max_rule_ = DisMaxRule::Combined;
  }
  for (const auto& [max_score, index] : order) {
    sorted.push_back(std::move(scorers_[index]));
    essential_.push_back({sorted.back()->doc_id(), static_cast<uint32_t>(sorted.size() - 1)});
    const float bound = contribution(max_score);
    if (mode_ == WandMode::Sum) {
      running += bound;
      prefix_.push_back(running);
    } else {
      dis_max.add(bound);
      prefix_.push_back(dis_max_bound(dis_max.best, dis_max.rest));
    }
  }
  scorers_ = std::move(sorted);
  plan_sub_minimums();
  scores_.resize(scorers_.size());
  heaps_ = scorers_.size() > kMaxScanScorers;
  if (heaps_) {
    std::make_heap(essential_.begin(), essential_.end(), &WANDScorer::later);
  } else {
    for (const Entry& e : essential_) docs_.push_back(e.doc);
    essential_.clear();
  }
  steps_ += scorers_.size();
  if (!scorers_.empty()) find_next_competitive();
}

void WANDScorer::plan_sub_minimums() {
  const size_t n = scorers_.size();
  bool all_non_negative = true;
  bool any_acts = false;
  takes_minimum_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const bool non_negative = scorers_[i]->scores_non_negative();
    const bool acts = scorers_[i]->acts_on_minimum();
    all_non_negative = all_non_negative && non_negative;
    takes_minimum_[i] = non_negative && acts ? 1 : 0;
    any_acts = any_acts || acts;
  }
  non_negative_ = all_non_negative && (mode_ == WandMode::Sum || tie_breaker_ >= 0.0f);
  // Sub-scorers that would ignore a minimum (terms, the common case) are
  // worth no bound arithmetic on every rise of the threshold.
  if (!any_acts) return;
  // Under a count of two or more, a sub-score left out may leave its
  // document short of the count, however the others score it: only the
  // bounds then tell.
  if (mode_ == WandMode::DisMax && tie_breaker_ == 0.0f && minimum_should_match_ <= 1) {
    sub_minimum_ = SubMinimum::Same;
  } else if (mode_ == WandMode::Sum || (tie_breaker_ >= 0.0f && tie_breaker_ <= 1.0f)) {
    sub_minimum_ = SubMinimum::LessOthers;
  } else {
    return;
  }
  passed_.assign(n, 0.0f);
  if (sub_minimum_ == SubMinimum::Same) return;
  // Sums in doubles from both ends, so that no sub-scorer's share is taken
  // back out of a total (an infinite bound would leave NaN).
  std::vector<double> bound(n);
  for (size_t i = 0; i < n; ++i) bound[i] = contribution(scorers_[i]->max_score());
  others_sum_.assign(n, 0.0);
  others_best_.assign(n, 0.0);
  double sum = 0.0;
  double best = 0.0;
  for (size_t i = 0; i < n; ++i) {
    others_sum_[i] = sum;
    others_best_[i] = best;
    sum += bound[i];
    best = std::max(best, bound[i]);
  }
  sum = 0.0;
  best = 0.0;
  least_others_ = std::numeric_limits<double>::infinity();
  for (size_t i = n; i-- > 0;) {
    others_sum_[i] += sum;
    others_best_[i] = std::max(others_best_[i], best);
    sum += bound[i];
    best = std::max(best, bound[i]);
    if (takes_minimum_[i] != 0) least_others_ = std::min(least_others_, others_sum_[i]);
  }
}

void WANDScorer::pass_sub_minimums() {
  const size_t n = scorers_.size();
  if (sub_minimum_ == SubMinimum::Same) {
    // A sub-score below the minimum is either not the best of its
    // document, and leaving it out changes nothing, or the best, and the
    // document falls below the minimum whatever the others give.
    for (size_t i = 0; i < n; ++i) {
      if (!scorers_[i]->acts_on_minimum() || !(min_competitive_ > passed_[i])) continue;
      if (passed_[i] == 0.0f) count_choice(Choice::WandSubMinimum);
      passed_[i] = min_competitive_;
      scorers_[i]->set_min_competitive_score(min_competitive_);
    }
    return;
  }
  const double t = mode_ == WandMode::Sum ? 1.0 : static_cast<double>(tie_breaker_);
  // The document's score is summed (or combined) in 32-bit floats, each
  // step rounding by at most 2^-24 of what it adds up to; with every other
  // sub-scorer at its bound the real combination lies below the minimum
  // less this margin, so the rounded one lies below the minimum.
  const double min = min_competitive_;
  const double margin = min * static_cast<double>(n + 4) * 0x1p-22;
  if (min - margin - t * least_others_ <= 0.0) return;
  for (size_t i = 0; i < n; ++i) {
    if (takes_minimum_[i] == 0) continue;
    // Sub-score s with the others at their bounds: when s is the best,
    // s + t * others; when another is, at most (1 - t) * their best +
    // t * (s + others). Both below the minimum once s is below m.
    double m = min - margin - t * others_sum_[i];
    if (t < 1.0) {
      const double rest = min - margin - (1.0 - t) * others_best_[i] - t * others_sum_[i];
      // With t = 0 another's best alone either falls short or does not.
      m = t > 0.0 ? std::min(m, rest / t) : rest > 0.0 ? m : 0.0;
    }
    if (!(m > 0.0)) continue;
    float f = static_cast<float>(m);
    if (static_cast<double>(f) > m) f = std::nextafter(f, 0.0f);
    if (!(f > passed_[i])) continue;
    if (passed_[i] == 0.0f) count_choice(Choice::WandSubMinimum);
    passed_[i] = f;
    scorers_[i]->set_min_competitive_score(f);
  }
}

bool WANDScorer::skipped() const {
  if (skipped_) return true;
  for (size_t i = 0; i < passed_.size(); ++i) {
    if (passed_[i] != 0.0f && scorers_[i]->skipped()) return true;
  }
  return false;
}

float WANDScorer::dis_max_bound(float best, float rest) const {
  switch (dis_max_rule_) {
    case DisMaxRule::Best: return best * dis_max_margin_;
    case DisMaxRule::Combined: return (best + tie_breaker_ * rest) * dis_max_margin_;
    case DisMaxRule::None: break;
  }
  return std::numeric_limits<float>::infinity();
}

void WANDScorer::exhaust() {
  doc_ = kNoMoreDocs;
  score_ = 0.0f;
  // A sub-scorer still standing on a document is a non-essential one (or
  // any, once none is essential): its documents from there on are left
  // unproduced, but for the last candidate consulted, which it may stand
  // on; that one moves on to tell. The scorer is done, so moving costs
  // nothing it would need.
  if (non_essential_ == 0 || skipped_) return;
  const auto unproduced = [this](uint32_t i, DocId d) {
    if (d == kNoMoreDocs) return false;
    return d != consulted_ || scorers_[i]->next() != kNoMoreDocs;
  };
  if (!heaps_) {
    for (uint32_t i = 0; i < docs_.size() && !skipped_; ++i) skipped_ = unproduced(i, docs_[i]);
    return;
  }
  for (const std::vector<Entry>* heap : {&essential_, &tail_}) {
    for (const Entry& e : *heap) {
      if (skipped_) return;
      skipped_ = unproduced(e.index, e.doc);
    }
  }
}

void WANDScorer::push(std::vector<Entry>& heap, Entry e) {
  steps_ += static_cast<uint64_t>(std::bit_width(heap.size() + 1));
  heap.push_back(e);
  std::push_heap(heap.begin(), heap.end(), &WANDScorer::later);
}

WANDScorer::Entry WANDScorer::pop(std::vector<Entry>& heap) {
  steps_ += static_cast<uint64_t>(std::bit_width(heap.size()));
  std::pop_heap(heap.begin(), heap.end(), &WANDScorer::later);
  const Entry e = heap.back();
  heap.pop_back();
  return e;
}

DocId WANDScorer::pop_candidate() {
  on_.clear();
  // Sub-scorers that became non-essential since they were pushed leave the
  // essential heap when they reach its top; those still deeper stand after
  // the candidate, so leaving them there changes nothing.
  while (!essential_.empty() && essential_.front().index < non_essential_) {
    push(tail_, pop(essential_));
  }
  if (essential_.empty()) return kNoMoreDocs;
  const DocId b = essential_.front().doc;
  while (!essential_.empty() && essential_.front().doc == b) {
    const Entry e = pop(essential_);
    if (e.index < non_essential_) {
      push(tail_, e);
    } else {
      on_.push_back(e.index);
    }
  }
  // Scores are added in ascending position whatever order the heap gave.
  std::sort(on_.begin(), on_.end());
  steps_ += on_.size();
  return b;
}

void WANDScorer::consult_tail(DocId doc) {
  tail_on_.clear();
  // advance(doc) leaves a sub-scorer already at or past doc where it is, so
  // only those behind it are moved.
  while (!tail_.empty() && tail_.front().doc < doc) {
    Entry e = pop(tail_);
    // Off the candidate consulted last, a document still behind doc
    // matched none of the essential sub-scorers: it is passed over. Only
    // the first such document needs looking at.
    if (e.doc == consulted_ && !skipped_) e.doc = scorers_[e.index]->next();
    if (e.doc < doc) {
      skipped_ = true;
      e.doc = scorers_[e.index]->advance(doc);
    }
    if (e.doc != kNoMoreDocs) push(tail_, e);
  }
  while (!tail_.empty() && tail_.front().doc == doc) {
    const uint32_t i = pop(tail_).index;
    scores_[i] = scorers_[i]->score();
    tail_on_.push_back(i);
  }
  std::sort(tail_on_.begin(), tail_on_.end());
  steps_ += tail_on_.size();
  consulted_ = doc;
}

void WANDScorer::release_candidate(DocId doc) {
  for (const uint32_t i : tail_on_) push(tail_, {doc, i});
  tail_on_.clear();
  for (const uint32_t i : on_) {
    const DocId d = scorers_[i]->next();
    if (d != kNoMoreDocs) push(essential_, {d, i});
  }
  on_.clear();
}

void WANDScorer::refresh_non_essential_bound(DocId candidate) {
  DocId end = kNoMoreDocs;
  steps_ += 2 * non_essential_;
  for (size_t i = 0; i < non_essential_; ++i) {
    end = std::min(end, scorers_[i]->block_end_at(candidate));
  }
  const DocId range_end = end == kNoMoreDocs ? kNoMoreDocs : end + 1;
  float sum = 0.0f;
  DisMaxBound dis_max;
  for (size_t i = 0; i < non_essential_; ++i) {
    const float b = contribution(scorers_[i]->max_score_within(candidate, range_end));
    sum += b;
    dis_max.add(b);
  }
  bound_valid_ = true;
  bound_end_ = end;
  bound_sum_ = sum;
  bound_best_ = dis_max.best;
  bound_rest_ = dis_max.rest;
}

void WANDScorer::find_next_competitive() {
  if (!heaps_) return find_next_scanned();
  const size_t n = scorers_.size();
  while (true) {
    if (non_essential_ >= n) return exhaust();
    const DocId b = pop_candidate();
    if (b == kNoMoreDocs) return exhaust();

    // essential only feeds the dis_max upper bound; a sum has no use for it,
    // and a test per score in one loop for both cost dis_max 1.5% more.
    DisMaxBound essential;
    uint64_t matched = on_.size();
    if (mode_ == WandMode::DisMax) {
      for (const uint32_t i : on_) {
        const float s = scorers_[i]->score();
        scores_[i] = s;
        essential.add(s > 0.0f ? s : 0.0f);
      }
    } else {
      for (const uint32_t i : on_) scores_[i] = scorers_[i]->score();
    }
    if (non_essential_ + matched < minimum_should_match_) {
      release_candidate(b);
      continue;
    }
    bool competitive = true;
    bool consult = non_essential_ > 0;
    if (min_competitive_ != 0.0f) {
      if (!bound_valid_ || bound_end_ < b) refresh_non_essential_bound(b);
      float upper;
      if (mode_ == WandMode::Sum) {
        // Added in the score's own order (the non-essential ones come first
        // in it), each partial sum of the bound is at least the score's,
        // since rounding is monotonic: no document is skipped by a bound that
        // rounded a last bit below its score. With no non-essential
        // sub-scorer the bound is the score itself.
        upper = add_scores(bound_sum_, on_);
      } else {
        DisMaxBound bound{bound_best_, bound_rest_};
        bound.merge(essential);
        upper = dis_max_bound(bound.best, bound.rest);
      }
      if (non_essential_ == 0) {
        competitive = upper >= min_competitive_;
      } else if (upper < min_competitive_) {
        competitive = false;
        consult = false;
      }
      skipped_ = skipped_ || !competitive;
    }
    if (consult) {
      consult_tail(b);
      matched += tail_on_.size();
    }
    // A hit comes either with no non-essential sub-scorer or after consulting
    // them all, so every sub-scorer matching b now stands on b; all of
    // tail_on_ come before on_ in the order of max_score.
    const bool hit = competitive && matched >= minimum_should_match_;
    if (hit) {
      score_ = mode_ == WandMode::Sum ? add_scores(add_scores(0.0f, tail_on_), on_)
                                      : dis_max_score();
    }
    release_candidate(b);
    if (hit) {
      doc_ = b;
      return;
    }
  }
}

void WANDScorer::find_next_scanned() {
  const size_t n = scorers_.size();
  while (true) {
    if (non_essential_ >= n) return exhaust();
    DocId b = kNoMoreDocs;
    steps_ += 2 * (n - non_essential_);
    for (size_t i = non_essential_; i < n; ++i) b = std::min(b, docs_[i]);
    if (b == kNoMoreDocs) return exhaust();

    // essential only feeds the dis_max upper bound; a sum has no use for it,
    // and a test per score in one loop for both cost dis_max 1.5% more.
    DisMaxBound essential;
    uint64_t matched = 0;
    if (mode_ == WandMode::DisMax) {
      for (size_t i = non_essential_; i < n; ++i) {
        if (docs_[i] != b) continue;
        const float s = scorers_[i]->score();
        scores_[i] = s;
        essential.add(s > 0.0f ? s : 0.0f);
        ++matched;
      }
    } else {
      for (size_t i = non_essential_; i < n; ++i) {
        if (docs_[i] != b) continue;
        scores_[i] = scorers_[i]->score();
        ++matched;
      }
    }
    if (non_essential_ + matched < minimum_should_match_) {
      advance_scanned_past(b);
      continue;
    }
    bool competitive = true;
    bool consult = non_essential_ > 0;
    if (min_competitive_ != 0.0f) {
      if (!bound_valid_ || bound_end_ < b) refresh_non_essential_bound(b);
      float upper;
      if (mode_ == WandMode::Sum) {
        // Added in the score's own order (the non-essential ones come first
        // in it), each partial sum of the bound is at least the score's,
        // since rounding is monotonic: no document is skipped by a bound that
        // rounded a last bit below its score. With no non-essential
        // sub-scorer the bound is the score itself.
        upper = scanned_sum(bound_sum_, non_essential_, b);
      } else {
        DisMaxBound bound{bound_best_, bound_rest_};
        bound.merge(essential);
        upper = dis_max_bound(bound.best, bound.rest);
      }
      if (non_essential_ == 0) {
        competitive = upper >= min_competitive_;
      } else if (upper < min_competitive_) {
        competitive = false;
        consult = false;
      }
      skipped_ = skipped_ || !competitive;
    }
    if (consult) {
      steps_ += non_essential_;
      for (size_t i = 0; i < non_essential_; ++i) {
        // Off the candidate consulted last, a non-essential document still
        // behind this one matched none of the essential ones: it is passed
        // over. Only the first such document needs looking at: once one
        // is, the advance goes straight to the candidate.
        DocId d = docs_[i];
        if (d < b && d == consulted_ && !skipped_) d = scorers_[i]->next();
        if (d < b) {
          skipped_ = true;
          d = scorers_[i]->advance(b);
        }
        docs_[i] = d;
        if (docs_[i] != b) continue;
        scores_[i] = scorers_[i]->score();
        ++matched;
      }
      consulted_ = b;
    }
    // A hit comes either with no non-essential sub-scorer or after consulting
    // them all, so every sub-scorer matching b now stands on b.
    const bool hit = competitive && matched >= minimum_should_match_;
    if (hit) score_ = mode_ == WandMode::Sum ? scanned_sum(0.0f, 0, b) : scanned_dis_max(b);
    advance_scanned_past(b);
    if (hit) {
      doc_ = b;
      return;
    }
  }
}

void WANDScorer::advance_scanned_past(DocId doc) {
  steps_ += scorers_.size() - non_essential_;
  for (size_t i = non_essential_; i < scorers_.size(); ++i) {
    if (docs_[i] == doc) docs_[i] = scorers_[i]->next();
  }
}

float WANDScorer::scanned_sum(float start, size_t first, DocId doc) const {
  // Float addition is not associative: adding the sub-scores in one order,
  // whichever of them are essential, is what keeps a document's sum the same
  // with or without a minimum.
  float sum = start;
  for (size_t i = first; i < docs_.size(); ++i) {
    if (docs_[i] == doc) sum += scores_[i];
  }
  return sum;
}

float WANDScorer::scanned_dis_max(DocId doc) const {
  DisMaxSum sum;
  for (size_t i = 0; i < docs_.size(); ++i) {
    if (docs_[i] == doc) sum.add(scores_[i]);
  }
  return sum.value(tie_breaker_);
}

float WANDScorer::add_scores(float start, const std::vector<uint32_t>& list) const {
  // Float addition is not associative: adding the sub-scores in one order,
  // whichever of them are essential, is what keeps a document's sum the same
  // with or without a minimum.
  float sum = start;
  for (const uint32_t i : list) sum += scores_[i];
  return sum;
}

float WANDScorer::dis_max_score() const {
  DisMaxSum sum;
  for (const std::vector<uint32_t>* list : {&tail_on_, &on_}) {
    for (const uint32_t i : *list) sum.add(scores_[i]);
  }
  return sum.value(tie_breaker_);
}

DocId WANDScorer::next() {
  if (doc_ == kNoMoreDocs) return kNoMoreDocs;
  find_next_competitive();
  return doc_;
}

DocId WANDScorer::advance(DocId target) {
  if (doc_ >= target) return doc_;
  // Every sub-scorer behind the target moves to it, essential or not.
  if (!heaps_) {
    steps_ += scorers_.size();
    for (size_t i = 0; i < scorers_.size(); ++i) {
      if (docs_[i] < target) docs_[i] = scorers_[i]->advance(target);
    }
  }
  for (std::vector<Entry>* heap : {&essential_, &tail_}) {
    while (!heap->empty() && heap->front().doc < target) {
      Entry e = pop(*heap);
      e.doc = scorers_[e.index]->advance(target);
      if (e.doc != kNoMoreDocs) push(*heap, e);
    }
  }
  find_next_competitive();
  return doc_;
}

float WANDScorer::max_score() { return prefix_.empty() ? 0.0f : prefix_.back(); }

float WANDScorer::max_score_within(DocId from, DocId to) {
  float sum = -0.0f;
  DisMaxBound dis_max;
  for (auto& s : scorers_) {
    const float b = contribution(s->max_score_within(from, to));
    sum += b;
    dis_max.add(b);
  }
  return mode_ == WandMode::Sum ? sum : dis_max_bound(dis_max.best, dis_max.rest);
}

DocId WANDScorer::block_end_at(DocId target) {
  DocId end = kNoMoreDocs;
  for (auto& s : scorers_) end = std::min(end, s->block_end_at(target));
  return end;
}

void WANDScorer::set_min_competitive_score(float min) {
  if (!(min > min_competitive_)) return;
  min_competitive_ = min;
  // The sub-scorers already non-essential have prefix bounds below the old
  // minimum, so below this one too.
  size_t v = non_essential_;
  while (v < prefix_.size() && prefix_[v] < min) ++v;
  steps_ += v - non_essential_ + 1;
  non_essential_ = v;
  bound_valid_ = false;
  if (sub_minimum_ != SubMinimum::None) pass_sub_minimums();
  // With every sub-scorer non-essential nothing more can reach the minimum;
  // the current document stays, as the caller may not have taken it yet,
  // and the next move ends the scorer.
}

}  // namespace kest::scoring
