#pragma once

// The nested and reverse_nested aggregations. A document with nested fields
// is a block of consecutive documents in its segment: the root, then its
// nested children in pre-order. nested moves from each offered document to
// its descendants of one nested path (one forward walk over the offered
// document's subtree, read from the segment's nested-paths table); reverse_
// nested moves from nested documents back to the roots of their blocks,
// each root once per collector. Both keep one bucket whose sub-aggregations
// see exactly the documents moved to.
//
// A segment without the path (or the enclosing one) counts nothing. A
// table that breaks the block layout (a nested document with no root
// before it, an offered document past the table) fails the collector's
// finish with IndexCorrupted; no walk reads outside the table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agg/aggregator.h"
#include "agg/bucket/budget.h"
#include "agg/bucket/filter_bucket.h"
#include "agg/sub_agg.h"
#include "core/ids.h"
#include "core/result.h"
#include "segment/nested_paths.h"
#include "segment/segment_reader.h"

namespace kest::agg::bucket {

class NestedAggFactory final : public AggregatorFactory {
 public:
  // enclosing: the nested scope the aggregation was bound in (none at the
  // root level); path: the nested field, named path_name in messages.
  NestedAggFactory(SubFactories subs, std::optional<FieldId> enclosing, FieldId path,
                   std::string path_name, std::shared_ptr<BucketBudget> budget)
      : subs_(std::move(subs)),
        enclosing_(enclosing),
        path_(path),
        label_("nested on '" + path_name + "'"),
        budget_(std::move(budget)) {}

  // Errors: a child's creation.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // One bucket "nested". Errors: a sub-aggregation's merge, the budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  const SubFactories subs_;
  const std::optional<FieldId> enclosing_;
  const FieldId path_;
  const std::string label_;
  const std::shared_ptr<BucketBudget> budget_;
};

class ReverseNestedAggFactory final : public AggregatorFactory {
 public:
  ReverseNestedAggFactory(SubFactories subs, std::shared_ptr<BucketBudget> budget)
      : subs_(std::move(subs)), budget_(std::move(budget)) {}

  // Errors: a child's creation.
  Result<std::unique_ptr<Aggregator>> create_collector(
      const segment::SegmentReader& segment) const override;
  // One bucket "reverse_nested". Errors: a sub-aggregation's merge, the
  // budget.
  Result<AggregationResult> merge_results(std::vector<AggregationResult> results) const override;

 private:
  const SubFactories subs_;
  const std::shared_ptr<BucketBudget> budget_;
};

// The collectors create_collector makes once the segment's table is known
// (null: the segment has none, or lacks the path), level being the path's
// level in it; exposed so that damaged tables can be tried directly.
std::unique_ptr<Aggregator> make_nested_collector(
    std::shared_ptr<const segment::NestedPaths> paths, uint16_t level, ChildCollectors children);
std::unique_ptr<Aggregator> make_reverse_nested_collector(
    std::shared_ptr<const segment::NestedPaths> paths, ChildCollectors children);

}  // namespace kest::agg::bucket
