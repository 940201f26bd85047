#pragma once

// The bool query: must (required, scored), filter (required, not scored),
// should (optional and scored, or required in number by
// minimum_should_match) and must_not (excluded) clauses.
//
// Binding binds must and should clauses with the caller's scoring, must_not
// and filter clauses in filter context. A bool with nothing that selects
// documents (no must, should or filter clause) gets a match_all filter in
// the current nested scope, so that {} matches everything and must_not
// alone excludes from everything. One must clause alone, or one should
// clause alone with minimum_should_match absent or 1, binds as that clause.
//
// Per segment the clause scorers are composed as follows: required scorers
// cheapest first into a conjunction that sums only the must scores (a lone
// filter in a scoring bool scores 0), minus the must_not scorers; should
// scorers are added to the required part's score without restricting it,
// or, with minimum_should_match m >= 1, joined by a conjunction with the
// scorer of "at least m of the should clauses". Without required clauses
// the should clauses alone decide, at least max(m, 1) of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "query/query.h"

namespace kest::query {

struct BoolClauses {
  std::vector<std::unique_ptr<Query>> must;
  std::vector<std::unique_ptr<Query>> should;
  std::vector<std::unique_ptr<Query>> must_not;
  std::vector<std::unique_ptr<Query>> filter;
};

class BoolQuery final : public Query {
 public:
  BoolQuery(BoolClauses clauses, std::optional<uint32_t> minimum_should_match)
      : clauses_(std::move(clauses)), minimum_should_match_(minimum_should_match) {}

  // Binds must, should, must_not, then filter clauses, each list in order;
  // the first error is returned.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const BoolClauses clauses_;
  const std::optional<uint32_t> minimum_should_match_;
};

struct BoundBoolClauses {
  std::vector<std::unique_ptr<BoundQuery>> must;
  std::vector<std::unique_ptr<BoundQuery>> should;
  std::vector<std::unique_ptr<BoundQuery>> must_not;
  std::vector<std::unique_ptr<BoundQuery>> filter;
};

class BoundBoolQuery final : public BoundQuery {
 public:
  // Without required clauses and with minimum_should_match absent or at most
  // 1, a should clause that is itself a plain sum of clauses (a Disjunction
  // shape: a should-only bool without boost, a match of several words) is
  // read into this bool: its clauses join the others in its place. So is a
  // scoring terms list run as a union (TermsUnion shape), value by value,
  // as the bool of its term queries would be, while the values this bool
  // reads in from lists stay within kTermsReadInUpTo (query/bind/
  // terms_query.h): either spelling then adds the same scores in the same
  // order. The
  // matches are the same, and so is each score but for the order its parts
  // are added in, while one disjunction of every clause lets the window
  // bulk scorer prune across all of them; scored as a clause of its own,
  // the inner disjunction was always essential and read whole. Bools read
  // in at bind, inner ones first, so any depth of them reads in flat.
  BoundBoolQuery(BoundBoolClauses clauses, std::optional<uint32_t> minimum_should_match,
                 Scoring scoring);

  // None when a required clause cannot match in the segment, or when no
  // required and no should clause can. Suppliers are asked in the order must,
  // filter, should, must_not; the first error is returned.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // In a scoring bool without must_not clauses: TermConjunction for two or
  // more must clauses that are all scoring term queries and nothing else;
  // CheckedTerms for one or more must clauses that are all scoring term
  // queries with filter clauses and nothing else; Disjunction for two or more should clauses and
  // nothing else, minimum_should_match at most 1. Other otherwise. The cost:
  // with required clauses the smallest of theirs (a conjunction matches no
  // more than its rarest clause); else the saturating sum of the should
  // clauses'. None when a cost that counts is unknown.
  QueryShape shape() const override;
  // The exclusion windows when exclusion_lead gives them: the required
  // clause's windows minus the excluded clauses' documents, marked per
  // 2048-document window. None otherwise; the shapes above have executions
  // of their own (segment_plan.h).
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;
  // A scoring sum of optional clauses (no must, filter or must_not clause,
  // minimum_should_match at most 1) folds the factor into each should
  // clause, wrapping those that take none in a boost of their own: the
  // bool then keeps its Disjunction shape and is read into a should-only
  // parent as an unboosted one is. A score that was (the clauses' sum)
  // times the factor becomes the sum of the clauses' boosted scores: the
  // same to the rounding of where the products are taken (bit for bit for
  // factors that are powers of 2 in the parent's order). Other bools take
  // no factor.
  bool fold_boost(float factor) override;
  // exclusion_lead, when the one required clause's window scorer can join
  // (a match_all inside a nested scope).
  Result<std::optional<ExclusionWindows>> exclusion_windows(
      const segment::SegmentReader& segment) const override;
  // With must_not clauses, one must or filter clause and nothing else: the
  // required clause's window scorer (a filter clause of a scoring bool scores
  // 0) and the excluded clauses' scorers. None when the shape differs or the
  // clause gives no window scorer in the segment.
  Result<std::optional<ExclusionWindows>> exclusion_lead(
      const segment::SegmentReader& segment) const;

 private:
  // should_ from the should clauses.
  void read_in_should();

  // Not const: fold_boost may wrap a should clause.
  BoundBoolClauses clauses_;
  // The should clauses as scored: clauses_.should, with the clauses of those
  // read in (still owned by them) standing in their place.
  std::vector<const BoundQuery*> should_;
  const std::optional<uint32_t> minimum_should_match_;
  const Scoring scoring_;
};

// Drives the exclusion windows over the segment: each window holding a
// document of the required clause gets the excluded clauses' documents
// marked, then is scored by the required clause's window scorer. Answers the
// sum of the windows' counts.
uint64_t score_exclusion_windows(ExclusionWindows& lead, const segment::SegmentReader& segment,
                                 scoring::TopDocsCollector& collector, SegmentId segment_id);

struct BoolSuppliers {
  std::vector<std::unique_ptr<ScorerSupplier>> must;
  std::vector<std::unique_ptr<ScorerSupplier>> should;
  std::vector<std::unique_ptr<ScorerSupplier>> must_not;
  std::vector<std::unique_ptr<ScorerSupplier>> filter;
};

class BoolScorerSupplier final : public ScorerSupplier {
 public:
  BoolScorerSupplier(BoolSuppliers suppliers, std::optional<uint32_t> minimum_should_match,
                     uint64_t cost, Scoring scoring)
      : suppliers_(std::move(suppliers)),
        minimum_should_match_(minimum_should_match),
        cost_(cost),
        scoring_(scoring) {}

  uint64_t cost() const override { return cost_; }
  // The composed scorer, or the first error of a clause's supplier (built in
  // the order required by cost, must_not, should).
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;
  uint64_t should_group_minimum() const override;
  Result<std::vector<std::unique_ptr<scoring::Scorer>>> should_scorers() && override;

 private:
  BoolSuppliers suppliers_;
  const std::optional<uint32_t> minimum_should_match_;
  const uint64_t cost_;
  const Scoring scoring_;
};

}  // namespace kest::query
