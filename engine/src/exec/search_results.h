#pragma once

// A finished search: its hit references in result order, the reported
// total, and what later per-hit work needs (the store the search ran on,
// kept alive by these results, a copy of the query, and what the request
// asked back of each hit). A hit's id, source, fields, explanation and inner
// hits are computed only when asked for, always from the same committed
// state the search saw.
//
// Results and their hit views are used on one thread: the field cache they
// share has no lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "query/explanation.h"
#include "query/parser/query_expression.h"
#include "exec/highlight.h"
#include "exec/hit_ref.h"
#include "exec/result_json.h"
#include "exec/source_filter.h"
#include "exec/stored_fields.h"
#include "search/segment_store.h"
#include "segment/nested_paths.h"

namespace kest::exec::results {

class Hit;

class SearchResults {
 public:
  // REQUIRES: store is not null. Never fails.
  SearchResults(std::vector<HitRef> hits, TotalHits total,
                std::shared_ptr<const search::SegmentStore> store,
                std::optional<query::QueryExpression> query);
  SearchResults(SearchResults&&) = default;
  SearchResults& operator=(SearchResults&&) = default;

  std::span<const HitRef> hits() const noexcept { return hits_; }
  const TotalHits& total() const noexcept { return total_; }
  const search::SegmentStore& store() const noexcept { return *store_; }
  const std::optional<query::QueryExpression>& query() const noexcept { return query_; }
  // Whole source and no fields unless set from the request.
  const HitOutput& hit_output() const noexcept { return output_; }
  void set_hit_output(HitOutput output) { output_ = std::move(output); }

  // The rendered aggregation results by name, in request order; empty when
  // the request had none.
  const json::Object& aggregations() const noexcept { return aggregations_; }
  void set_aggregations(json::Object aggregations) { aggregations_ = std::move(aggregations); }

  // A view of hit i, borrowing these results (which must not move while it
  // is used). REQUIRES: i < hits().size().
  Hit hit(size_t i);

 private:
  friend class Hit;
  // Hits whose ids are read together: the id of the first asked for reads
  // those of its window of hits, in one pass per segment.
  static constexpr size_t kIdWindow = 16;

  // Hit i's id (Hit::id), read with the ids of its window not read yet.
  Result<std::optional<std::string_view>> id(size_t i);

  std::vector<HitRef> hits_;
  TotalHits total_;
  std::shared_ptr<const search::SegmentStore> store_;
  std::optional<query::QueryExpression> query_;
  HitOutput output_;
  json::Object aggregations_;
  std::unique_ptr<FieldReaderCache> cache_;  // null until hit() first needs it
  // By hit position, once read; empty until the first id is.
  std::vector<std::optional<std::string>> ids_;
  std::vector<bool> ids_read_;
  // The hits whose id could not be read, with the error: few or none, so
  // kept apart from the ids. Not marked read, so each asking reads again.
  std::vector<std::pair<size_t, KestError>> id_errors_;
};

class Hit {
 public:
  Hit(SearchResults& results, size_t position, const search::SegmentStore& store,
      FieldReaderCache& cache, const std::optional<query::QueryExpression>& query)
      : results_(results),
        position_(position),
        ref_(results.hits_[position]),
        store_(store),
        cache_(cache),
        query_(query) {}

  const HitRef& ref() const noexcept { return ref_; }

  // The "_id" keyword from its column; none when the document has none.
  // The text stays valid while the results live. IndexCorrupted when the
  // document's bytes in the column cannot be read.
  Result<std::optional<std::string_view>> id();
  // Field name to values read from doc-value columns (Reader); the error of
  // a column that cannot be read.
  Result<json::Object> fields(std::span<const std::string> names);
  // The stored source cut down by the filter; none without a (parsable)
  // source or for the None filter; IndexCorrupted when the document's store
  // block cannot be read.
  Result<std::optional<json::Value>> source_filtered(const SourceFilter& filter) const;

  // None without a query; a fusion hit explains as its score with "fusion
  // score". Otherwise the query is bound again with scores; a binding error
  // is returned, an error of the explanation itself gives none, but for Io
  // kChangedSinceRead (storage/index_file.h), which is returned.
  Result<std::optional<query::Explanation>> explain() const;

  // Inner-hits name to {"hits": {"total": {...}, "hits": [...]}} for each
  // nested clause with inner_hits that has matching children in the hit's
  // block: the best children by score (ties in document order), paged by the
  // clause's from and size, each as {"_nested", "_score", "_source"}. None
  // without a query, for a fusion, or when nothing is found. Errors: the
  // inner-hits walk's, the scorers' of the inner queries, and a child scored NaN
  // or infinite (finite_scores.h).
  Result<std::optional<json::Object>> inner_hits() const;

  // The spans of the query's terms in the stored text of each configured
  // field (highlight::highlight_hit), the terms collected from the query
  // (every source of a fusion) as it analysed them. None without a query or
  // when no field has a match. A source that is missing or does not parse is
  // IndexCorrupted: every document keeps its source, so only damage loses
  // it. Errors also: the document store's.
  Result<std::optional<highlight::Highlights>> highlight_with_config(
      const highlight::HighlightConfig& config) const;
  // Every match of the query's terms in the field, one span per token, in
  // start order (per array element); none when the field has no match.
  Result<std::optional<std::vector<highlight::Highlight>>> highlight(std::string_view field) const;

  // The hit's nested block [root, next root); [doc, doc + 1) in a segment
  // without nested documents. IndexCorrupted when no root document stands
  // at or before the hit, which only a damaged nested table can give.
  Result<segment::DocRange> block() const;

 private:
  SearchResults& results_;
  size_t position_;
  const HitRef& ref_;
  const search::SegmentStore& store_;
  FieldReaderCache& cache_;
  const std::optional<query::QueryExpression>& query_;
};

}  // namespace kest::exec::results
