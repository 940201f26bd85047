#pragma once

// match_all and match_none.
//
// match_all matches every document of the level it was bound in: every
// document of a segment at the top level (which of them count as hits,
// deleted and nested child documents, is the searcher's business), or the
// documents of one nested level inside a nested clause, read from the
// segment's nested-paths table. Every match scores 1.0 whatever the scoring
// byte, and the bounds keep the defaults that tell nothing.
//
// The two match-none queries differ only in their cost hint: the match_none
// clause gives none, a match whose text analyses to no token gives 0.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/ids.h"
#include "scoring/scorer.h"
#include "query/query.h"

namespace kest::segment {
class NestedPaths;
}  // namespace kest::segment

namespace kest::query {

class MatchAllQuery final : public Query {
 public:
  // Reads the context's nested scope and adds up the segments' document
  // counts. Never fails.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;
};

class BoundMatchAllQuery final : public BoundQuery {
 public:
  // scope: the nested field whose documents it matches, none at top level.
  // doc_count: the snapshot's documents, summed in 32 bits (wrapping).
  BoundMatchAllQuery(std::optional<FieldId> scope, uint32_t doc_count)
      : scope_(scope), doc_count_(doc_count) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // MatchAll at top level; inside a nested scope Other. Either costs the
  // snapshot's documents.
  QueryShape shape() const override {
    return QueryShape{scope_ ? ShapeKind::Other : ShapeKind::MatchAll, {}, {}, false, doc_count_};
  }
  // At top level: the segment's live documents scored 1.0 by whole words
  // (query/window_scorers.h, WordsWindow), counted in full. Inside a nested
  // scope it declines.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;
  // A WordsWindow over the scope's documents scoring constant_score (1.0
  // when absent); nullptr inside a scope the segment does not know.
  Result<std::unique_ptr<WindowScorer>> window_scorer(
      const segment::SegmentReader& segment, std::optional<float> constant_score) const override;
  bool window_joins() const override { return scope_.has_value(); }

  std::optional<FieldId> scope() const noexcept { return scope_; }

 private:
  const std::optional<FieldId> scope_;
  const uint32_t doc_count_;
};

// The per-segment supplier of a match_all at scope in a segment of doc_count
// documents with the given nested-paths table (null when it has none); null
// when nothing can match there.
std::unique_ptr<ScorerSupplier> match_all_supplier(
    std::optional<FieldId> scope, uint32_t doc_count,
    const std::shared_ptr<const segment::NestedPaths>& nested_paths);

class BoundMatchNoneQuery final : public BoundQuery {
 public:
  explicit BoundMatchNoneQuery(std::optional<uint64_t> cost) : cost_(cost) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override {
    (void)segment;
    return std::unique_ptr<ScorerSupplier>();
  }
  // Other, with the cost it was made with.
  QueryShape shape() const override {
    QueryShape out;
    out.cost = cost_;
    return out;
  }

 private:
  const std::optional<uint64_t> cost_;
};

// Every document number below the segment's document count.
class MatchAllScorer final : public scoring::Scorer {
 public:
  explicit MatchAllScorer(uint32_t doc_count) : doc_count_(doc_count) {}

  DocId doc_id() const override { return doc_ < doc_count_ ? doc_ : kNoMoreDocs; }
  DocId next() override {
    if (doc_ < doc_count_) ++doc_;
    return doc_id();
  }
  DocId advance(DocId target) override {
    if (target > doc_) doc_ = target;
    return doc_id();
  }
  float score() override { return 1.0f; }
  // Sets whole words; matches below the current document stay unmarked.
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override;

 private:
  DocId doc_ = 0;
  const uint32_t doc_count_;
};

class MatchAllScorerSupplier final : public ScorerSupplier {
 public:
  explicit MatchAllScorerSupplier(uint32_t doc_count) : doc_count_(doc_count) {}
  uint64_t cost() const override { return doc_count_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<MatchAllScorer>(doc_count_));
  }

 private:
  const uint32_t doc_count_;
};

// The documents of one level of a nested-paths table, walked word by word.
class BitsScorer final : public scoring::Scorer {
 public:
  // REQUIRES: level < paths->level_count().
  BitsScorer(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level);

  DocId doc_id() const override { return doc_; }
  DocId next() override;
  DocId advance(DocId target) override;
  float score() override { return 1.0f; }
  // ORs the level's words; matches below the current document stay unmarked.
  void fill_window(DocId base, std::span<uint64_t, scoring::kWindowWords> words) override;

 private:
  // The first document of the level at or after from; kNoMoreDocs if none.
  DocId first_at_or_after(uint64_t from) const;

  const std::shared_ptr<const segment::NestedPaths> paths_;  // keeps words_ alive
  const std::span<const uint64_t> words_;
  DocId doc_ = kNoMoreDocs;
};

class BitsScorerSupplier final : public ScorerSupplier {
 public:
  // count: the number of documents at the level.
  BitsScorerSupplier(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level,
                     uint64_t count)
      : paths_(std::move(paths)), level_(level), count_(count) {}
  uint64_t cost() const override { return count_; }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(
        std::make_unique<BitsScorer>(std::move(paths_), level_));
  }

 private:
  std::shared_ptr<const segment::NestedPaths> paths_;
  const uint16_t level_;
  const uint64_t count_;
};

}  // namespace kest::query
