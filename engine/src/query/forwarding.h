#pragma once

// The common base of wrapping queries: queries that match exactly the
// documents of one inner query and change only how they score (boost,
// constant_score, boosting, and the score-function and nested wrappers).
//
// Each stage forwards to the stage it wraps: the bound query asks the inner
// bound query for its segment supplier and wraps it, the supplier builds the
// inner scorer and wraps it, and the scorer forwards every operation to the
// inner scorer. A wrapper replaces only what it changes, usually the score
// and the score bounds.
//
// Forwarding costs what wrapping cost before: the caller's one virtual call
// per document reaches the wrapper, which calls the inner scorer directly.
// Whole-window operations (fill_window) go to the inner scorer in one call,
// so the inner's own window filling is kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/check.h"
#include "core/ids.h"
#include "core/result.h"
#include "query/query.h"
#include "scoring/scorer.h"

namespace kest::query {

// Forwards every operation to the inner scorer; the documents, the score and
// the bounds are all the inner's until a subclass replaces them.
class ForwardingScorer : public scoring::Scorer {
 public:
  explicit ForwardingScorer(std::unique_ptr<scoring::Scorer> inner) : inner_(std::move(inner)) {
    KEST_CHECK(inner_ != nullptr);
  }

  DocId doc_id() const override { return inner_->doc_id(); }
  DocId next() override { return inner_->next(); }
  DocId advance(DocId target) override { return inner_->advance(target); }
  float score() override { return inner_->score(); }
  float max_score() override { return inner_->max_score(); }
  float max_score_within(DocId from, DocId to) override {
    return inner_->max_score_within(from, to);
  }
  DocId block_end_at(DocId target) override { return inner_->block_end_at(target); }
  void set_min_competitive_score(float min) override { inner_->set_min_competitive_score(min); }
  bool acts_on_minimum() const override { return inner_->acts_on_minimum(); }
  bool skipped() const override { return inner_->skipped(); }
  // A wrapper matches what its inner scorer matches and stands where it
  // stands, so the inner's window is the wrapper's.
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override {
    inner_->fill_window(base, words);
  }

 protected:
  scoring::Scorer& inner() const noexcept { return *inner_; }

 private:
  const std::unique_ptr<scoring::Scorer> inner_;
};

// Forwards the documents of the inner scorer but none of its score bounds,
// for wrappers whose scores no bound of the inner limits: the bounds tell
// nothing, the minimum competitive score is not passed down, and so nothing
// above or below prunes on bounds that do not hold.
class UnboundedForwardingScorer : public ForwardingScorer {
 public:
  using ForwardingScorer::ForwardingScorer;

  float max_score() override { return scoring::Scorer::max_score(); }
  float max_score_within(DocId from, DocId to) override {
    return scoring::Scorer::max_score_within(from, to);
  }
  DocId block_end_at(DocId target) override { return scoring::Scorer::block_end_at(target); }
  void set_min_competitive_score(float min) override {
    scoring::Scorer::set_min_competitive_score(min);
  }
  bool acts_on_minimum() const override { return false; }
};

// Costs what the inner supplier costs and builds the inner scorer before the
// wrapper's; an error of either is returned, and whatever was built is
// dropped.
class ForwardingScorerSupplier : public ScorerSupplier {
 public:
  explicit ForwardingScorerSupplier(std::unique_ptr<ScorerSupplier> inner)
      : inner_(std::move(inner)) {
    KEST_CHECK(inner_ != nullptr);
  }

  uint64_t cost() const override { return inner_->cost(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && final;

 protected:
  // Wraps the scorer the inner supplier built.
  virtual Result<std::unique_ptr<scoring::Scorer>> wrap_scorer(
      std::unique_ptr<scoring::Scorer> inner) && = 0;

 private:
  std::unique_ptr<ScorerSupplier> inner_;
};

// Asks the inner bound query for each segment's supplier and wraps it; none
// where the inner query cannot match. The shape's cost is the inner's. Bulk and
// window scoring, the shape's kind and the exclusion windows keep the interface
// defaults: the inner's answers would score without the wrapper. explain
// keeps the default too, which explains through the wrapped scorer.
class ForwardingBoundQuery : public BoundQuery {
 public:
  explicit ForwardingBoundQuery(std::unique_ptr<BoundQuery> inner) : inner_(std::move(inner)) {
    KEST_CHECK(inner_ != nullptr);
  }

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, with the inner query's cost.
  QueryShape shape() const override {
    QueryShape out;
    out.cost = inner_->shape().cost;
    return out;
  }

 protected:
  const BoundQuery& inner() const noexcept { return *inner_; }

  // Wraps the inner query's supplier for the segment.
  virtual Result<std::unique_ptr<ScorerSupplier>> wrap_supplier(
      std::unique_ptr<ScorerSupplier> inner, const segment::SegmentReader& segment) const = 0;

 private:
  const std::unique_ptr<BoundQuery> inner_;
};

}  // namespace kest::query
