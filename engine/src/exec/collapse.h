#pragma once

// Field collapsing: at most one hit per distinct value of a field, the best
// scoring document of each group, the groups ordered by that score.
//
// Hits rank by score descending (NaN after every number), then segment id,
// then document number; the best-ranked document of a group represents it,
// so the outcome never depends on the order documents arrive in.

#include <cstdint>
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
#include "search/searcher.h"

namespace kest::search {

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
Result<ScoringResults> search_collapsed(Searcher& searcher, const query::ScoringExpression& query,
                                        std::string_view field, uint64_t k, uint64_t from,
                                        const BoundAggs* aggs = nullptr,
                                        json::Object* rendered = nullptr);

}  // namespace kest::search
