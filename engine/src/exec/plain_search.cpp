#include "exec/plain_search.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/check.h"
#include "core/popcount.h"
#include "deletion/live_docs.h"
#include "exec/finite_scores.h"
#include "query/bind_context.h"
#include "query/bind/segment_plan.h"
#include "segment/segment_reader.h"

namespace kest::exec {

namespace {

std::atomic<bool> g_bulk_scoring{true};

// The order of hits is the collectors' own: a hit ranks before another when
// the other lies above it in heap order.
bool ranks_before(const scoring::ScoredDoc& a, const scoring::ScoredDoc& b) noexcept {
  return scoring::lies_above(b, a);
}

// The scorer loop. A scorer is told a minimum only once the segment has
// counted more than policy.exact_up_to documents; from then on every rise of
// the heap's threshold is passed on. Not at exactly that many: the count
// would then be reported as a lower bound (a scorer told a minimum may skip
// documents) when the segment holds no further match, where it is exact;
// past it the count already exceeds the limit, so the total is reported as
// a lower bound either way. The last value told starts at 0 even when the
// shared minimum was told first: a scorer ignores a value not above its own.
// The count is a lower bound only when the scorer says it passed a document
// over: a full page whose threshold never excluded one counts exactly.
uint64_t run_scorer(scoring::Scorer& scorer, const search::StoreSegment& segment,
                    const PlainContext& context, SegmentTopDocs& out) {
  scoring::TopDocsCollector& heap = out.heap;
  const deletion::LiveDocs* live = segment.reader->live_docs();
  const uint64_t exact_up_to = context.policy.exact_up_to;
  const SegmentId id = segment.id;
  bool pruning = false;
  float told = 0.0f;
  const auto start_pruning = [&] {
    pruning = true;
    const float shared = context.shared_min.load();
    if (shared > 0.0f) scorer.set_min_competitive_score(shared);
  };
  if (exact_up_to == 0) start_pruning();
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    heap.offer(d, id, scorer.score());
    ++count;
    if (!pruning) {
      if (count <= exact_up_to) continue;
      start_pruning();
    }
    const float m = heap.min_competitive_score();
    if (m > told) {
      scorer.set_min_competitive_score(m);
      told = m;
    }
  }
  out.lower_bound = out.lower_bound || heap.skipped() || (pruning && scorer.skipped());
  return count;
}

// The scorer loop's count when nothing is collected: the same documents,
// taken a window at a time through the scorer's own window fill and counted
// under the live words, instead of three virtual calls per document. With
// k = 0 the collector's minimum stays 0, so the loop would never prune.
uint64_t count_windows(scoring::Scorer& scorer, const search::StoreSegment& segment) {
  const deletion::LiveDocs* live = segment.reader->live_docs();
  const std::span<const uint64_t> live_words =
      live != nullptr ? live->words() : std::span<const uint64_t>();
  scoring::WindowWords words;
  scoring::WindowWords mask;
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.doc_id()) {
    const DocId base = d & ~(scoring::kWindowSize - 1);
    words.fill(0);
    scorer.fill_window(base, words);
    if (live == nullptr) {
      count += bits::count(words);
      continue;
    }
    // Live words past their end read as 0: those documents are not live.
    const size_t first = base / 64;
    for (size_t i = 0; i < scoring::kWindowWords; ++i) {
      mask[i] = first + i < live_words.size() ? live_words[first + i] : 0;
    }
    count += bits::count_and(words, mask.data());
  }
  return count;
}

// The documents of the segment a root-level query can match: its live ones
// (nested children are never live at the root).
uint64_t live_count(const search::StoreSegment& segment) {
  const deletion::LiveDocs* live = segment.reader->live_docs();
  return live != nullptr ? live->live_count() : segment.doc_count;
}

// Whether a segment whose scorer passed documents over skipped no match
// after all: it counted every live document, or as many as the query is
// known to match there (exact, deleted ones among them). Scorers that cannot
// tell whether what they passed over matched say they skipped; this rules
// some of those out.
Result<bool> counted_every_match(const search::StoreSegment& segment,
                                 const PlainContext& context, uint64_t count,
                                 std::optional<uint64_t> known) {
  if (count >= live_count(segment)) return true;
  if (known) return count >= *known;
  // A term's count is read from its postings header: no more than the
  // lookup the search itself did.
  const query::ShapeKind kind =
      context.shape != nullptr ? context.shape->kind : query::ShapeKind::Other;
  if (kind != query::ShapeKind::Term) return false;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        context.query.scorer_supplier(*segment.reader));
  if (!supplier) return true;
  const std::optional<uint64_t> exact = supplier->exact_count();
  return exact && count >= *exact;
}

}  // namespace

void set_bulk_scoring(bool enabled) noexcept {
  g_bulk_scoring.store(enabled, std::memory_order_relaxed);
}

bool bulk_scoring() noexcept { return g_bulk_scoring.load(std::memory_order_relaxed); }

CountPolicy CountPolicy::from(const TrackTotalHits& track) {
  switch (track.mode) {
    case TrackTotalHits::Mode::Exact:
      return {track.exact_requested ? std::numeric_limits<uint64_t>::max() : 0};
    case TrackTotalHits::Mode::Off: return {0};
    case TrackTotalHits::Mode::UpTo: return {track.limit};
  }
  return {};
}

namespace {

// search_segment without clearing a lower bound the count proves wrong;
// known: the exact number of matches when the supplier told it.
Result<uint64_t> search_segment_counting(const search::StoreSegment& segment,
                                         const PlainContext& context, SegmentTopDocs& out,
                                         Prepared prepared, std::optional<uint64_t>& known) {
  scoring::TopDocsCollector& heap = out.heap;
  // A walk that found the query matching nothing here leaves nothing to do.
  if (prepared.prepared && !prepared.supplier) return uint64_t{0};
  const bool exact = context.policy.exact_up_to > 0;
  const query::PlanRequest request{context.k, exact, bulk_scoring()};
  query::Execution loop = query::Execution::ScorerLoop;
  if (request.bulk) {
    heap.set_counts_all(exact);
    std::optional<uint64_t> bulk;
    // A prepared supplier answers first: the planned execution would redo
    // whatever building it did (a nested query's join).
    if (prepared.supplier) {
      KEST_ASSIGN_OR_RETURN(bulk, prepared.supplier->bulk_score(*segment.reader, heap, segment.id));
    }
    if (!bulk) {
      std::optional<query::QueryShape> own;
      if (context.shape == nullptr) own = context.query.shape();
      const query::QueryShape& shape = context.shape != nullptr ? *context.shape : *own;
      KEST_ASSIGN_OR_RETURN(query::PlanOutcome planned,
                            query::run_segment_plan(context.query, shape, *segment.reader, heap,
                                                    segment.id, request));
      bulk = planned.count;
      loop = planned.loop;
    }
    if (bulk) {
      const float m = heap.min_competitive_score();
      context.shared_min.raise(m);
      // Each bulk path notes on the collector where it passes a document
      // over; one that counted every match leaves the total exact.
      out.lower_bound = heap.skipped();
      return *bulk;
    }
  }
  std::unique_ptr<query::ScorerSupplier> supplier;
  if (prepared.prepared) {
    supplier = std::move(prepared.supplier);
  } else {
    KEST_ASSIGN_OR_RETURN(supplier, context.query.scorer_supplier(*segment.reader));
  }
  if (!supplier) return uint64_t{0};
  known = supplier->exact_count();
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  KEST_CHECK(scorer != nullptr);
  if (loop == query::Execution::CountWindows) return count_windows(*scorer, segment);
  return run_scorer(*scorer, segment, context, out);
}

}  // namespace

Result<uint64_t> search_segment(const search::StoreSegment& segment, const PlainContext& context,
                                SegmentTopDocs& out, Prepared prepared) {
  std::optional<uint64_t> known;
  KEST_ASSIGN_OR_RETURN(uint64_t count, search_segment_counting(segment, context, out,
                                                                std::move(prepared), known));
  if (out.lower_bound) {
    KEST_ASSIGN_OR_RETURN(bool every, counted_every_match(segment, context, count, known));
    if (every) out.lower_bound = false;
  }
  return count;
}

Result<SegmentResult<SegmentTopDocs>> search_query_segment(const search::StoreSegment& segment,
                                                           const PlainContext& context,
                                                           Prepared prepared) {
  // Room for min(k, documents) + 1 entries: a huge k costs nothing here.
  SegmentResult<SegmentTopDocs> result{
      SegmentTopDocs{scoring::TopDocsCollector(context.k, segment.doc_count)}, 0};
  KEST_ASSIGN_OR_RETURN(result.count,
                        search_segment(segment, context, result.collector, std::move(prepared)));
  context.shared_min.raise(result.collector.heap.min_competitive_score());
  return result;
}

Result<ScoringResults> merge_top_docs(std::vector<SegmentResult<SegmentTopDocs>> segments,
                                      uint64_t k, uint64_t from) {
  ScoringResults out;
  size_t entries = 0;
  for (const auto& s : segments) entries += s.collector.heap.size();
  std::vector<scoring::ScoredDoc> merged;
  merged.reserve(entries);
  for (const auto& s : segments) {
    const std::span<const scoring::ScoredDoc> heap = s.collector.heap.entries();
    merged.insert(merged.end(), heap.begin(), heap.end());
    out.total += s.count;
    out.lower_bound = out.lower_bound || s.collector.lower_bound;
  }
  // Each heap holds at most k entries, so only the best k of all survive.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, merged.size()));
  std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(keep),
                    merged.end(), ranks_before);
  merged.resize(keep);
  // The skipped hits too: an infinity on an earlier page orders this one.
  for (const scoring::ScoredDoc& d : merged) KEST_TRY(require_finite_score(d.score));
  if (from < merged.size()) {
    out.hits.reserve(merged.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < merged.size(); ++i) {
      out.hits.push_back(HitRef{merged[i].segment, merged[i].doc, merged[i].score, {}, {}});
    }
  }
  return out;
}

Result<ScoringResults> search_query(search::Searcher& searcher, const query::Query& query,
                                    uint64_t k, uint64_t from, CountPolicy policy) {
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query.bind(bind_context, query::Scoring::Scores));
  KEST_CHECK(bound != nullptr);
  SharedMinScore shared_min;
  const query::QueryShape shape = bound->shape();
  const PlainContext context{k, *bound, shared_min, policy, &shape};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<SegmentTopDocs>> segments,
      fan_out_as<SegmentTopDocs>(searcher, *bound,
                                 [&](const search::StoreSegment& segment, Prepared prepared) {
                                   return search_query_segment(segment, context,
                                                               std::move(prepared));
                                 },
                                 &shape));
  KEST_TRY(bind_context.score_outcome());
  return merge_top_docs(std::move(segments), k, from);
}

}  // namespace kest::exec
