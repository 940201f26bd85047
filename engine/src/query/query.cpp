/*
 * Provides the default explanation of one document's score. It asks the query for the segment's
 * supplier, builds the scorer from it, and reports the scorer's score only when advancing lands
 * exactly on the requested document.
 */
#include "query/query.h"

#include <string>
#include <utility>

namespace kest::query {

Result<Explanation> explain_by_scorer(const BoundQuery& query,
                                      const segment::SegmentReader& segment, DocId doc) {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, query.scorer_supplier(segment));
  if (supplier == nullptr) return Explanation{0.0f, "no matching docs in segment", {}};
  // The supplier is consumed here. The scorer starts on its first match, so advancing only moves
  // forward and answers the first match at or after doc.
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  // kNoMoreDocs names no document; advancing to it would exhaust the scorer.
  if (doc != kNoMoreDocs && scorer->advance(doc) == doc) {
    return Explanation{scorer->score(), "score(doc=" + std::to_string(doc) + ")", {}};
  }
  return Explanation{0.0f, "doc " + std::to_string(doc) + " not matched", {}};
}

Result<Explanation> BoundQuery::explain(const segment::SegmentReader& segment, DocId doc) const {
  return explain_by_scorer(*this, segment, doc);
}

}  // namespace kest::query
