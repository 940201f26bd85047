#pragma once

// The terms query over a list of values that binds as a union (the longer
// lists, and in filter context any of two values or more): the documents
// holding any of them, each scoring the sum of the BM25 scores of the values
// it holds, exactly as the bool of should term queries that a short list
// binds as.
//
// Each value is bound alone (its term statistics, or the column that
// answers it); per segment the values present are walked as one union
// (query/term_union.h), which reads no value's postings past what it is asked
// for, adds the scores in the bool's order, and computes none in filter
// context or for a count. Alone in a search (its top hits or its count),
// the union is read through in one pass with the hits offered directly, or
// only counted (a short list's top hits are pruned by windows as its bool's
// are, kTermsWindowedUpTo); beside other clauses it leads, follows them, or answers a
// conjunction's candidates as a check. Where the bool of its term queries
// would be read into a should-only parent (query/bind/bool_query.h), its
// values are read in instead of the union, clause by clause, so that the
// parent adds them where it adds the bool's terms and the two spellings
// score alike there too (up to kTermsReadInUpTo values a parent).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/bind/clause_count.h"
#include "query/term_union.h"
#include "query/query.h"

namespace kest::query {

// A terms list of more distinct values than this binds as a union when it
// scores; up to it, as the bool of its term queries, whose score bounds
// prune a few frequent values better than the union's single bound, while
// past it the bool's bookkeeping per clause costs more than the pruning
// saves (bench/suite_terms_query.py). Counted or in filter context no
// bound prunes, and a union of two values or more costs less than their
// bool.
inline constexpr size_t kTermsScorersUpTo = 8;

// Alone in a search for its top hits without a total, a scoring list of up
// to this many values present in the segment, dense enough for the window
// bulk scorer (segment_plan.h), is scored by it as its bool would be: the
// union reads every posting, where the windows prune against the top hits
// and sum in the same order. Past it the union (leading, or read whole)
// stays.
inline constexpr size_t kTermsWindowedUpTo = 64;

// Whether a list of this many distinct values binds as a union.
constexpr bool binds_as_union(size_t distinct, Scoring scoring) {
  return distinct > (scoring == Scoring::Filter ? 1 : kTermsScorersUpTo);
}

// A should-only parent reads its scoring lists in, as it reads the bool of
// their term queries, only while the values it reads in from lists stay
// within the clause limit, list after list in clause order: past it no
// bool of those values could be written to agree with, and read in, lists
// of thousands of values would hold a scorer per value at once, where a
// union holds one at a time or its spans (the clause count charges a list
// as that union, kTermsCountedUpTo clauses at most). The parent decides
// alone: lists elsewhere in the request (a must, a filter, another
// parent) take nothing from it, so a list keeps scoring as its bool
// whatever stands beside it.
inline constexpr size_t kTermsReadInUpTo = kMaxClauseCount;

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

  // None when no value can match in the segment; the first error of a
  // value's supplier.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Costing the saturating sum of the values' costs; TermsUnion, its
  // values the clauses, when it scores (a parent that reads it in decides
  // by kTermsReadInUpTo), else Other.
  QueryShape shape() const override;
  // Folds the boost into each value as the bool of its term queries does
  // (a value that cannot take it is wrapped), so the two spellings keep
  // scoring alike under a boost; nothing in filter context.
  bool fold_boost(float factor) override;
  // The union read through into the collector (counted only when it
  // collects nothing); the supplier's errors.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

 private:
  std::vector<std::unique_ptr<BoundQuery>> values_;
  const Scoring scoring_;
};

// One segment's union, from its values' suppliers in list order.
class TermsUnionSupplier final : public ScorerSupplier {
 public:
  explicit TermsUnionSupplier(UnionValues values) : values_(std::move(values)) {}

  // The postings of the values: every match holds at least one.
  uint64_t cost() const override { return values_.postings; }
  // The first error of a value's supplier, or of one met by doc_check.
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override;
  // The union read through into the collector: every live match offered, or
  // counted without a score when the collector keeps nothing; or, within
  // kTermsWindowedUpTo, scored by windows as the bool of its values.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) override;
  // In filter context the union checks a conjunction's candidates when they
  // are fewer than its postings; else it is better listed.
  bool checks_docs() const override { return values_.scoring == Scoring::Filter; }
  // None also when a value's scorer cannot be built: scorer() then tells.
  std::unique_ptr<scoring::DocCheck> doc_check(uint64_t candidates) override;

 private:
  UnionValues values_;
  std::optional<KestError> failed_;
};

}  // namespace kest::query
