/*
 * Groups a search's live matches by the value of one field and keeps one representative per group:
 * the best-ranked by score through CollapsingCollector, or, under a sort, the first by the sort
 * keys through SortedGroups. Each segment runs as a task from fan_out_as: it opens that segment's
 * SegmentAggs, gets a scorer, and walks the matches, feeding every live match to the aggregations
 * and to its group. A single-valued keyword column with a small dictionary is grouped by ordinal
 * in a vector, and ordinals are turned into text keys only once at the end. The per-segment
 * results then merge in segment order; aggregations merge through BoundAggs, the groups are cut to
 * k, and from pages them.
 */
#include "exec/collapse.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "core/json.h"
#include "deletion/live_docs.h"
#include "exec/finite_scores.h"
#include "exec/sorted_search.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "query/bind/bind.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::exec {

// Gives a total order, so which document represents a group never depends on arrival order.
// Example: a = NaN and b = 1.0 gives false (NaN ranks last); two NaNs fall through to segment and
// document; equal scores 2.0 in segments 1 and 3 put segment 1 first.
bool ranks_by_score(float a_score, SegmentId a_segment, DocId a_doc, float b_score,
                    SegmentId b_segment, DocId b_doc) {
  const bool a_nan = std::isnan(a_score);
  const bool b_nan = std::isnan(b_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_score != b_score) return a_score > b_score;
  if (a_segment != b_segment) return a_segment < b_segment;
  return a_doc < b_doc;
}

void CollapsingCollector::collect(CollapseKey key, SegmentId segment, DocId doc, float score) {
  // A new key takes this document as its best at once; an existing key keeps its best unless this
  // document ranks before it.
  const auto [it, inserted] = groups_.try_emplace(std::move(key), Best{segment, doc, score});
  if (inserted) return;
  Best& best = it->second;
  if (ranks_by_score(score, segment, doc, best.score, best.segment, best.doc)) {
    best = Best{segment, doc, score};
  }
}

// Each of the other collector's bests is offered again; because ranks_by_score is a total order,
// the merged best equals the best over both collectors. The key is copied because it still belongs
// to the other map until that map is cleared.
void CollapsingCollector::merge(CollapsingCollector&& other) {
  for (auto& [key, best] : other.groups_) {
    collect(CollapseKey{key}, best.segment, best.doc, best.score);
  }
  other.groups_.clear();
}

// Consumes the collector (rvalue-qualified) and empties its map. Example: 5 groups with k = 3
// gives the 3 best, best first; k = 0 gives an empty list.
std::vector<CollapsedDoc> CollapsingCollector::into_sorted() && {
  std::vector<CollapsedDoc> out;
  out.reserve(groups_.size());
  for (auto& [key, best] : groups_) {
    out.push_back(CollapsedDoc{key, best.segment, best.doc, best.score});
  }
  groups_.clear();
  const auto before = [](const CollapsedDoc& a, const CollapsedDoc& b) {
    return ranks_by_score(a.score, a.segment, a.doc, b.score, b.segment, b.doc);
  };
  // Capped at the group count so that begin() + keep stays inside the vector; partial_sort orders
  // only that prefix, and resize drops the rest.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k_, out.size()));
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    before);
  out.resize(keep);
  return out;
}

namespace {

// Keyword columns with at most this many terms are grouped by ordinal.
constexpr uint32_t kOrdinalGroups = 1u << 16;

// One segment's groups and the results of its aggregations (empty without
// any).
struct CollapsedSegment {
  // Groups by score, bounded by k only when into_sorted runs after the merge.
  CollapsingCollector groups;
  std::vector<agg::AggregationResult> aggs;
};

// Groups one segment's matches, feeding every live match to aggs; answers
// the count.
Result<uint64_t> collapse_matches(const search::StoreSegment& segment, scoring::Scorer& scorer,
                                  std::string_view field, SegmentAggs& aggs,
                                  CollapsingCollector& groups) {
  // A null live set means the segment has no deletions, so every match counts.
  const deletion::LiveDocs* live = segment.reader->live_docs();
  const columnar::ColumnReader* column = nullptr;
  KEST_ASSIGN_OR_RETURN(ColumnKeys keys, ColumnKeys::open(segment, field));
  // Only a single-valued keyword column can use the ordinal path; multi-valued columns and other
  // kinds take the per-document key path below.
  if (keys.kind() == KeyKind::Keyword && !keys.multi_valued()) column = keys.reader();
  if (column != nullptr && column->dict().term_count() <= kOrdinalGroups) {
    // A single-valued keyword column groups by ordinal: no text is copied
    // or hashed per document, only once per group at the end.
    const uint32_t terms = column->dict().term_count();
    // Example: terms = 3 gives slots 0 to 2 for the terms and slot 3 for documents without a
    // value.
    std::vector<std::optional<CollapsedDoc>> by_ordinal(size_t{terms} + 1);  // last: none
    uint64_t count = 0;
    // The scorer is already on its first match; next() advances it until kNoMoreDocs.
    for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
      if (live != nullptr && !live->is_live(d)) continue;
      // Aggregations see every live match, not only the group representatives.
      aggs.add(d);
      // A document past the column's end holds no value and goes to the no-value slot.
      const std::optional<uint32_t> o = d < column->num_docs() ? column->keyword_ordinal(d)
                                                               : std::nullopt;
      std::optional<CollapsedDoc>& best = by_ordinal[o ? *o : terms];
      const float score = scorer.score();
      if (!best || ranks_by_score(score, segment.id, d, best->score, best->segment, best->doc)) {
        best = CollapsedDoc{{}, segment.id, d, score};
      }
      ++count;
    }
    // The bound is inclusive so the no-value slot is offered as well. The order of offers does not
    // matter, because collect keeps the better-ranked document.
    for (uint32_t o = 0; o <= terms; ++o) {
      const std::optional<CollapsedDoc>& best = by_ordinal[o];
      if (!best) continue;
      CollapseKey key;
      // The no-value slot, or a term the dictionary cannot resolve, keeps the default key, so both
      // land in the same no-value group.
      if (o < terms) {
        const std::optional<std::string_view> term = column->ordinal_to_string(o);
        if (term) key.value = std::string(*term);
      }
      groups.collect(std::move(key), best->segment, best->doc, best->score);
    }
    return count;
  }
  // The dictionary is too large for ordinal grouping, so the column is reopened with terms decoded
  // once, before the per-document lookups that collapse_key makes.
  if (column != nullptr) {
    KEST_ASSIGN_OR_RETURN(keys, ColumnKeys::open(segment, field, true));
  }
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    aggs.add(d);
    // Fails on a document holding several values, which ends this segment with that error.
    KEST_ASSIGN_OR_RETURN(CollapseKey key, keys.collapse_key(d, field));
    groups.collect(std::move(key), segment.id, d, scorer.score());
    ++count;
  }
  return count;
}

Result<SegmentResult<CollapsedSegment>> collapse_segment(const search::StoreSegment& segment,
                                                         const query::BoundQuery& query,
                                                         std::string_view field, uint64_t k,
                                                         const BoundAggs* bound_aggs,
                                                         Prepared prepared) {
  // When no scorer comes back, the walk is skipped and count stays 0, but finish() still runs, so
  // every segment adds one entry to the aggregation merge.
  SegmentResult<CollapsedSegment> result{CollapsedSegment{CollapsingCollector(k), {}}, 0};
  KEST_ASSIGN_OR_RETURN(SegmentAggs aggs, SegmentAggs::open(bound_aggs, segment));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer,
                        segment_scorer(segment, query, std::move(prepared)));
  if (scorer) {
    KEST_ASSIGN_OR_RETURN(result.count,
                          collapse_matches(segment, *scorer, field, aggs,
                                           result.collector.groups));
  }
  KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
  return result;
}

// Per group under a sort: its first document so far; empty until one comes.
using SortedGroups = std::unordered_map<CollapseKey, std::optional<FieldDoc>, CollapseKeyHash>;

struct SortedCollapseSegment {
  // Groups under the sort, unbounded until the final cut in search_collapsed_sorted.
  SortedGroups groups;
  std::vector<agg::AggregationResult> aggs;
};

// The group's first document becomes entry when the group has none yet or
// entry sorts before it. entry is left holding a document with the same
// number of values, so the caller reuses its buffers for the next one.
void keep_first(std::optional<FieldDoc>& first, FieldDoc& entry,
                std::span<const SortField> fields) {
  // A copy leaves entry's buffers in place for the caller's next document; a swap hands the
  // replaced first document back to entry and copies no vectors. Both hold fields.size() values,
  // so the buffers stay the right size.
  if (!first) {
    first = entry;
  } else if (sorts_before(entry, *first, fields)) {
    std::swap(*first, entry);
  }
}

// What the segment tasks of a sorted collapse share read-only.
struct SortedCollapseContext {
  std::string_view field;
  std::span<const SortField> fields;
  bool needs_scores = false;
};

// Offers entry's document (doc and score set, values to be read) to its
// group. Its keys are read one at a time against the group's first
// document, and a key that places it after that document ends the reading:
// most documents of a large group lose on the first key, as in the sorted
// search, which also never reads the later keys of such documents.
Result<void> offer_sorted(std::optional<FieldDoc>& first, FieldDoc& entry,
                          const SegmentSortKeys& keys, std::span<const SortField> fields) {
  // Example with keys (price ascending, date): first has price 10. An entry with price 12 compares
  // after it on the first key and returns after one read. An entry with price 8 compares before
  // it, so the remaining keys are read and the entry is offered.
  size_t read = 0;
  if (first) {
    for (; read < fields.size(); ++read) {
      KEST_TRY(keys.value(read, fields[read], entry.segment, entry.doc, entry.score,
                          entry.values[read]));
      const int c = compare(entry.values[read], first->values[read], fields[read]);
      // The entry cannot beat the group's first document, so its later keys are never read and the
      // group is left unchanged.
      if (c > 0) return ok();
      if (c < 0) {
        // The key at read has already been read; stepping past it keeps the second loop from
        // reading it again.
        ++read;
        break;
      }
    }
  }
  // Reads every key when the group is new, and the remaining keys once an earlier key has placed
  // the entry first. When all keys compare equal, keep_first decides.
  for (; read < fields.size(); ++read) {
    KEST_TRY(keys.value(read, fields[read], entry.segment, entry.doc, entry.score,
                        entry.values[read]));
  }
  keep_first(first, entry, fields);
  return ok();
}

// Groups one segment's matches under the sort, feeding every live match to
// aggs; answers the count.
Result<uint64_t> collapse_sorted_matches(const search::StoreSegment& segment,
                                         scoring::Scorer& scorer,
                                         const SortedCollapseContext& context, SegmentAggs& aggs,
                                         SortedGroups& groups) {
  const std::span<const SortField> fields = context.fields;
  KEST_ASSIGN_OR_RETURN(SegmentSortKeys sort_keys, SegmentSortKeys::open(segment, fields));
  KEST_ASSIGN_OR_RETURN(ColumnKeys keys, ColumnKeys::open(segment, context.field));
  const columnar::ColumnReader* column = nullptr;
  if (keys.kind() == KeyKind::Keyword && !keys.multi_valued()) column = keys.reader();
  // The same rule as the score path: only a single-valued keyword column with at most
  // kOrdinalGroups terms is grouped by ordinal.
  const bool by_ordinal = column != nullptr && column->dict().term_count() <= kOrdinalGroups;
  if (column != nullptr && !by_ordinal) {
    KEST_ASSIGN_OR_RETURN(keys, ColumnKeys::open(segment, context.field, true));
  }
  // As in the collapse by score, a small keyword dictionary groups by
  // ordinal, with no text copied per document; the last slot is no value.
  const uint32_t terms = by_ordinal ? column->dict().term_count() : 0;
  // Empty when the ordinal path is not used, so the fold loop below does nothing.
  std::vector<std::optional<FieldDoc>> ordinal_groups(by_ordinal ? size_t{terms} + 1 : 0);
  const deletion::LiveDocs* live = segment.reader->live_docs();
  // A single reusable entry whose value vector is sized once; keep_first keeps it at fields.size()
  // values.
  FieldDoc entry{std::vector<SortValue>(fields.size()), segment.id, 0, 0.0f};
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    aggs.add(d);
    ++count;
    entry.doc = d;
    // Scores are computed only when a sort key is _score; otherwise every hit carries 0.
    entry.score = context.needs_scores ? scorer.score() : 0.0f;
    if (by_ordinal) {
      const std::optional<uint32_t> o =
          d < column->num_docs() ? column->keyword_ordinal(d) : std::nullopt;
      // An ordinal at or beyond the term count is placed in the no-value slot as well.
      KEST_TRY(offer_sorted(ordinal_groups[o && *o < terms ? *o : terms], entry, sort_keys,
                            fields));
    } else {
      KEST_ASSIGN_OR_RETURN(CollapseKey key, keys.collapse_key(d, context.field));
      // operator[] creates an empty slot for a new key, and offer_sorted then fills it with this
      // document after reading every key.
      KEST_TRY(offer_sorted(groups[std::move(key)], entry, sort_keys, fields));
    }
  }
  for (uint32_t o = 0; o < ordinal_groups.size(); ++o) {
    std::optional<FieldDoc>& first = ordinal_groups[o];
    if (!first) continue;
    CollapseKey key;
    if (o < terms) {
      const std::optional<std::string_view> term = column->ordinal_to_string(o);
      if (term) key.value = std::string(*term);
    }
    // An unresolvable term folds into the no-value key, as it does in the score path.
    keep_first(groups[std::move(key)], *first, fields);
  }
  return count;
}

Result<SegmentResult<SortedCollapseSegment>> collapse_sorted_segment(
    const search::StoreSegment& segment, const query::BoundQuery& query,
    const SortedCollapseContext& context, const BoundAggs* bound_aggs, Prepared prepared) {
  // As in collapse_segment, aggs.finish() runs even when no scorer comes back, so the segment
  // still contributes one aggregation entry.
  SegmentResult<SortedCollapseSegment> result{SortedCollapseSegment{}, 0};
  KEST_ASSIGN_OR_RETURN(SegmentAggs aggs, SegmentAggs::open(bound_aggs, segment));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer,
                        segment_scorer(segment, query, std::move(prepared)));
  if (scorer) {
    KEST_ASSIGN_OR_RETURN(result.count, collapse_sorted_matches(segment, *scorer, context, aggs,
                                                                result.collector.groups));
  }
  KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
  return result;
}

// Why a mapped field cannot be collapsed on; none when it can.
std::optional<std::string> uncollapsible(const mapping::Mapping& mapping,
                                         const mapping::FieldMapping& f) {
  // Kinds without a column (text and the like) hold no per-document value to group by.
  if (!mapping::field_kind_traits(f.field_type.kind).has_column) {
    return "a " + std::string(f.field_type.mapping_name()) + " field keeps no value per document";
  }
  if (!f.doc_values) return std::string("the field keeps no doc values");
  const mapping::NestedTable& nested = mapping.nested_table();
  // A field under any nested prefix is refused, because its values belong to nested documents, not
  // to hits.
  for (size_t i = 0; i < nested.prefixes.size(); ++i) {
    if (f.name.starts_with(nested.prefixes[i])) {
      return "the field lies inside the nested field '" +
             json::quoted_text(mapping.field(nested.nested_fields[i]).name) +
             "', whose values are not the hits'";
    }
  }
  return std::nullopt;
}

}  // namespace

// The field passes when the store has no mapping, and also when uncollapsible finds nothing wrong.
Result<void> check_collapse_field(const search::Searcher& searcher, std::string_view field) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  if (mapping == nullptr) return ok();
  const mapping::FieldMapping* f = mapping->find(field);
  std::optional<std::string> why =
      f == nullptr ? std::optional<std::string>("the field is not mapped")
                   : uncollapsible(*mapping, *f);
  if (!why) return ok();
  std::string message = "collapse on '" + json::quoted_text(field) + "': " + *why +
                        "; collapse needs a keyword, numeric, date or boolean field";
  // A text field's words are no key per document; its keyword sub-field is.
  if (f != nullptr && !mapping::field_kind_traits(f->field_type.kind).has_column) {
    // The hint is added only for column-less kinds, and only when the mapping names a keyword
    // sub-field.
    if (const mapping::FieldMapping* sub = mapping->keyword_sub_field(field)) {
      message += "; collapse on '" + json::quoted_text(sub->name) + "' instead";
    }
  }
  return KestError::invalid_query(std::move(message));
}

Result<ScoringResults> search_collapsed_sorted(
    search::Searcher& searcher, const query::ScoringExpression& query, std::string_view field,
    std::span<const SortField> fields, const std::optional<std::vector<SortValue>>& search_after,
    uint64_t k, uint64_t from, const BoundAggs* aggs, json::Object* rendered) {
  // Precondition: rendered must be given whenever aggregations are given.
  KEST_CHECK(aggs == nullptr || rendered != nullptr);
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(SortedQuery sorted,
                        prepare_sorted_query(searcher, query, fields, search_after, bind_context));
  const std::optional<std::vector<SortValue>>& cursor = sorted.cursor;
  const bool needs_scores = sorted.needs_scores;
  const std::unique_ptr<query::BoundQuery>& bound = sorted.bound;
  const SortedCollapseContext context{field, fields, needs_scores};
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<SortedCollapseSegment>> segments,
      fan_out_as<SortedCollapseSegment>(
          searcher, *bound, [&](const search::StoreSegment& segment, Prepared prepared) {
            return collapse_sorted_segment(segment, *bound, context, aggs, std::move(prepared));
          }));
  // Checked only after every segment task has finished, so its error comes after any segment
  // error.
  KEST_TRY(bind_context.score_outcome());
  ScoringResults out;
  SortedGroups merged;
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  per_segment.reserve(segments.size());
  for (auto& s : segments) {
    out.total += s.count;
    // Every group a segment returns holds a document, because offer_sorted and keep_first fill
    // each slot they create. Merging keeps the earlier of the two first documents.
    for (auto& [key, first] : s.collector.groups) {
      keep_first(merged[key], *first, fields);
    }
    per_segment.push_back(std::move(s.collector.aggs));
  }
  if (aggs != nullptr) {
    // Aggregations are rendered from every live match, independent of the cursor, k and from.
    KEST_ASSIGN_OR_RETURN(*rendered, aggs->merge(std::move(per_segment)));
  }
  // The groups are ordered by their first documents, and the cursor is
  // applied to those: a group shown on an earlier page never comes back
  // with a later document of its own.
  std::vector<std::pair<CollapseKey, FieldDoc>> groups;
  groups.reserve(merged.size());
  for (auto& [key, first] : merged) {
    // Compares the group's first document with the cursor; a document at or before it (<= 0) drops
    // the whole group.
    if (cursor && compare_keys(first->values, *cursor, fields) <= 0) continue;
    groups.emplace_back(key, std::move(*first));
  }
  const auto before = [&](const std::pair<CollapseKey, FieldDoc>& a,
                          const std::pair<CollapseKey, FieldDoc>& b) {
    return sorts_before(a.second, b.second, fields);
  };
  // Example: 40 groups past the cursor with k = 10 gives 10 sorted groups.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, groups.size()));
  std::partial_sort(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(keep),
                    groups.end(), before);
  if (needs_scores) {
    // Checks every kept group, including those that from will skip.
    for (size_t i = 0; i < keep; ++i) KEST_TRY(require_finite_score(groups[i].second.score));
  }
  // When from is at or beyond keep, no hits are returned, while total still counts every live
  // match.
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(from, keep)); i < keep; ++i) {
    auto& [key, doc] = groups[i];
    out.hits.push_back(
        HitRef{doc.segment, doc.doc, doc.score, std::move(doc.values), key.to_json()});
  }
  return out;
}

Result<ScoringResults> search_collapsed(search::Searcher& searcher,
                                        const query::ScoringExpression& query,
                                        std::string_view field, uint64_t k, uint64_t from,
                                        const BoundAggs* aggs, json::Object* rendered) {
  KEST_CHECK(aggs == nullptr || rendered != nullptr);
  query::BindContext bind_context(searcher);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query::bind_query(query, bind_context, query::Scoring::Scores));
  KEST_CHECK(bound != nullptr);
  KEST_ASSIGN_OR_RETURN(
      std::vector<SegmentResult<CollapsedSegment>> segments,
      fan_out_as<CollapsedSegment>(searcher, *bound,
                                   [&](const search::StoreSegment& segment, Prepared prepared) {
                                     // Each segment collector is built with the same k, but k is
                                     // applied only once, in into_sorted after the merge.
                                     return collapse_segment(segment, *bound, field, k, aggs,
                                                             std::move(prepared));
                                   }));
  KEST_TRY(bind_context.score_outcome());
  // Segments merge in store order, and the total order of ranks_by_score makes the result
  // independent of that order.
  CollapsingCollector merged(k);
  ScoringResults out;
  std::vector<std::vector<agg::AggregationResult>> per_segment;
  per_segment.reserve(segments.size());
  for (auto& s : segments) {
    out.total += s.count;
    merged.merge(std::move(s.collector.groups));
    per_segment.push_back(std::move(s.collector.aggs));
  }
  if (aggs != nullptr) {
    KEST_ASSIGN_OR_RETURN(*rendered, aggs->merge(std::move(per_segment)));
  }
  std::vector<CollapsedDoc> groups = std::move(merged).into_sorted();
  // Checks every group within k, including those that from will skip.
  for (const CollapsedDoc& g : groups) KEST_TRY(require_finite_score(g.score));
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(from, groups.size()));
       i < groups.size(); ++i) {
    CollapsedDoc& g = groups[i];
    // Score hits carry no sort values, only the collapse key.
    out.hits.push_back(HitRef{g.segment, g.doc, g.score, std::nullopt, g.key.to_json()});
  }
  return out;
}

}  // namespace kest::exec
