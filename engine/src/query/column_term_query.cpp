/*
 * Answers a column term query one segment at a time by turning the resolved target into an
 * ascending list of matching documents, then handing that list to a constant-score supplier.
 * matching_docs picks the scan from the target's alternative: an integer interval, an exact real,
 * or a keyword text. scorer_supplier and explain both go through matching_docs, so each
 * explanation scans the column again.
 */
#include "query/column_term_query.h"

#include <algorithm>
#include <variant>

#include "query/column_scan.h"
#include "query/range_scorer.h"
#include "segment/segment_reader.h"

namespace kest::query {

Result<std::optional<columnar::ColumnReader>> open_field_column(
    const segment::SegmentReader& segment, std::string_view field) {
  const segment::FieldMeta* meta = segment.find_field(field);
  // A segment that lacks the field gives an empty optional, not an error, so that segment simply
  // matches nothing.
  if (meta == nullptr) return std::optional<columnar::ColumnReader>();
  return segment.column(meta->id);
}

std::unique_ptr<ScorerSupplier> sorted_docs_supplier(std::vector<DocId> docs) {
  // A null supplier for an empty list lets callers skip the segment without building a scorer.
  if (docs.empty()) return nullptr;
  return std::make_unique<RangeScorerSupplier>(std::move(docs));
}

Result<std::vector<DocId>> BoundColumnTermQuery::matching_docs(
    const segment::SegmentReader& segment) const {
  using column_term::ColumnTarget;
  // NoMatch is checked before the column is opened, so no column is read for a target that cannot
  // match.
  if (std::holds_alternative<ColumnTarget::NoMatch>(target_.value)) return std::vector<DocId>();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                        open_field_column(segment, field_));
  if (!column) return std::vector<DocId>();
  if (const auto* interval = std::get_if<ColumnTarget::I64Interval>(&target_.value)) {
    return column_scan::i64_interval_docs(*column, interval->lo, interval->hi);
  }
  if (const auto* exact = std::get_if<ColumnTarget::F64Exact>(&target_.value)) {
    return column_scan::f64_exact_docs(*column, exact->value);
  }
  // Only the keyword alternative reaches this line; keyword_docs returns a Result, so its
  // dictionary decoding errors pass straight through.
  return column_scan::keyword_docs(*column, std::get<ColumnTarget::KeywordTerm>(target_.value).text);
}

Result<std::unique_ptr<ScorerSupplier>> BoundColumnTermQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  KEST_ASSIGN_OR_RETURN(std::vector<DocId> docs, matching_docs(segment));
  return sorted_docs_supplier(std::move(docs));
}

Result<Explanation> BoundColumnTermQuery::explain(const segment::SegmentReader& segment,
                                                  DocId doc) const {
  KEST_ASSIGN_OR_RETURN(const std::vector<DocId> docs, matching_docs(segment));
  // The list is ascending, so a binary search decides membership without a linear pass.
  if (std::binary_search(docs.begin(), docs.end(), doc)) {
    return Explanation{1.0f, "ConstantScore(term " + field_ + ":" + value_ + "), matched from the column", {}};
  }
  return Explanation{0.0f,
                     "doc " + std::to_string(doc) + " does not hold " + value_ + " in column " + field_,
                     {}};
}

}  // namespace kest::query
