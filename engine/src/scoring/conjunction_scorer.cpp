#include "scoring/conjunction_scorer.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <span>
#include <utility>

#include "core/check.h"
#include "core/popcount.h"
#include "scoring/conjunction.h"

namespace kest::scoring {

namespace {

// Leader matches in a window from which filling every follower's window and
// ANDing the words beats advancing the followers to each match: a fill costs
// about one step per follower match in the window, an advance a virtual call
// and a skip per leader match.
constexpr uint64_t kDenseWindowMatches = 64;

// Leader documents tested per batch by a lone leader's checks.
constexpr size_t kCheckBatch = 64;

// A follower's move for conjunction::agree.
DocId follow(const std::unique_ptr<Scorer>& scorer, DocId target) {
  return scorer->advance(target);
}

}  // namespace

std::unique_ptr<ConjunctionScorer> ConjunctionScorer::create(
    std::vector<std::unique_ptr<Scorer>> scorers) {
  std::vector<size_t> scoring(scorers.size());
  std::iota(scoring.begin(), scoring.end(), size_t{0});
  return with_scoring(std::move(scorers), std::move(scoring));
}

std::unique_ptr<ConjunctionScorer> ConjunctionScorer::with_scoring(
    std::vector<std::unique_ptr<Scorer>> scorers, std::vector<size_t> scoring) {
  return std::make_unique<ConjunctionScorer>(std::move(scorers), std::move(scoring));
}

std::unique_ptr<ConjunctionScorer> ConjunctionScorer::with_checks(
    std::vector<std::unique_ptr<Scorer>> scorers, std::vector<size_t> scoring,
    std::vector<std::unique_ptr<DocCheck>> checks) {
  return std::make_unique<ConjunctionScorer>(std::move(scorers), std::move(scoring),
                                             std::move(checks));
}

ConjunctionScorer::ConjunctionScorer(std::vector<std::unique_ptr<Scorer>> scorers,
                                     std::vector<size_t> scoring,
                                     std::vector<std::unique_ptr<DocCheck>> checks)
    : scorers_(std::move(scorers)), scoring_(std::move(scoring)), checks_(std::move(checks)) {
  KEST_CHECK_MSG(!scorers_.empty(), "conjunction needs at least one scorer");
  for (size_t index : scoring_) KEST_CHECK(index < scorers_.size());
  check_views_.reserve(checks_.size());
  for (const std::unique_ptr<DocCheck>& check : checks_) check_views_.push_back(check.get());
  batched_ = scorers_.size() == 1 && !checks_.empty();
  doc_ = align(scorers_[0]->doc_id());
}

DocId ConjunctionScorer::align(DocId doc) {
  if (batched_) return align_batched(doc);
  Scorer& leader = *scorers_[0];
  while (doc != kNoMoreDocs) {
    if (min_ > 0.0f && !competitive(doc)) {
      skipped_ = true;
      doc = bound_end_ == kNoMoreDocs ? kNoMoreDocs : leader.advance(bound_end_ + 1);
      continue;
    }
    const DocId c = conjunction::agree(doc, scorers_.begin() + 1, scorers_.end(), follow);
    if (c != doc) {
      // A follower overshot: the leader jumps to where it landed.
      doc = c == kNoMoreDocs ? kNoMoreDocs : leader.advance(c);
      continue;
    }
    if (passes_checks(doc)) return doc;
    doc = leader.next();
  }
  return kNoMoreDocs;
}

DocId ConjunctionScorer::align_batched(DocId doc) {
  Scorer& leader = *scorers_[0];
  while (doc != kNoMoreDocs) {
    if (min_ > 0.0f && !competitive(doc)) {
      skipped_ = true;
      doc = bound_end_ == kNoMoreDocs ? kNoMoreDocs : leader.advance(bound_end_ + 1);
      continue;
    }
    while (next_passed_ < passed_.size() && passed_[next_passed_] < doc) ++next_passed_;
    if (next_passed_ < passed_.size()) {
      const DocId d = passed_[next_passed_];
      // d is one of the leader's documents: the leader lands on it.
      if (d != doc) {
        doc = leader.advance(d);
        continue;
      }
      return doc;
    }
    if (peeked_ && doc <= peeked_last_) {
      // Every leader document up to peeked_last_ failed a check.
      doc = peeked_last_ == kNoMoreDocs - 1 ? kNoMoreDocs : leader.advance(peeked_last_ + 1);
      continue;
    }
    passed_.resize(kCheckBatch);
    const size_t n = leader.peek_docs(passed_);
    if (n == 0) {
      // A leader that cannot look ahead: one document at a time.
      passed_.clear();
      peeked_ = false;
      if (passes_checks(doc)) return doc;
      doc = leader.next();
      continue;
    }
    peeked_ = true;
    peeked_last_ = passed_[n - 1];
    passed_.resize(conjunction::keep_passing(check_views_, std::span<DocId>(passed_.data(), n)));
    next_passed_ = 0;
    if (!scoring_.empty() && !passed_.empty()) leader.will_score(passed_);
  }
  return kNoMoreDocs;
}

bool ConjunctionScorer::competitive(DocId doc) {
  if (!bounded_ || doc > bound_end_) {
    bound_end_ = block_end_at(doc);
    bound_ = max_score_within(doc, bound_end_ == kNoMoreDocs ? kNoMoreDocs : bound_end_ + 1);
    bounded_ = true;
  }
  return bound_ >= min_;
}

void ConjunctionScorer::set_min_competitive_score(float min) {
  // Only beside filters: there a candidate costs more than its score (a
  // follower's advance, a column check), so skipping blocks whose scoring
  // bound is below the minimum pays; among scoring clauses alone it was
  // measured not to (see the header).
  if (!acts_on_minimum()) return;
  min_ = std::max(min_, min);
}

bool ConjunctionScorer::acts_on_minimum() const {
  return !scoring_.empty() && (scoring_.size() != scorers_.size() || !checks_.empty());
}

bool ConjunctionScorer::scores_non_negative() const {
  // A sum of no members is -0.0.
  for (const size_t i : scoring_) {
    if (!scorers_[i]->scores_non_negative()) return false;
  }
  return true;
}

bool ConjunctionScorer::passes_checks(DocId doc) {
  for (const std::unique_ptr<DocCheck>& check : checks_) {
    if (!check->matches(doc)) return false;
  }
  return true;
}

bool ConjunctionScorer::passes_checks_once(DocId doc) {
  // A batch tested already holds the answer: the checks are not asked twice.
  if (peeked_ && doc <= peeked_last_) return std::binary_search(passed_.begin(), passed_.end(), doc);
  return passes_checks(doc);
}

DocId ConjunctionScorer::next() {
  if (doc_ == kNoMoreDocs) return kNoMoreDocs;
  scorers_[0]->next();
  doc_ = align(scorers_[0]->doc_id());
  return doc_;
}

void ConjunctionScorer::fill_window(DocId base, std::span<uint64_t, kWindowWords> words) {
  if (doc_ == kNoMoreDocs) return;
  const DocId end = window_end(base);
  if (doc_ >= end) return;
  // Every member stands on doc_, so each one's fill starts there too.
  WindowWords common{};
  scorers_[0]->fill_window(base, common);
  uint64_t matches = bits::count(common);
  if (matches >= kDenseWindowMatches) {
    WindowWords member;
    for (size_t i = 1; i < scorers_.size() && matches != 0; ++i) {
      member.fill(0);
      scorers_[i]->fill_window(base, member);
      matches = 0;
      for (size_t w = 0; w < kWindowWords; ++w) {
        common[w] &= member[w];
        matches |= common[w];
      }
    }
  } else {
    for (size_t w = 0; w < kWindowWords; ++w) {
      for (uint64_t m = common[w]; m != 0; m &= m - 1) {
        const DocId d = base + static_cast<DocId>(w * 64) + static_cast<DocId>(std::countr_zero(m));
        if (conjunction::agree(d, scorers_.begin() + 1, scorers_.end(), follow) != d) {
          common[w] &= ~(uint64_t{1} << (d - base) % 64);
        }
      }
    }
  }
  if (!checks_.empty()) {
    // Checks are asked in ascending order, and doc_ has passed them already.
    for (size_t w = 0; w < kWindowWords; ++w) {
      for (uint64_t m = common[w]; m != 0; m &= m - 1) {
        const DocId d = base + static_cast<DocId>(w * 64) + static_cast<DocId>(std::countr_zero(m));
        if (d != doc_ && !passes_checks_once(d)) common[w] &= ~(uint64_t{1} << (d - base) % 64);
      }
    }
  }
  for (size_t w = 0; w < kWindowWords; ++w) words[w] |= common[w];
  // The leader stands at or after the window's end; the followers catch up.
  doc_ = align(scorers_[0]->doc_id());
}

DocId ConjunctionScorer::advance(DocId target) {
  // Already aligned there: no check asked twice about one document.
  if (doc_ >= target) return doc_;
  scorers_[0]->advance(target);
  doc_ = align(scorers_[0]->doc_id());
  return doc_;
}

float ConjunctionScorer::score() {
  float sum = -0.0f;
  for (size_t index : scoring_) sum += scorers_[index]->score();
  return sum;
}

float ConjunctionScorer::max_score() {
  float sum = -0.0f;
  for (size_t index : scoring_) sum += scorers_[index]->max_score();
  return sum;
}

float ConjunctionScorer::max_score_within(DocId from, DocId to) {
  float sum = -0.0f;
  for (size_t index : scoring_) sum += scorers_[index]->max_score_within(from, to);
  return sum;
}

DocId ConjunctionScorer::block_end_at(DocId target) {
  DocId end = kNoMoreDocs;
  for (size_t index : scoring_) end = std::min(end, scorers_[index]->block_end_at(target));
  return end;
}

}  // namespace kest::scoring
