#pragma once

// The terms query over a long list of values: the documents holding any of
// them, each scoring the sum of the BM25 scores of the values it holds,
// exactly as the bool of should term queries that a short list binds as.
//
// Each value is bound alone (its term statistics, or the column that
// answers it); per segment the values present are walked as one union
// (terms_union.h), which reads no value's postings past what it is asked
// for, adds the scores in the bool's order, and computes none in filter
// context or for a count. Alone in a search (its top hits or its count),
// the union is read through in one pass with the hits offered directly, or
// only counted; beside other clauses it leads, follows them, or answers a
// conjunction's candidates as a check.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/bind/terms_union.h"
#include "query/query.h"

namespace kest::query {

// Up to this many distinct values a terms query binds as the bool of its
// term queries: a short list's bool prunes by its clauses' score bounds,
// and a union of few values gains little. Counts and filters of longer
// lists go through the union at least as fast as through the bool (none of
// its scores computed), and top hits as fast once the list is long enough
// that the bool's bounds no longer prune (bench/suite_terms_query.py).
inline constexpr size_t kTermsScorersUpTo = 64;

class TermsUnionQuery final : public Query {
 public:
  // values: distinct, each with the times it was written (its score is
  // counted that many times).
  TermsUnionQuery(std::string field, std::vector<std::pair<std::string, uint32_t>> values)
      : field_(std::move(field)), values_(std::move(values)) {}

  // The errors of binding any value as a term query.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::string field_;
  const std::vector<std::pair<std::string, uint32_t>> values_;
};

class BoundTermsUnionQuery final : public BoundQuery {
 public:
  BoundTermsUnionQuery(std::vector<std::unique_ptr<BoundQuery>> values, Scoring scoring)
      : values_(std::move(values)), scoring_(scoring) {}

  // None when no value can match in the segment. The values' scorers are
  // built here; the first error of a value's supplier or scorer is returned.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the saturating sum of the values' costs.
  QueryShape shape() const override;
  // The union read through into the collector (counted only when it
  // collects nothing); the supplier's errors.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  const std::vector<std::unique_ptr<BoundQuery>> values_;
  const Scoring scoring_;
};

// One segment's union, its values' scorers already built in list order.
class TermsUnionSupplier final : public ScorerSupplier {
 public:
  explicit TermsUnionSupplier(UnionValues values) : values_(std::move(values)) {}

  // The postings of the values: every match holds at least one.
  uint64_t cost() const override { return values_.postings; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;
  // The union read through into the collector: every live match offered, or
  // counted without a score when the collector keeps nothing.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) override;
  // In filter context the union checks a conjunction's candidates when they
  // are fewer than its postings; else it is better listed.
  bool checks_docs() const override { return values_.scoring == Scoring::Filter; }
  std::unique_ptr<scoring::DocCheck> doc_check(uint64_t candidates) override;

 private:
  UnionValues values_;
};

}  // namespace kest::query
