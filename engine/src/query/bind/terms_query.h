#pragma once

// The terms query over a long list of values: the documents holding any of
// them, each scoring the sum of the BM25 scores of the values it holds, as
// the bool of should term queries that a short list binds as.
//
// That bool keeps a scorer per value present in a segment and sweeps every
// one of them per window, so its memory grows with the values and its time
// with the values times the matches. Here each value is bound alone (its
// term statistics, or the column that answers it), and per segment the
// values' matches are read one value after another, each value's scorer
// dropped once drained, into one list of (document, score) sorted by
// document: the memory is the bound values plus the matches, the time the
// values plus the matches times their logarithm. Where the values hold at
// least one entry per kDenseDocsPerEntry documents of the segment, the
// scores are summed into an array over the segment's documents instead,
// window by window, which costs no more memory than the entries would and
// no sort. What it gives up is the bool's pruning by score bounds, which a
// long list of rare values (ids, codes) seldom earns.
//
// A document holding several values scores their sum in list order (the
// bool adds them in the order of its clauses' bounds), so the two can differ
// in the last bit of such a sum; a document holding one value scores that
// value's score exactly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/query.h"
#include "scoring/scorer.h"

namespace kest::query {

// Above this many distinct values a terms query reads its values' postings
// once instead of binding as a bool of term queries. Up to it the bool's
// bounds prune the short lists that most terms queries are.
inline constexpr size_t kTermsScorersUpTo = 64;

// An entry sorted costs 8 bytes and a place in the sort; a document's sum
// costs 4 bytes and a bit whether it matches or not.
inline constexpr uint32_t kDenseDocsPerEntry = 2;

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

  // None when no value matches a live or deleted document of the segment.
  // The values' matches are read here, so the supplier's cost is exact. In
  // filter context every match scores 1.0, as a term's filter scorer does.
  // The first error of a value's supplier or scorer is returned.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // Other, costing the saturating sum of the values' costs.
  QueryShape shape() const override;

 private:
  const std::vector<std::unique_ptr<BoundQuery>> values_;
  const Scoring scoring_;
};

// Walks a segment's matches given as ascending documents and their scores.
class SortedScoresScorer final : public scoring::Scorer {
 public:
  // REQUIRES: docs strictly ascending, scores.size() == docs.size().
  SortedScoresScorer(std::vector<DocId> docs, std::vector<float> scores);

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return scores_[at_]; }
  // The greatest score held: every score is known, so it bounds exactly.
  float max_score() override { return max_; }

 private:
  void stand(size_t at);

  const std::vector<DocId> docs_;
  const std::vector<float> scores_;
  float max_;
  size_t at_ = 0;
  DocId doc_ = kNoMoreDocs;
};

}  // namespace kest::query
