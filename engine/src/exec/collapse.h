#pragma once

// Field collapsing: at most one hit per distinct value of a field, the best
// scoring document of each group, the groups ordered by that score; under a
// sort, the first document of each group under the sort keys, the groups
// ordered by it.
//
// Hits rank by score descending (NaN after every number), then segment id,
// then document number; under a sort by the keys, then segment id, then
// document number. The best-ranked document of a group represents it, so
// the outcome never depends on the order documents arrive in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "query/parser/scoring_expression.h"
#include "exec/agg_search.h"
#include "exec/column_keys.h"
#include "exec/hit_ref.h"
#include "exec/scheduler.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"
#include "search/searcher.h"

namespace kest::exec {

// a ranks before b: score descending (NaN last), then segment id, then
// document number.
bool ranks_by_score(float a_score, SegmentId a_segment, DocId a_doc, float b_score,
                    SegmentId b_segment, DocId b_doc);

struct CollapsedDoc {
  CollapseKey key;
  SegmentId segment;
  DocId doc = 0;
  float score = 0.0f;
};

class CollapsingCollector {
 public:
  explicit CollapsingCollector(uint64_t k) : k_(k) {}

  // Offers one document: it represents its group when it ranks before the
  // group's current document.
  void collect(CollapseKey key, SegmentId segment, DocId doc, float score);
  void merge(CollapsingCollector&& other);
  // At most k groups, best first.
  std::vector<CollapsedDoc> into_sorted() &&;

 private:
  struct Best {
    SegmentId segment;
    DocId doc = 0;
    float score = 0.0f;
  };
  uint64_t k_;
  // One entry per group: memory grows with the distinct keys of the matches.
  std::unordered_map<CollapseKey, Best, CollapseKeyHash> groups_;
};

// The collapse path: binds the query with scores, collects every segment's
// groups and merges them; total counts every live match. Errors: the
// binding's, then the first segment's (a document with several values for
// the field among them), then the aggregations'. With aggs, every live match
// also feeds them in the same pass and their rendered results go to
// *rendered (REQUIRES: rendered is not null then).
Result<ScoringResults> search_collapsed(search::Searcher& searcher,
                                        const query::ScoringExpression& query,
                                        std::string_view field, uint64_t k, uint64_t from,
                                        const BoundAggs* aggs = nullptr,
                                        json::Object* rendered = nullptr);

// The sort path's collapse: checks the sort modes, converts the cursor, binds
// the query (with scores only when a key is _score) and keeps, per group of
// the field, its first live match under the sort keys; the groups are
// ordered by those documents, those not strictly after the cursor dropped,
// and the best k paged by from. The hits carry their sort values (scores
// 0.0 unless a key is _score) and collapse keys; total counts every live
// match. Errors: the sort-mode check, the cursor conversion, the binding's,
// then the first segment's (a sort value that cannot be read, a document
// with several values for the field), then the aggregations'. With aggs,
// every live match also feeds them and their rendered results go to
// *rendered (REQUIRES: rendered is not null then; fields is not empty).
Result<ScoringResults> search_collapsed_sorted(
    search::Searcher& searcher, const query::ScoringExpression& query, std::string_view field,
    std::span<const SortField> fields, const std::optional<std::vector<SortValue>>& search_after,
    uint64_t k, uint64_t from, const BoundAggs* aggs = nullptr, json::Object* rendered = nullptr);

// A collapse field must hold one comparable value per hit: a mapped
// keyword, numeric, date, boolean or ip field with doc values, outside every
// nested field. Any other field would fold every hit into one group, so it
// is refused with InvalidQuery "collapse on '{field}': {why}; collapse needs
// a keyword, numeric, date or boolean field". A store without a mapping
// cannot tell, and lets every field through.
Result<void> check_collapse_field(const search::Searcher& searcher, std::string_view field);

}  // namespace kest::exec
