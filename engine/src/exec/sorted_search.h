#pragma once

// Search sorted by fields: every segment keeps its best k documents under the
// sort keys in a TopFieldCollector, the per-segment collectors are merged, and
// the merged collector yields the page in sort order.
//
// The order of hits is total: the keys (SortValue's comparator, key by key),
// then the segment id, then the document number, as on the plain path. A
// search_after cursor keeps only the documents whose keys lie strictly after
// it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "query/bind_context.h"
#include "query/parser/scoring_expression.h"
#include "query/query.h"
#include "exec/agg_search.h"
#include "exec/column_keys.h"
#include "exec/hit_ref.h"
#include "exec/scheduler.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"
#include "search/searcher.h"

namespace kest::exec {

// One collected document.
struct FieldDoc {
  std::vector<SortValue> values;  // one per sort key
  SegmentId segment;
  DocId doc = 0;
  float score = 0.0f;  // 0.0 unless some key is _score
};

// a before b: keys, then segment id, then document number.
bool sorts_before(const FieldDoc& a, const FieldDoc& b, std::span<const SortField> fields);

class TopFieldCollector {
 public:
  // Keeps the best k; room for min(k, capacity_hint) + 1 entries is reserved,
  // so a huge k costs nothing up front.
  TopFieldCollector(uint64_t k, std::vector<SortField> fields, uint64_t capacity_hint);

  // Keeps only documents after the cursor (one value per key).
  void set_cursor(std::vector<SortValue> cursor) { cursor_ = std::move(cursor); }
  bool has_cursor() const noexcept { return !cursor_.empty(); }

  uint64_t k() const noexcept { return k_; }
  size_t size() const noexcept { return heap_.size(); }
  // The worst entry kept. REQUIRES: size() > 0.
  const FieldDoc& worst() const { return heap_.front(); }
  std::span<const SortField> fields() const noexcept { return fields_; }

  // Whether a document whose first key is v may still enter: after the
  // cursor's first key or tying with it, and not after the worst kept entry's
  // first key when the collector is full.
  bool competitive_first(const SortValue& v) const;

  // Offers one document (dropped when not after the cursor, or not before the
  // worst entry of a full collector).
  void collect(FieldDoc entry);
  // Offers every entry of other.
  void merge(TopFieldCollector&& other);
  // The kept entries in sort order.
  std::vector<FieldDoc> into_sorted() &&;

 private:
  bool before(const FieldDoc& a, const FieldDoc& b) const {
    return sorts_before(a, b, fields_);
  }

  uint64_t k_;
  std::vector<SortField> fields_;
  // Empty without a cursor (a cursor has one value per key, so at least one).
  std::vector<SortValue> cursor_;
  // Heap under before(): the front is the worst entry.
  std::vector<FieldDoc> heap_;
};

// The readers of one segment's sort keys: one per field key, none for
// _score and _doc.
class SegmentSortKeys {
 public:
  // IndexCorrupted: a damaged column.
  static Result<SegmentSortKeys> open(const search::StoreSegment& segment,
                                      std::span<const SortField> fields);
  // The value of document d (of the segment, with that score) under key i,
  // which is fields[i] of open(); the errors of ColumnKeys::sort_value.
  Result<void> value(size_t i, const SortField& field, SegmentId segment, DocId d, float score,
                     SortValue& out) const;
  // The column reader of key i; nullptr for _score and _doc.
  const ColumnKeys* column(size_t i) const {
    return columns_[i] ? &*columns_[i] : nullptr;
  }

 private:
  std::vector<std::optional<ColumnKeys>> columns_;
};

// What the sorted path's segment tasks share read-only.
struct SortedContext {
  uint64_t k = 0;
  std::span<const SortField> fields;
  const std::optional<std::vector<SortValue>>& cursor;
  const query::BoundQuery& query;
  // query.shape(), taken once for every segment.
  const query::QueryShape& shape;
  bool needs_scores = false;
  // When set, every live match feeds these aggregations, whatever the
  // cursor and the collector keep.
  const BoundAggs* aggs = nullptr;
};

// One segment's kept documents and the results of its aggregations (empty
// without any).
struct SortedSegment {
  TopFieldCollector top;
  std::vector<agg::AggregationResult> aggs;
};

// One segment's collector and count: every live matching document is counted,
// collected or not. Errors: the supplier's and scorer's, then the first sort
// value that cannot be read, then the aggregations'.
Result<SegmentResult<SortedSegment>> search_sorted_segment(const search::StoreSegment& segment,
                                                               const SortedContext& context,
                                                               Prepared prepared);

// The sort path: checks the sort modes, converts the cursor, binds the query
// (with scores only when a key is _score), searches every segment and merges;
// the hits carry their sort values, paged by from. With aggs, every live
// match also feeds them in the same pass and their rendered results go to
// *rendered (REQUIRES: rendered is not null then).
// What a sorted search settles before it walks the segments: the sort
// modes checked against the fields, the cursor read as the keys' values, and
// the query bound in context, with scores only when a key sorts by _score.
struct SortedQuery {
  std::optional<std::vector<SortValue>> cursor;
  bool needs_scores = false;
  std::unique_ptr<query::BoundQuery> bound;
};
Result<SortedQuery> prepare_sorted_query(search::Searcher& searcher,
                                         const query::ScoringExpression& query,
                                         std::span<const SortField> fields,
                                         const std::optional<std::vector<SortValue>>& search_after,
                                         query::BindContext& context);

Result<ScoringResults> search_sorted(search::Searcher& searcher,
                                     const query::ScoringExpression& query,
                                     std::span<const SortField> fields,
                                     const std::optional<std::vector<SortValue>>& search_after,
                                     uint64_t k, uint64_t from, const BoundAggs* aggs = nullptr,
                                     json::Object* rendered = nullptr);

// The page search_sorted gives for every document (match_all, no
// aggregations) under one min or max field key, read from each segment's
// value order without validating, binding or coercing: a key of those modes
// has nothing to validate, and a cursor of one integer or null is the one
// coercion would give whenever the walk applies. None when the request has
// another shape or some segment does not qualify; search_sorted then
// answers, its errors included.
std::optional<ScoringResults> search_every_by_value(
    const search::Searcher& searcher, std::span<const SortField> fields,
    const std::optional<std::vector<SortValue>>& search_after, uint64_t k, uint64_t from);

}  // namespace kest::exec
