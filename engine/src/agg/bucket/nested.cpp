/*
 * Builds the per-segment collectors of the nested and reverse_nested aggregations and merges their
 * single buckets. The factories look up the segment's nested-paths table and pass it, together
 * with the opened sub-aggregation children, to make_nested_collector or
 * make_reverse_nested_collector. A null table gives a collector that counts nothing. Each
 * collector forwards the documents it moves to into its ChildCollectors and keeps a running count.
 * The first corruption it meets is held until finish, which returns that error instead of the
 * bucket; merge_results folds the per-segment buckets through merge_single_bucket and the request
 * budget.
 */
#include "agg/bucket/nested.h"

#include <span>
#include <string>
#include <utility>

#include "query/nested_join.h"

namespace kest::agg::bucket {

namespace {

class NestedCollector final : public Aggregator {
 public:
  NestedCollector(std::shared_ptr<const segment::NestedPaths> paths, uint16_t level,
                  ChildCollectors children)
      : paths_(std::move(paths)), level_(level), children_(std::move(children)) {}

  // Walks p's subtree: it ends at the first document whose level is no
  // deeper than p's. The decoder checked every owner against the levels,
  // so only p itself can lie outside the table.
  void collect(DocId p) override {
    // Without a table nothing is counted. Once an error is held, later documents are ignored, so
    // finish reports the first one.
    if (!paths_ || error_) return;
    const std::span<const uint16_t> owners = paths_->owners();
    const std::span<const uint16_t> depths = paths_->depths();
    if (p >= owners.size()) {
      error_ = KestError::corrupted("nested aggregation: document " + std::to_string(p) +
                                    " lies past the nested-paths table of " +
                                    std::to_string(owners.size()) + " documents");
      return;
    }
    // owners maps a document to its level and depths maps a level to its depth. For example, with
    // p at depth 0 followed by documents at depths 1, 2, 1, 0, the walk visits the three deeper
    // ones and stops at the depth-0 document, the next block's root.
    const uint16_t depth = depths[owners[p]];
    for (size_t x = size_t{p} + 1; x < owners.size(); ++x) {
      const uint16_t level = owners[x];
      if (depths[level] <= depth) break;
      // Descendants of other levels are passed over without ending the walk, since documents of
      // this level may still follow inside p's subtree.
      if (level != level_) continue;
      ++count_;
      children_.add(static_cast<DocId>(x));
    }
  }
  void collect_docs(std::span<const DocId> docs) override {
    for (DocId d : docs) collect(d);
  }
  Result<AggregationResult> finish() override {
    // The error replaces the bucket entirely; partial counts are dropped.
    if (error_) return std::move(*error_);
    return finish_single_bucket("nested", count_, children_);
  }

 private:
  const std::shared_ptr<const segment::NestedPaths> paths_;
  const uint16_t level_;
  ChildCollectors children_;
  uint64_t count_ = 0;
  std::optional<KestError> error_;
};

class ReverseNestedCollector final : public Aggregator {
 public:
  ReverseNestedCollector(std::shared_ptr<const segment::NestedPaths> paths,
                         ChildCollectors children)
      : paths_(std::move(paths)), children_(std::move(children)) {
    if (paths_) join_.emplace(*paths_, uint16_t{0}, uint16_t{0});
  }

  // The join keeps the current root's block, so the documents of one block
  // cost one search for their root between them; a new root is offered on.
  void collect(DocId n) override {
    if (!join_ || error_) return;
    // Roots joined so far. The join list grows only when n's root has not been joined yet, so each
    // root reaches the children once.
    const size_t roots = join_->joined.size();
    join_->add(n, 0.0f);
    if (join_->damaged) {
      error_ = KestError::corrupted("reverse_nested aggregation: document " + std::to_string(n) +
                                    " has no root document in the nested-paths table of " +
                                    std::to_string(join_->doc_count) + " documents");
      return;
    }
    if (join_->joined.size() != roots) children_.add(join_->joined.back().doc);
  }
  void collect_docs(std::span<const DocId> docs) override {
    for (DocId d : docs) collect(d);
  }
  Result<AggregationResult> finish() override {
    if (error_) return std::move(*error_);
    // The bucket counts distinct roots, not the nested documents offered; for example, three
    // children of one root count 1.
    return finish_single_bucket("reverse_nested", join_ ? join_->joined.size() : 0, children_);
  }

 private:
  const std::shared_ptr<const segment::NestedPaths> paths_;
  ChildCollectors children_;
  // Root level joined to itself: each document maps to its block's root.
  std::optional<query::NestedJoinState> join_;
  std::optional<KestError> error_;
};

}  // namespace

std::unique_ptr<Aggregator> make_nested_collector(
    std::shared_ptr<const segment::NestedPaths> paths, uint16_t level, ChildCollectors children) {
  return std::make_unique<NestedCollector>(std::move(paths), level, std::move(children));
}

std::unique_ptr<Aggregator> make_reverse_nested_collector(
    std::shared_ptr<const segment::NestedPaths> paths, ChildCollectors children) {
  return std::make_unique<ReverseNestedCollector>(std::move(paths), std::move(children));
}

Result<std::unique_ptr<Aggregator>> NestedAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  // placed stays null, giving a collector that counts nothing, when the segment has no nested
  // fields, lacks the path, or lacks the enclosing scope.
  std::shared_ptr<const segment::NestedPaths> placed;
  uint16_t level = 0;
  if (const auto& paths = segment.nested_paths(); paths && !paths->nested_fields().empty()) {
    const std::optional<uint16_t> found = paths->level_of_field(path_);
    // When the aggregation was bound inside a nested scope, that scope's level must also exist in
    // this segment's table.
    if (found && (!enclosing_ || paths->level_of_field(*enclosing_))) {
      placed = paths;
      level = *found;
    }
  }
  // Children are opened even without the path, so a child's creation error still fails the
  // segment.
  KEST_ASSIGN_OR_RETURN(ChildCollectors children, ChildCollectors::open(subs_, segment));
  return make_nested_collector(std::move(placed), level, std::move(children));
}

Result<AggregationResult> NestedAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  // label_ names the path in budget errors.
  return merge_single_bucket("nested", subs_, std::move(results), *budget_, label_);
}

Result<std::unique_ptr<Aggregator>> ReverseNestedAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(ChildCollectors children, ChildCollectors::open(subs_, segment));
  return make_reverse_nested_collector(segment.nested_paths(), std::move(children));
}

Result<AggregationResult> ReverseNestedAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  // With no field to name, the budget label is the keyword itself.
  return merge_single_bucket("reverse_nested", subs_, std::move(results), *budget_,
                             "reverse_nested");
}

}  // namespace kest::agg::bucket
