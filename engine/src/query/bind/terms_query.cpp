/*
 * Binds a terms list as one union and answers it segment by segment. bind turns each distinct
 * value into its term query, repeated by its count, and binds it. Per segment, the values'
 * suppliers that can match become one TermsUnionSupplier, whose scorers are built at that point.
 * That supplier serves one of scorer(), bulk_score or a successful doc_check, since each consumes
 * its values. A doc_check that fails keeps its error for scorer() to return.
 */
#include "query/bind/terms_query.h"

#include <utility>

#include "query/bind/boost_query.h"
#include "query/bind/cost_hint.h"
#include "query/bind/segment_plan.h"
#include "query/bind_context.h"
#include "query/term_query.h"
#include "scoring/choices.h"
#include "scoring/top_docs_collector.h"
#include "segment/segment_reader.h"

namespace kest::query {

Result<std::unique_ptr<BoundQuery>> TermsUnionQuery::bind(BindContext& context,
                                                          Scoring scoring) const {
  std::vector<std::unique_ptr<BoundQuery>> bound;
  bound.reserve(values_.size());
  for (const auto& [value, count] : values_) {
    // The value's term query is repeated count times so that its score counts once per time it was
    // written. The first value that fails to bind ends the bind with its error.
    const std::unique_ptr<Query> q = repeated_clause(std::make_unique<TermQuery>(field_, value),
                                                     count);
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> b, q->bind(context, scoring));
    bound.push_back(std::move(b));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundTermsUnionQuery>(std::move(bound), scoring));
}

Result<std::unique_ptr<ScorerSupplier>> BoundTermsUnionQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  for (const std::unique_ptr<BoundQuery>& v : values_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, v->scorer_supplier(segment));
    if (supplier != nullptr) suppliers.push_back(std::move(supplier));
  }
  // No value can match in the segment, so the answer is a null supplier.
  if (suppliers.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(std::make_unique<TermsUnionSupplier>(
      union_values(std::move(suppliers), segment.doc_count(), scoring_)));
}

QueryShape BoundTermsUnionQuery::shape() const {
  QueryShape out;
  out.cost = sum_costs(values_);
  if (scoring_ != Scoring::Scores) return out;
  out.kind = ShapeKind::TermsUnion;
  out.scores = true;
  out.clauses.reserve(values_.size());
  // These are borrowed pointers, valid while values_ holds them. fold_boost may replace an entry,
  // which leaves an earlier shape's clauses stale.
  for (const std::unique_ptr<BoundQuery>& v : values_) out.clauses.push_back(v.get());
  return out;
}

bool BoundTermsUnionQuery::fold_boost(float factor) {
  if (scoring_ != Scoring::Scores) return false;
  for (std::unique_ptr<BoundQuery>& v : values_) {
    if (!v->fold_boost(factor)) v = std::make_unique<BoundBoostQuery>(std::move(v), factor);
  }
  return true;
}

Result<std::optional<uint64_t>> BoundTermsUnionQuery::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, scorer_supplier(segment));
  if (supplier == nullptr) return std::optional<uint64_t>(0);
  return supplier->bulk_score(segment, collector, segment_id);
}

Result<std::unique_ptr<scoring::Scorer>> TermsUnionSupplier::scorer() && {
  // An error met by an earlier doc_check surfaces here, because doc_check itself could only answer
  // none.
  if (failed_) return *std::move(failed_);
  scoring::count_choice(scoring::Choice::TermsScorer);
  return union_scorer(std::move(values_));
}

Result<std::optional<uint64_t>> TermsUnionSupplier::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) {
  if (failed_) return *std::move(failed_);
  const size_t values = values_.suppliers.size();
  // Windows are used only when collecting top hits without a total, so the pruning asked for below
  // never drops a counted match. For example, a segment of 1,000,000 documents needs at least
  // 100,000 postings across 2 to 64 values.
  if (values_.scoring == Scoring::Scores && collector.k() > 0 && !collector.counts_all() &&
      values >= 2 && values <= kTermsWindowedUpTo &&
      window_bulk_pays(values_.postings, segment.doc_count())) {
    scoring::count_choice(scoring::Choice::TermsWindowed);
    KEST_ASSIGN_OR_RETURN(const uint64_t count,
                          score_windows(std::move(values_.suppliers), segment, collector,
                                        segment_id, true));
    return std::optional<uint64_t>(count);
  }
  scoring::count_choice(scoring::Choice::TermsCollected);
  KEST_ASSIGN_OR_RETURN(const uint64_t count, collect_union(std::move(values_), segment.live_docs(),
                                                            collector, segment_id));
  return std::optional<uint64_t>(count);
}

std::unique_ptr<scoring::DocCheck> TermsUnionSupplier::doc_check(uint64_t candidates) {
  if (failed_) return nullptr;
  // Declining leaves values_ untouched, so scorer() or bulk_score can still use them.
  if (union_read(union_shape(values_), UnionUse::as_check(candidates)) != UnionRead::Check) {
    return nullptr;
  }
  // From here values_ is consumed: the check holds the scorers, and a failed build is parked in
  // failed_.
  Result<UnionScorers> scorers = build_union(std::move(values_));
  if (!scorers) {
    failed_ = std::move(scorers).error();
    return nullptr;
  }
  scoring::count_choice(scoring::Choice::TermsChecked);
  return std::make_unique<UnionCheck>(std::move(scorers).value());
}

}  // namespace kest::query
