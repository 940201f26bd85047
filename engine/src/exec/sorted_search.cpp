#include "exec/sorted_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "deletion/live_docs.h"
#include "exec/column_keys.h"
#include "exec/finite_scores.h"
#include "columnar/column_ranks.h"
#include "exec/sort_scan_doc_order.h"
#include "exec/sort_scan_marked.h"
#include "exec/sort_scan_ranks.h"
#include "exec/sort_scan_runs.h"
#include "exec/sort_scan_state.h"
#include "exec/sort_scan_value_order.h"
#include "query/bind/bind.h"
#include "query/bind/segment_plan.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::exec {

bool sorts_before(const FieldDoc& a, const FieldDoc& b, std::span<const SortField> fields) {
  const int c = compare_keys(a.values, b.values, fields);
  if (c != 0) return c < 0;
  if (a.segment != b.segment) return a.segment < b.segment;
  return a.doc < b.doc;
}

TopFieldCollector::TopFieldCollector(uint64_t k, std::vector<SortField> fields,
                                     uint64_t capacity_hint)
    : k_(k), fields_(std::move(fields)) {
  heap_.reserve(static_cast<size_t>(std::min(k, capacity_hint)) + 1);
}

bool TopFieldCollector::competitive_first(const SortValue& v) const {
  if (k_ == 0) return false;
  if (has_cursor() && compare(v, cursor_[0], fields_[0]) < 0) return false;
  return heap_.size() < k_ || compare(v, heap_.front().values[0], fields_[0]) <= 0;
}

void TopFieldCollector::collect(FieldDoc entry) {
  if (k_ == 0) return;
  if (has_cursor() && compare_keys(entry.values, cursor_, fields_) <= 0) return;
  const auto cmp = [this](const FieldDoc& a, const FieldDoc& b) { return before(a, b); };
  if (heap_.size() < k_) {
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), cmp);
    return;
  }
  if (!before(entry, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  heap_.back() = std::move(entry);
  std::push_heap(heap_.begin(), heap_.end(), cmp);
}

void TopFieldCollector::merge(TopFieldCollector&& other) {
  for (FieldDoc& entry : other.heap_) collect(std::move(entry));
  other.heap_.clear();
}

std::vector<FieldDoc> TopFieldCollector::into_sorted() && {
  std::sort(heap_.begin(), heap_.end(),
            [this](const FieldDoc& a, const FieldDoc& b) { return before(a, b); });
  return std::move(heap_);
}

Result<SegmentSortKeys> SegmentSortKeys::open(const search::StoreSegment& segment,
                                              std::span<const SortField> fields) {
  SegmentSortKeys keys;
  keys.columns_.reserve(fields.size());
  for (const SortField& f : fields) {
    if (f.target == SortTarget::Field) {
      KEST_ASSIGN_OR_RETURN(ColumnKeys c, ColumnKeys::open(segment, f.name));
      keys.columns_.emplace_back(std::move(c));
    } else {
      keys.columns_.emplace_back();
    }
  }
  return keys;
}

Result<void> SegmentSortKeys::value(size_t i, const SortField& f, SegmentId segment, DocId d,
                                    float score, SortValue& out) const {
  switch (f.target) {
    case SortTarget::Score: out = SortValue::f32(score); return ok();
    case SortTarget::Doc: out = SortValue::doc(segment.value, d); return ok();
    case SortTarget::Field: return columns_[i]->sort_value(d, f, out);
  }
  return ok();
}

namespace {

// Whether the first key ranks without building a sort value (see
// query::SortSegmentStats::plain_key).
bool plain_first_key(const ColumnKeys* column, const SortField& f0) {
  if (column == nullptr || column->multi_valued()) return false;
  switch (column->kind()) {
    case KeyKind::Integer:
    case KeyKind::Float:
      return f0.mode != SortMode::Avg && f0.mode != SortMode::Median;
    case KeyKind::Keyword:
      return f0.mode == SortMode::Min || f0.mode == SortMode::Max;
    case KeyKind::None:
    case KeyKind::Boolean:
      return false;
  }
  return false;
}

// The general walk: every live match counted and fed to the aggregations,
// its first key built as a sort value; only a document whose first key can
// still enter has its other keys built.
Result<void> scan_general(const search::StoreSegment& segment, const SortedContext& context,
                          const SegmentSortKeys& keys, scoring::Scorer& scorer, SegmentAggs& aggs,
                          SegmentResult<SortedSegment>& result) {
  const std::span<const SortField> fields = context.fields;
  const SortField& f0 = fields[0];
  TopFieldCollector& collector = result.collector.top;
  const deletion::LiveDocs* live = segment.reader->live_docs();
  std::optional<KestError> error;
  SortValue first;
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    aggs.add(d);
    if (error) continue;
    const float score = context.needs_scores ? scorer.score() : 0.0f;
    // Only the first key is read for a document that cannot enter.
    KEST_TRY(keys.value(0, f0, segment.id, d, score, first));
    if (!collector.competitive_first(first)) continue;
    offer_sorted(keys, fields, segment.id, first, d, score, collector, error);
  }
  if (error) return *error;
  KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
  result.count = count;
  return ok();
}

}  // namespace

Result<SegmentResult<SortedSegment>> search_sorted_segment(const search::StoreSegment& segment,
                                                           const SortedContext& context,
                                                           Prepared prepared) {
  const std::span<const SortField> fields = context.fields;
  SegmentResult<SortedSegment> result{
      SortedSegment{
          TopFieldCollector(context.k, std::vector<SortField>(fields.begin(), fields.end()),
                            segment.doc_count),
          {}},
      0};
  TopFieldCollector& collector = result.collector.top;
  if (context.cursor) collector.set_cursor(*context.cursor);

  KEST_ASSIGN_OR_RETURN(SegmentAggs aggs, SegmentAggs::open(context.aggs, segment));
  std::unique_ptr<query::ScorerSupplier> supplier;
  if (prepared.prepared) {
    supplier = std::move(prepared.supplier);
  } else {
    KEST_ASSIGN_OR_RETURN(supplier, context.query.scorer_supplier(*segment.reader));
  }
  if (!supplier) {
    KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
    return result;
  }
  const uint64_t cost = supplier->cost();
  const std::optional<uint64_t> exact = supplier->exact_count();
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  KEST_CHECK(scorer != nullptr);
  KEST_ASSIGN_OR_RETURN(SegmentSortKeys keys, SegmentSortKeys::open(segment, fields));

  const ColumnKeys* column = keys.column(0);
  const SortField& f0 = fields[0];
  using query::RankSummary;
  using query::SortScan;
  const query::SortRequest request{context.k, context.needs_scores, aggs.active(),
                                   context.cursor.has_value()};
  query::SortSegmentStats stats{plain_first_key(column, f0), RankSummary::None, cost,
                                segment.doc_count};
  // The first key's run summary, looked up (and made when the plan says it
  // pays) only for a scan that reads it.
  std::shared_ptr<const columnar::ColumnRanks> ranks;
  query::SortPlan plan = query::plan_sorted_segment(context.shape, request, stats);
  if (plan.scan != SortScan::General) {
    if (const segment::FieldMeta* meta = segment.reader->find_field(f0.name)) {
      KEST_ASSIGN_OR_RETURN(ranks, segment.reader->column_ranks(meta->id, plan.make_ranks));
    }
    if (ranks != nullptr) {
      stats.ranks = ranks->ordered() ? RankSummary::Ordered : RankSummary::Unordered;
    }
    plan = query::plan_sorted_segment(context.shape, request, stats);
  }
  const SortScan scan = plan.scan;
  if (scan == SortScan::General) {
    KEST_TRY(scan_general(segment, context, keys, *scorer, aggs, result));
    return result;
  }
  SortScanState state(segment, context, keys, *column, collector, *scorer, ranks.get(), exact,
                      scan);
  // The scans over every document (best runs, value order) leave the scorer
  // unused: every live document matches.
  switch (scan) {
    case SortScan::DocOrder: scan_doc_order(state); break;
    case SortScan::BestRuns: scan_best_runs(state); break;
    case SortScan::ValueOrder: scan_value_order(state); break;
    case SortScan::Marked: scan_marked(state); break;
    case SortScan::General: break;
  }
  if (state.error) return *state.error;
  result.count = state.count;
  return result;
}

namespace {

// The value a dense single-valued integer column holds for d, read as
// ColumnKeys reads it; none without one.
std::optional<int64_t> dense_i64(const columnar::ColumnReader& c, DocId d) {
  if (d >= c.num_docs()) return std::nullopt;
  if (c.kind() == columnar::ColumnType::I64) {
    if (c.absent_bit(d)) return std::nullopt;
    return c.word_i64(d);
  }
  return c.i64_value_dense_encoded(d);
}

// One document the value-order walk keeps: its place in the order of hits
// as plain numbers (where missing values go, the value's rank turned to the
// key's direction, the segment, the document), so that keeping and sorting
// a page compares integers rather than sort values.
struct OrderEntry {
  uint8_t place = 1;  // 0: missing first, 1: a value, 2: missing last
  uint64_t key = 0;
  uint64_t segment = 0;
  DocId doc = 0;

  bool operator<(const OrderEntry& o) const {
    if (place != o.place) return place < o.place;
    if (key != o.key) return key < o.key;
    if (segment != o.segment) return segment < o.segment;
    return doc < o.doc;
  }
  // Before o on the key alone (ties say nothing).
  bool key_before(const OrderEntry& o) const {
    return place != o.place ? place < o.place : key < o.key;
  }
};

// Every document sorted by one dense single-valued integer key, every
// segment's column already ordered by value: the documents from the cursor's
// value on are taken in that order until one sorts after the worst kept
// entry, and those without a value on their own. It answers as the segment
// scan would (the order of hits is total, so one heap over all segments keeps
// the same page as one per segment merged), without binding a scorer or
// opening sort keys per segment, which a cold request pays for in misses.
// None when some segment does not qualify or reads unexpectedly: the general
// path then answers, errors included.
[[gnu::noinline]] std::optional<ScoringResults> search_value_order(
    const search::Searcher& searcher, const SortField& f,
    const std::optional<std::vector<SortValue>>& cursor, uint64_t k, uint64_t from) {
  if (f.target != SortTarget::Field || k == 0 ||
      (f.mode != SortMode::Min && f.mode != SortMode::Max && f.mode != SortMode::Sum)) {
    return std::nullopt;
  }
  const std::span<const search::StoreSegment> segments = searcher.store().segments();
  if (segments.empty()) return std::nullopt;
  const uint64_t flip = f.descending ? ~uint64_t{0} : 0;
  const uint8_t missing_place = f.missing_first ? 0 : 2;
  // Only entries whose key lies after the cursor's are kept.
  std::optional<OrderEntry> after;
  if (cursor) {
    const SortValue& c = (*cursor)[0];
    if (c.kind() == SortValue::Kind::I64) {
      after = OrderEntry{1, columnar::rank_of_i64(std::get<int64_t>(c.value)) ^ flip, 0, 0};
    } else if (c.is_missing()) {
      after = OrderEntry{missing_place, 0, 0, 0};
    } else {
      return std::nullopt;
    }
  }
  // A heap under operator<: the front is the worst kept entry.
  std::vector<OrderEntry> heap;
  heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, 4096)));
  const auto full = [&] { return heap.size() >= k; };
  const auto offer = [&](const OrderEntry& e) {
    if (after && !after->key_before(e)) return;
    if (!full()) {
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end());
    } else if (e < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end());
    }
  };
  const search::SegmentStore::SegmentRanks* kept_ranks = searcher.store().column_ranks(f.name);
  if (kept_ranks == nullptr) return std::nullopt;
  uint64_t total = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    const search::StoreSegment& segment = segments[s];
    if ((*kept_ranks)[s] == nullptr) return std::nullopt;
    const columnar::ColumnRanks& ranks = *(*kept_ranks)[s];
    if ((ranks.column_type != columnar::ColumnType::I64 &&
         ranks.column_type != columnar::ColumnType::BitpackedI64) ||
        !ranks.ordered()) {
      return std::nullopt;
    }
    // With the order's ranks kept beside it, the walk reads neither the
    // column nor its reader: the ranks were made from that column, which
    // never changes. Otherwise each entry's value is read from the column.
    const bool ranks_kept = !ranks.by_value_offsets.empty();
    std::optional<columnar::ColumnReader> opened;
    if (!ranks_kept) {
      const segment::FieldMeta* meta = segment.reader->find_field(f.name);
      if (meta == nullptr) return std::nullopt;
      Result<std::optional<columnar::ColumnReader>> column = segment.reader->column(meta->id);
      if (!column.has_value() || !*column || (*column)->num_docs() == 0) return std::nullopt;
      opened = std::move(*column);
    }

    const deletion::LiveDocs* live = segment.reader->live_docs();
    const uint32_t docs = segment.doc_count;
    total += live != nullptr ? live->live_count() : docs;
    bool unexpected = false;
    const auto is_live = [&](DocId d) {
      return d < docs && (live == nullptr || live->is_live(d));
    };
    // The documents without a value: once the heap is full and its worst
    // entry's key lies before theirs, none of them enters.
    const auto offer_unranked = [&] {
      const OrderEntry missing{missing_place, 0, segment.id.value, 0};
      for (const uint32_t d : ranks.unranked) {
        if (full() && heap.front().key_before(missing)) return;
        if (!is_live(d)) continue;
        if (opened) unexpected |= dense_i64(*opened, d).has_value();
        OrderEntry e = missing;
        e.doc = d;
        offer(e);
      }
    };
    if (f.missing_first) offer_unranked();
    if (unexpected) return std::nullopt;
    const std::vector<uint32_t>& order = ranks.by_value;
    const size_t n = order.size();
    const auto at = [&](size_t i) { return order[f.descending ? n - 1 - i : i]; };
    // The oriented rank of entry i: ascending along i.
    const auto key_at = [&](size_t i) {
      if (ranks_kept) return ranks.rank_at(f.descending ? n - 1 - i : i) ^ flip;
      const std::optional<int64_t> v = dense_i64(*opened, at(i));
      unexpected |= !v.has_value();
      return columnar::rank_of_i64(v.value_or(0)) ^ flip;
    };
    // The first entry not before the cursor.
    size_t i = 0;
    if (after && after->place != 1) {
      // Missing values come first: every value lies after the cursor; or
      // they come last: none does.
      i = after->place == 0 ? 0 : n;
    } else if (after) {
      i = first_ranked_from(n, after->key, key_at);
    }
    for (; i < n && !unexpected; ++i) {
      const OrderEntry e{1, key_at(i), segment.id.value, at(i)};
      // Ties with the worst kept entry may still enter by segment and document.
      if (full() && heap.front().key_before(e)) break;
      if (is_live(e.doc)) offer(e);
    }
    if (unexpected) return std::nullopt;
    if (!f.missing_first) offer_unranked();
    if (unexpected) return std::nullopt;
  }
  ScoringResults out;
  out.total = total;
  std::sort_heap(heap.begin(), heap.end());
  if (from < heap.size()) {
    // Each hit is made where it stays, its one value in place: no hit or
    // value to copy or destroy on the way.
    out.hits.resize(heap.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < heap.size(); ++i) {
      const OrderEntry& e = heap[i];
      HitRef& hit = out.hits[i - static_cast<size_t>(from)];
      hit.segment = SegmentId(e.segment);
      hit.doc = e.doc;
      std::vector<SortValue>& values = hit.sort_values.emplace(1);
      if (e.place == 1) {
        values[0].value.emplace<int64_t>(
            static_cast<int64_t>((e.key ^ flip) ^ (uint64_t{1} << 63)));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<ScoringResults> search_every_by_value(
    const search::Searcher& searcher, std::span<const SortField> fields,
    const std::optional<std::vector<SortValue>>& search_after, uint64_t k, uint64_t from) {
  if (fields.size() != 1) return std::nullopt;
  const SortField& f = fields[0];
  if (f.target != SortTarget::Field || (f.mode != SortMode::Min && f.mode != SortMode::Max)) {
    return std::nullopt;
  }
  if (search_after) {
    if (search_after->size() != 1) return std::nullopt;
    const SortValue& c = (*search_after)[0];
    if (c.kind() != SortValue::Kind::I64 && !c.is_missing()) return std::nullopt;
  }
  return search_value_order(searcher, f, search_after, k, from);
}

Result<SortedQuery> prepare_sorted_query(search::Searcher& searcher,
                                         const query::ScoringExpression& query,
                                         std::span<const SortField> fields,
                                         const std::optional<std::vector<SortValue>>& search_after,
                                         query::BindContext& context) {
  KEST_CHECK(!fields.empty());
  KEST_TRY(validate_sort_modes(searcher, fields));
  SortedQuery out;
  if (search_after) {
    KEST_ASSIGN_OR_RETURN(out.cursor, coerce_search_after(searcher, *search_after, fields));
  }
  out.needs_scores = std::any_of(fields.begin(), fields.end(), [](const SortField& f) {
    return f.target == SortTarget::Score;
  });
  KEST_ASSIGN_OR_RETURN(
      out.bound, query::bind_query(query, context,
                                   out.needs_scores ? query::Scoring::Scores
                                                    : query::Scoring::Filter));
  KEST_CHECK(out.bound != nullptr);
  return out;
}

Result<ScoringResults> search_sorted(search::Searcher& searcher,
                                     const query::ScoringExpression& query,
                                     std::span<const SortField> fields,
                                     const std::optional<std::vector<SortValue>>& search_after,
                                     uint64_t k, uint64_t from, const BoundAggs* aggs,
                                     json::Object* rendered) {
  KEST_CHECK(aggs == nullptr || rendered != nullptr);
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(SortedQuery sorted,
                        prepare_sorted_query(searcher, query, fields, search_after, bind_context));
  const std::optional<std::vector<SortValue>>& cursor = sorted.cursor;
  const bool needs_scores = sorted.needs_scores;
  const std::unique_ptr<query::BoundQuery>& bound = sorted.bound;
  const query::QueryShape shape = bound->shape();
  if (aggs == nullptr && fields.size() == 1 && shape.kind == query::ShapeKind::MatchAll) {
    if (std::optional<ScoringResults> found =
            search_value_order(searcher, fields[0], cursor, k, from)) {
      return std::move(*found);
    }
  }
  const SortedContext context{k, fields, cursor, *bound, shape, needs_scores, aggs};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<SortedSegment>> segments,
      fan_out_as<SortedSegment>(searcher, *bound,
                                [&](const search::StoreSegment& segment, Prepared prepared) {
                                  return search_sorted_segment(segment, context,
                                                               std::move(prepared));
                                },
                                &shape));
  KEST_TRY(bind_context.score_outcome());
  ScoringResults out;
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  per_segment.reserve(segments.size());
  for (auto& s : segments) {
    out.total += s.count;
    per_segment.push_back(std::move(s.collector.aggs));
  }
  if (aggs != nullptr) {
    KEST_ASSIGN_OR_RETURN(*rendered, aggs->merge(std::move(per_segment)));
  }
  std::vector<FieldDoc> docs;
  if (segments.size() == 1) {
    // The only segment's collector already keeps the best k after the
    // cursor: merging would offer each entry again to an equal collector.
    docs = std::move(segments.front().collector.top).into_sorted();
  } else {
    uint64_t entries = 0;
    for (const auto& s : segments) entries += s.collector.top.size();
    TopFieldCollector merged(k, std::vector<SortField>(fields.begin(), fields.end()), entries);
    for (auto& s : segments) merged.merge(std::move(s.collector.top));
    docs = std::move(merged).into_sorted();
  }
  if (needs_scores) {
    for (const FieldDoc& d : docs) KEST_TRY(require_finite_score(d.score));
  }
  if (from < docs.size()) {
    out.hits.reserve(docs.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < docs.size(); ++i) {
      FieldDoc& d = docs[i];
      out.hits.push_back(HitRef{d.segment, d.doc, d.score, std::move(d.values), std::nullopt});
    }
  }
  return out;
}

}  // namespace kest::exec
