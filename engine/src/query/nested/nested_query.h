#pragma once

// The nested query: its inner query runs over the child documents of one
// nested field, and every enclosing document with a matching child matches,
// scored by the best of its matching children. Binding resolves the path in
// the current nested scope and binds the inner query inside the field's own
// scope, so that a match_all there matches that field's children and a
// nested clause there must name a path under it.
//
// Per segment the join (query/nested_join.h) runs eagerly, once: one pass
// over the child matches, window by window where the child query can join
// windows, yields the ascending list of enclosing documents with their
// scores, which the scorer then walks. Nothing is kept between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "query/nested_join.h"
#include "query/query.h"

namespace kest::segment {
class NestedPaths;
}  // namespace kest::segment

namespace kest::query {

class NestedQuery final : public Query {
 public:
  NestedQuery(std::string path, std::unique_ptr<Query> child)
      : path_(std::move(path)), child_(std::move(child)) {}

  // The errors of resolving the path (label "nested"), then the child's.
  Result<std::unique_ptr<BoundQuery>> bind(BindContext& context, Scoring scoring) const override;

 private:
  const std::string path_;
  const std::unique_ptr<Query> child_;
};

class BoundNestedQuery final : public BoundQuery {
 public:
  // enclosing: the nested scope the clause was bound in; none at top level.
  BoundNestedQuery(std::unique_ptr<BoundQuery> child, FieldId field,
                   std::optional<FieldId> enclosing)
      : child_(std::move(child)), field_(field), enclosing_(enclosing) {}

  // None where the segment lacks the nested field (or the enclosing one) or
  // no child matches; the join's errors.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // At top level: joins to the root documents and offers the live ones to
  // the collector (0 where the segment lacks the field). Inside a nested
  // scope: none, and the searcher runs the scorer.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) const override;

  // The child query's matches at child_level joined to their enclosing
  // documents at parent_level. Fed, in this order of preference, by the
  // child's exclusion windows when their required window scorer joins, by
  // its window scorer when it joins windows, else by its scorer. The errors of the child's suppliers and scorers;
  // IndexCorrupted "a child follows the document that encloses it" when the
  // table does not agree with the matches.
  static Result<std::vector<JoinedDoc>> join(const BoundQuery& child,
                                             const segment::SegmentReader& segment,
                                             const segment::NestedPaths& paths,
                                             uint16_t child_level, uint16_t parent_level);

 private:
  struct Levels {
    uint16_t child = 0;
    uint16_t parent = 0;
  };
  // None when the segment has no table or lacks one of the fields.
  std::optional<Levels> levels(const segment::NestedPaths* paths) const;

  const std::unique_ptr<BoundQuery> child_;
  const FieldId field_;
  const std::optional<FieldId> enclosing_;
};

// Walks a joined list.
class NestedScorer final : public scoring::Scorer {
 public:
  explicit NestedScorer(std::vector<JoinedDoc> joined) : joined_(std::move(joined)) {}

  DocId doc_id() const override { return i_ < joined_.size() ? joined_[i_].doc : kNoMoreDocs; }
  DocId next() override {
    if (i_ < joined_.size()) ++i_;
    return doc_id();
  }
  DocId advance(DocId target) override;
  float score() override { return i_ < joined_.size() ? joined_[i_].score : 0.0f; }

 private:
  const std::vector<JoinedDoc> joined_;
  size_t i_ = 0;
};

// Offers the live documents of a top-level join to the collector; answers
// how many.
uint64_t offer_joined(std::span<const JoinedDoc> joined, const segment::SegmentReader& segment,
                      scoring::TopDocsCollector& collector, SegmentId segment_id);

class NestedScorerSupplier final : public ScorerSupplier {
 public:
  // top_level: the join reaches root documents, which bulk_score may offer.
  NestedScorerSupplier(std::vector<JoinedDoc> joined, bool top_level)
      : joined_(std::move(joined)), top_level_(top_level) {}
  uint64_t cost() const override { return joined_.size(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<NestedScorer>(std::move(joined_)));
  }
  // At top level: BoundNestedQuery::bulk_score from the join already made.
  Result<std::optional<uint64_t>> bulk_score(const segment::SegmentReader& segment,
                                             scoring::TopDocsCollector& collector,
                                             SegmentId segment_id) override {
    if (!top_level_) return std::optional<uint64_t>();
    return std::optional<uint64_t>(offer_joined(joined_, segment, collector, segment_id));
  }

 private:
  std::vector<JoinedDoc> joined_;
  const bool top_level_;
};

}  // namespace kest::query
