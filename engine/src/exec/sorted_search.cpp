#include "exec/sorted_search.h"

#include <algorithm>
#include <utility>

#include "core/check.h"
#include "deletion/live_docs.h"
#include "exec/column_keys.h"
#include "query/bind/bind.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::search {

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
  if (cursor_ && compare(v, (*cursor_)[0], fields_[0]) < 0) return false;
  return heap_.size() < k_ || compare(v, heap_.front().values[0], fields_[0]) <= 0;
}

void TopFieldCollector::collect(FieldDoc entry) {
  if (k_ == 0) return;
  if (cursor_ && compare_keys(entry.values, *cursor_, fields_) <= 0) return;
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

Result<SegmentSortKeys> SegmentSortKeys::open(const StoreSegment& segment,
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

Result<SegmentResult<TopFieldCollector>> search_sorted_segment(const StoreSegment& segment,
                                                               const SortedContext& context,
                                                               Prepared prepared) {
  const std::span<const SortField> fields = context.fields;
  SegmentResult<TopFieldCollector> result{
      TopFieldCollector(context.k, std::vector<SortField>(fields.begin(), fields.end()),
                        segment.doc_count),
      0};
  TopFieldCollector& collector = result.collector;
  if (context.cursor) collector.set_cursor(*context.cursor);

  std::unique_ptr<query::ScorerSupplier> supplier;
  if (prepared.prepared) {
    supplier = std::move(prepared.supplier);
  } else {
    KEST_ASSIGN_OR_RETURN(supplier, context.query.scorer_supplier(*segment.reader));
  }
  if (!supplier) return result;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, std::move(*supplier).scorer());
  KEST_CHECK(scorer != nullptr);
  KEST_ASSIGN_OR_RETURN(SegmentSortKeys keys, SegmentSortKeys::open(segment, fields));

  const deletion::LiveDocs* live = segment.reader->live_docs();
  const SegmentId id = segment.id;
  std::optional<KestError> error;
  SortValue first;
  uint64_t count = 0;
  for (DocId d = scorer->doc_id(); d != kNoMoreDocs; d = scorer->next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    ++count;
    if (error) continue;
    const float score = context.needs_scores ? scorer->score() : 0.0f;
    // Only the first key is read for a document that cannot enter.
    KEST_TRY(keys.value(0, fields[0], id, d, score, first));
    if (!collector.competitive_first(first)) continue;
    FieldDoc entry{{}, id, d, score};
    entry.values.reserve(fields.size());
    entry.values.push_back(first);
    for (size_t i = 1; i < fields.size(); ++i) {
      SortValue v;
      if (Result<void> r = keys.value(i, fields[i], id, d, score, v); !r.has_value()) {
        error = r.error();
        break;
      }
      entry.values.push_back(std::move(v));
    }
    if (!error) collector.collect(std::move(entry));
  }
  if (error) return *error;
  result.count = count;
  return result;
}

Result<ScoringResults> search_sorted(Searcher& searcher, const query::ScoringExpression& query,
                                     std::span<const SortField> fields,
                                     const std::optional<std::vector<SortValue>>& search_after,
                                     uint64_t k, uint64_t from) {
  KEST_CHECK(!fields.empty());
  KEST_TRY(validate_sort_modes(searcher, fields));
  std::optional<std::vector<SortValue>> cursor;
  if (search_after) {
    KEST_ASSIGN_OR_RETURN(cursor, coerce_search_after(searcher, *search_after, fields));
  }
  const bool needs_scores = std::any_of(fields.begin(), fields.end(), [](const SortField& f) {
    return f.target == SortTarget::Score;
  });
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(
      std::unique_ptr<query::BoundQuery> bound,
      query::bind_query(query, bind_context,
                        needs_scores ? query::Scoring::Scores : query::Scoring::Filter));
  KEST_CHECK(bound != nullptr);
  const SortedContext context{k, fields, cursor, *bound, needs_scores};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<TopFieldCollector>> segments,
      fan_out_as<TopFieldCollector>(searcher, *bound,
                                    [&](const StoreSegment& segment, Prepared prepared) {
                                      return search_sorted_segment(segment, context,
                                                                   std::move(prepared));
                                    }));
  uint64_t entries = 0;
  for (const auto& s : segments) entries += s.collector.size();
  TopFieldCollector merged(k, std::vector<SortField>(fields.begin(), fields.end()), entries);
  ScoringResults out;
  for (auto& s : segments) {
    out.total += s.count;
    merged.merge(std::move(s.collector));
  }
  std::vector<FieldDoc> docs = std::move(merged).into_sorted();
  if (from < docs.size()) {
    out.hits.reserve(docs.size() - static_cast<size_t>(from));
    for (size_t i = static_cast<size_t>(from); i < docs.size(); ++i) {
      FieldDoc& d = docs[i];
      out.hits.push_back(HitRef{d.segment, d.doc, d.score, std::move(d.values), std::nullopt});
    }
  }
  return out;
}

}  // namespace kest::search
