#pragma once

// The term query answered from a field's doc-value column: the fields whose
// values are not in the term dictionary (numbers, dates, booleans, keywords
// and ip addresses without an index, ip blocks). Term resolution turns the
// value into a typed target once per search; per segment the column is
// scanned into the list of matching documents, each scoring 1.0.

#include <memory>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "query/query.h"
#include "query/resolve_term.h"

namespace kest::query {

class BoundColumnTermQuery final : public BoundQuery {
 public:
  BoundColumnTermQuery(std::string field, std::string value, column_term::ColumnTarget target)
      : field_(std::move(field)), value_(std::move(value)), target_(std::move(target)) {}

  // The segment's matching documents, ascending: none when the segment lacks
  // the field or its column. IndexCorrupted when the column fails its checks
  // (a damaged column never passes for an empty one).
  Result<std::vector<DocId>> matching_docs(const segment::SegmentReader& segment) const;

  // None when nothing matches in the segment; else the sorted-list supplier.
  Result<std::unique_ptr<ScorerSupplier>> scorer_supplier(
      const segment::SegmentReader& segment) const override;
  // 1.0 "ConstantScore(term {field}:{value}), matched from the column", or 0.0
  // "doc {doc} does not hold {value} in column {field}". Rescans the column.
  Result<Explanation> explain(const segment::SegmentReader& segment, DocId doc) const override;

  const column_term::ColumnTarget& target() const noexcept { return target_; }

 private:
  const std::string field_;
  const std::string value_;
  const column_term::ColumnTarget target_;
};

// The segment's column of the field named `field` (found by its full name in
// the segment's own field table); none when the segment has no such field or
// no column for it. The errors of opening the column.
Result<std::optional<columnar::ColumnReader>> open_field_column(
    const segment::SegmentReader& segment, std::string_view field);

// None for an empty list, else a RangeScorerSupplier owning it.
std::unique_ptr<ScorerSupplier> sorted_docs_supplier(std::vector<DocId> docs);

}  // namespace kest::query
