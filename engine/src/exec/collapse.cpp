#include "exec/collapse.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "deletion/live_docs.h"
#include "query/bind/bind.h"
#include "query/bind_context.h"
#include "segment/segment_reader.h"

namespace kest::search {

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
  const auto [it, inserted] = groups_.try_emplace(std::move(key), Best{segment, doc, score});
  if (inserted) return;
  Best& best = it->second;
  if (ranks_by_score(score, segment, doc, best.score, best.segment, best.doc)) {
    best = Best{segment, doc, score};
  }
}

void CollapsingCollector::merge(CollapsingCollector&& other) {
  for (auto& [key, best] : other.groups_) {
    collect(CollapseKey{key}, best.segment, best.doc, best.score);
  }
  other.groups_.clear();
}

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
  CollapsingCollector groups;
  std::vector<agg::AggregationResult> aggs;
};

// Groups one segment's matches, feeding every live match to aggs; answers
// the count.
Result<uint64_t> collapse_matches(const StoreSegment& segment, Scorer& scorer,
                                  std::string_view field, SegmentAggs& aggs,
                                  CollapsingCollector& groups) {
  const deletion::LiveDocs* live = segment.reader->live_docs();
  const columnar::ColumnReader* column = nullptr;
  KEST_ASSIGN_OR_RETURN(ColumnKeys keys, ColumnKeys::open(segment, field));
  if (keys.kind() == KeyKind::Keyword && !keys.multi_valued()) column = keys.reader();
  if (column != nullptr && column->dict().term_count() <= kOrdinalGroups) {
    // A single-valued keyword column groups by ordinal: no text is copied
    // or hashed per document, only once per group at the end.
    const uint32_t terms = column->dict().term_count();
    std::vector<std::optional<CollapsedDoc>> by_ordinal(size_t{terms} + 1);  // last: none
    uint64_t count = 0;
    for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
      if (live != nullptr && !live->is_live(d)) continue;
      aggs.add(d);
      const std::optional<uint32_t> o = d < column->num_docs() ? column->keyword_ordinal(d)
                                                               : std::nullopt;
      std::optional<CollapsedDoc>& best = by_ordinal[o ? *o : terms];
      const float score = scorer.score();
      if (!best || ranks_by_score(score, segment.id, d, best->score, best->segment, best->doc)) {
        best = CollapsedDoc{{}, segment.id, d, score};
      }
      ++count;
    }
    for (uint32_t o = 0; o <= terms; ++o) {
      const std::optional<CollapsedDoc>& best = by_ordinal[o];
      if (!best) continue;
      CollapseKey key;
      if (o < terms) {
        const std::optional<std::string_view> term = column->ordinal_to_string(o);
        if (term) key.value = std::string(*term);
      }
      groups.collect(std::move(key), best->segment, best->doc, best->score);
    }
    return count;
  }
  if (column != nullptr) {
    KEST_ASSIGN_OR_RETURN(keys, ColumnKeys::open(segment, field, true));
  }
  uint64_t count = 0;
  for (DocId d = scorer.doc_id(); d != kNoMoreDocs; d = scorer.next()) {
    if (live != nullptr && !live->is_live(d)) continue;
    aggs.add(d);
    KEST_ASSIGN_OR_RETURN(CollapseKey key, keys.collapse_key(d, field));
    groups.collect(std::move(key), segment.id, d, scorer.score());
    ++count;
  }
  return count;
}

Result<SegmentResult<CollapsedSegment>> collapse_segment(const StoreSegment& segment,
                                                         const query::BoundQuery& query,
                                                         std::string_view field, uint64_t k,
                                                         const BoundAggs* bound_aggs,
                                                         Prepared prepared) {
  SegmentResult<CollapsedSegment> result{CollapsedSegment{CollapsingCollector(k), {}}, 0};
  KEST_ASSIGN_OR_RETURN(SegmentAggs aggs, SegmentAggs::open(bound_aggs, segment));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer,
                        segment_scorer(segment, query, std::move(prepared)));
  if (scorer) {
    KEST_ASSIGN_OR_RETURN(result.count,
                          collapse_matches(segment, *scorer, field, aggs,
                                           result.collector.groups));
  }
  KEST_ASSIGN_OR_RETURN(result.collector.aggs, aggs.finish());
  return result;
}

}  // namespace

Result<ScoringResults> search_collapsed(Searcher& searcher, const query::ScoringExpression& query,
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
                                   [&](const StoreSegment& segment, Prepared prepared) {
                                     return collapse_segment(segment, *bound, field, k, aggs,
                                                             std::move(prepared));
                                   }));
  KEST_TRY(bind_context.score_outcome());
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
  for (size_t i = static_cast<size_t>(std::min<uint64_t>(from, groups.size()));
       i < groups.size(); ++i) {
    CollapsedDoc& g = groups[i];
    out.hits.push_back(HitRef{g.segment, g.doc, g.score, std::nullopt, g.key.to_json()});
  }
  return out;
}

}  // namespace kest::search
