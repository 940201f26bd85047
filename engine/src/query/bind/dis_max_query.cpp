#include "query/bind/dis_max_query.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "core/check.h"
#include "query/bind/bool_query.h"
#include "query/bind/cost_hint.h"
#include "query/bind/segment_plan.h"
#include "query/bind_context.h"
#include "query/forwarding.h"
#include "deletion/live_docs.h"
#include "scoring/choices.h"
#include "scoring/top_docs_collector.h"
#include "scoring/wand_scorer.h"
#include "segment/segment_reader.h"

namespace kest::query {
namespace {

uint64_t total_cost(const std::vector<std::unique_ptr<ScorerSupplier>>& suppliers) {
  uint64_t sum = 0;
  for (const auto& s : suppliers) sum = saturating_add(sum, s->cost());
  return sum;
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> DisMaxQuery::bind(BindContext& context, Scoring scoring) const {
  std::vector<std::unique_ptr<BoundQuery>> bound;
  bound.reserve(queries_.size());
  for (const std::unique_ptr<Query>& q : queries_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<BoundQuery> b, q->bind(context, scoring));
    bound.push_back(std::move(b));
  }
  if (scoring == Scoring::Scores && tie_breaker_ == 1.0f && bound.size() >= 2) {
    scoring::count_choice(scoring::Choice::DisMaxSum);
    BoundBoolClauses clauses;
    clauses.should = std::move(bound);
    return std::unique_ptr<BoundQuery>(
        std::make_unique<BoundBoolQuery>(std::move(clauses), std::nullopt, scoring));
  }
  return std::unique_ptr<BoundQuery>(
      std::make_unique<BoundDisMaxQuery>(std::move(bound), tie_breaker_, scoring));
}

namespace {

// The sub-query's top k in the segment into its own collector, as a search
// of it alone would take them: its planned execution, else its scorer loop
// passing the collector's minimum on. Answers the documents counted and
// whether that count was every live match.
Result<std::pair<uint64_t, bool>> sub_query_top_k(const BoundQuery& query,
                                                 const segment::SegmentReader& segment,
                                                 scoring::TopDocsCollector& top,
                                                 SegmentId segment_id) {
  const PlanRequest request{top.k(), false, true};
  KEST_ASSIGN_OR_RETURN(PlanOutcome planned,
                        run_segment_plan(query, segment, top, segment_id, request));
  if (planned.count) return std::pair<uint64_t, bool>(*planned.count, !top.skipped());
  scoring::count_choice(scoring::Choice::DisMaxSubLoop);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, query.scorer_supplier(segment));
  if (supplier == nullptr) return std::pair<uint64_t, bool>(0, true);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  const deletion::LiveDocs* live = segment.live_docs();
  uint64_t count = 0;
  float told = 0.0f;
  for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    top.offer(d, segment_id, scorer->score());
    ++count;
    const float m = top.min_competitive_score();
    if (m > told) {
      scorer->set_min_competitive_score(m);
      told = m;
    }
  }
  return std::pair<uint64_t, bool>(count, !scorer->skipped());
}

// Every live document of the segment that any of the queries matches,
// counted a window at a time.
Result<uint64_t> union_count(const std::vector<std::unique_ptr<BoundQuery>>& queries,
                             const segment::SegmentReader& segment) {
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  for (const std::unique_ptr<BoundQuery>& q : queries) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> supplier, q->scorer_supplier(segment));
    if (supplier == nullptr) continue;
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
    scorers.push_back(std::move(scorer));
  }
  const deletion::LiveDocs* live = segment.live_docs();
  const DocId doc_count = segment.doc_count();
  uint64_t count = 0;
  scoring::WindowWords words;
  for (DocId base = 0; base < doc_count; base = scoring::window_end(base)) {
    words.fill(0);
    const DocId end = std::min(doc_count, scoring::window_end(base));
    for (const std::unique_ptr<scoring::Scorer>& s : scorers) {
      if (s->doc_id() < end) s->fill_window(base, words);
    }
    for (size_t w = 0; w < scoring::kWindowWords; ++w) {
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<size_t>(std::countr_zero(bits));
        const DocId d = base + static_cast<DocId>(w * 64 + bit);
        if (d < end && (live == nullptr || live->is_live(d))) ++count;
      }
    }
    if (end == kNoMoreDocs) break;
  }
  return count;
}

}  // namespace

Result<std::optional<uint64_t>> BoundDisMaxQuery::bulk_score(
    const segment::SegmentReader& segment, scoring::TopDocsCollector& collector,
    SegmentId segment_id) const {
  using Out = std::optional<uint64_t>;
  if (tie_breaker_ != 0.0f || scoring_ != Scoring::Scores || collector.k() == 0 ||
      collector.counts_all() || queries_.size() < 2) {
    return Out();
  }
  scoring::count_choice(scoring::Choice::DisMaxSubTopK);
  std::vector<scoring::ScoredDoc> all;
  // Every sub-query counted all of its matches; and every match counted
  // still sits in its collector, so that the documents merged are all.
  bool counted_all = true;
  bool held_all = true;
  for (const std::unique_ptr<BoundQuery>& q : queries_) {
    scoring::TopDocsCollector top(collector.k(), segment.doc_count());
    KEST_ASSIGN_OR_RETURN(const auto counted, sub_query_top_k(*q, segment, top, segment_id));
    counted_all = counted_all && counted.second;
    held_all = held_all && counted.first == top.size();
    std::vector<scoring::ScoredDoc> docs = top.into_sorted();
    all.insert(all.end(), docs.begin(), docs.end());
  }
  // Each document once with its best sub-score, in document order: the
  // order the scorer loop offers them in, which settles ties alike. The
  // WAND adds tie_breaker (0) times the others, so a best of -0.0 reads
  // +0.0 as there.
  std::stable_sort(all.begin(), all.end(), [](const scoring::ScoredDoc& a,
                                              const scoring::ScoredDoc& b) {
    return a.doc < b.doc;
  });
  uint64_t count = 0;
  for (size_t i = 0; i < all.size();) {
    const DocId d = all[i].doc;
    float best = all[i].score;
    for (++i; i < all.size() && all[i].doc == d; ++i) best = std::max(best, all[i].score);
    collector.offer(d, segment_id, best + 0.0f);
    ++count;
  }
  if (counted_all && !held_all) {
    // Nothing was passed over (every match ties, or none reached a bound
    // below the threshold), yet the matches are more than the collectors
    // hold: counted again as one union, which costs no more than the
    // unpruned reads just made, the total is exact as the scorer loop's.
    scoring::count_choice(scoring::Choice::DisMaxRecounted);
    KEST_ASSIGN_OR_RETURN(count, union_count(queries_, segment));
  } else if (!counted_all) {
    collector.note_skipped();
  }
  return Out(count);
}

Result<std::unique_ptr<ScorerSupplier>> BoundDisMaxQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  std::vector<std::unique_ptr<ScorerSupplier>> suppliers;
  for (const std::unique_ptr<BoundQuery>& q : queries_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> s, q->scorer_supplier(segment));
    if (s != nullptr) suppliers.push_back(std::move(s));
  }
  if (suppliers.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(
      std::make_unique<DisMaxScorerSupplier>(std::move(suppliers), tie_breaker_));
}

QueryShape BoundDisMaxQuery::shape() const {
  QueryShape out;
  out.cost = sum_costs(queries_);
  return out;
}

DisMaxScorerSupplier::DisMaxScorerSupplier(std::vector<std::unique_ptr<ScorerSupplier>> suppliers,
                                           float tie_breaker)
    : suppliers_(std::move(suppliers)), tie_breaker_(tie_breaker), cost_(total_cost(suppliers_)) {
  KEST_CHECK(!suppliers_.empty());
}

Result<std::unique_ptr<scoring::Scorer>> DisMaxScorerSupplier::scorer() && {
  std::vector<std::unique_ptr<scoring::Scorer>> scorers;
  scorers.reserve(suppliers_.size());
  for (std::unique_ptr<ScorerSupplier>& s : suppliers_) {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*s).scorer());
    scorers.push_back(std::move(scorer));
  }
  std::unique_ptr<scoring::Scorer> wand = scoring::WANDScorer::with_params(
      std::move(scorers), scoring::WandMode::DisMax, 1, tie_breaker_);
  if (tie_breaker_ >= 0.0f) return wand;
  // Below 0 a lone match outscores every bound WAND derives: hide them.
  return std::unique_ptr<scoring::Scorer>(
      std::make_unique<UnboundedForwardingScorer>(std::move(wand)));
}

}  // namespace kest::query
