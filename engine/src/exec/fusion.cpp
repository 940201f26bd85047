/*
 * Searches each source of a fusion on its own, recursing into nested fusions, and merges the hit
 * lists by document, either by reciprocal rank or by a score combination. It then ranks the merged
 * list and cuts it in ranked. For a request, search_fused passes that list through sort_fused,
 * collapse_fused, drop_through_cursor, the aggregation and the paging, in that order. Sorting
 * comes first so that the collapse keeps the first hit of each group in sorted order. The cursor
 * filter comes after the collapse.
 */
#include "exec/fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exec/agg_search.h"
#include "exec/collapse.h"
#include "exec/column_keys.h"
#include "exec/finite_scores.h"
#include "exec/plain_search.h"
#include "exec/sorted_search.h"
#include "query/bind/bind.h"

namespace kest::exec {

namespace {

// A document across the whole store. The same document number in two segments gives two different
// keys, because equality compares both fields.
struct DocKey {
  SegmentId segment;
  DocId doc = 0;
  bool operator==(const DocKey&) const = default;
};

struct DocKeyHash {
  size_t operator()(const DocKey& k) const noexcept {
    // The segment value is multiplied by an odd 64-bit constant before the xor with the document
    // number. Without this, small segment ids and small document numbers would collide, for
    // example segment 1 doc 0 and segment 0 doc 1.
    return std::hash<uint64_t>{}(k.segment.value * 0x9E3779B97F4A7C15ull ^ k.doc);
  }
};

// The fused hits ranked and cut; total is every document of the lists.
template <typename Map, typename Score>
ScoringResults ranked(const Map& docs, uint64_t cut, Score&& score_of) {
  ScoringResults out;
  // Counts the distinct documents before the cut, so the total does not shrink with the page.
  out.total = docs.size();
  out.hits.reserve(docs.size());
  for (const auto& [key, entry] : docs) {
    out.hits.push_back(HitRef{key.segment, key.doc, score_of(entry), std::nullopt, std::nullopt});
  }
  // For example, 5 documents with cut 3 keep 3. When search_fused passes the maximum as cut, every
  // document is kept and fully ordered.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(cut, out.hits.size()));
  // Only the first keep positions come out ordered; the rest are in no set order and the resize
  // drops them.
  std::partial_sort(out.hits.begin(), out.hits.begin() + static_cast<std::ptrdiff_t>(keep),
                    out.hits.end(), [](const HitRef& a, const HitRef& b) {
                      return ranks_by_score(a.score, a.segment, a.doc, b.score, b.segment,
                                            b.doc);
                    });
  out.hits.resize(keep);
  return out;
}

}  // namespace

float source_weight(const std::optional<std::vector<float>>& weights, size_t i) {
  // A missing or shorter weight list gives 1 to each source past its end. For example, weights [2]
  // over three sources gives 2, 1, 1.
  return weights && i < weights->size() ? (*weights)[i] : 1.0f;
}

ScoringResults reciprocal_rank_fusion(std::span<const ScoringResults> sources,
                                      const std::optional<std::vector<float>>& weights,
                                      uint64_t cut, float rank_constant) {
  std::unordered_map<DocKey, float, DocKeyHash> sums;
  for (size_t i = 0; i < sources.size(); ++i) {
    const float w = source_weight(weights, i);
    const std::vector<HitRef>& hits = sources[i].hits;
    for (size_t r = 0; r < hits.size(); ++r) {
      // try_emplace starts a document that is new at 0 and leaves an existing sum untouched, so a
      // document found in several lists adds up across them.
      float& sum = sums.try_emplace(DocKey{hits[r].segment, hits[r].doc}, 0.0f).first->second;
      // r is zero-based, so positions start at 1. For example, with rank_constant 60 and weight 1,
      // a document first in one list and third in another sums to 1/61 + 1/63.
      sum += w / (rank_constant + static_cast<float>(r + 1));
    }
  }
  return ranked(sums, cut, [](float s) { return s; });
}

float fuse_hit_score(query::FusionMethod method, std::span<const std::pair<size_t, float>> scores,
                     const std::optional<std::vector<float>>& weights) {
  float weighted = 0.0f;
  float weight_sum = 0.0f;
  // The harmonic and geometric means divide by each score and take its log, so both need every
  // score above 0.
  bool all_positive = true;
  for (const auto& [i, s] : scores) {
    const float w = source_weight(weights, i);
    weighted += w * s;
    weight_sum += w;
    all_positive = all_positive && s > 0.0f;
  }
  switch (method) {
    case query::FusionMethod::Rrf:
    // Rrf shares the weighted-sum case here.
    case query::FusionMethod::Sum: return weighted;
    // The divisor is only the weights of the sources that returned this document. For example,
    // scores 2 and 4 with weights 1 and 3 give 14 / 4 = 3.5.
    case query::FusionMethod::Avg: return weight_sum > 0.0f ? weighted / weight_sum : 0.0f;
    case query::FusionMethod::HarmonicMean: {
      if (!all_positive) return 0.0f;
      float inverse = 0.0f;
      for (const auto& [i, s] : scores) inverse += source_weight(weights, i) / s;
      // For example, scores 2 and 4 with weight 1 each give inverse 0.5 + 0.25 = 0.75, so the
      // result is 2 / 0.75 ≈ 2.67.
      return inverse > 0.0f ? weight_sum / inverse : 0.0f;
    }
    case query::FusionMethod::GeometricMean: {
      // The negated comparison also returns 0 when weight_sum is NaN, not only when it is 0 or
      // negative.
      if (!all_positive || !(weight_sum > 0.0f)) return 0.0f;
      float logs = 0.0f;
      for (const auto& [i, s] : scores) logs += source_weight(weights, i) * std::log(s);
      // For example, scores 2 and 8 with equal weights give (ln 2 + ln 8) / 2 = ln 4, so the
      // result is 4.
      return std::exp(logs / weight_sum);
    }
  }
  // Reached only for a method value outside the cases above.
  return weighted;
}

ScoringResults score_fusion(std::span<const ScoringResults> sources, query::FusionMethod method,
                            const std::optional<std::vector<float>>& weights, uint64_t cut) {
  // A document gets one (source index, score) pair for each list it appears in. A source that did
  // not return it adds nothing to its sum or to its weight total.
  std::unordered_map<DocKey, std::vector<std::pair<size_t, float>>, DocKeyHash> pairs;
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const HitRef& hit : sources[i].hits) {
      pairs[DocKey{hit.segment, hit.doc}].emplace_back(i, hit.score);
    }
  }
  return ranked(pairs, cut, [&](const std::vector<std::pair<size_t, float>>& p) {
    return fuse_hit_score(method, p, weights);
  });
}

Result<ScoringResults> execute_fusion(search::Searcher& searcher,
                                      const query::RankingExpression& fusion, uint64_t k,
                                      uint64_t cut) {
  std::vector<ScoringResults> lists;
  lists.reserve(fusion.sources.size());
  for (const query::QueryExpression& source : fusion.sources) {
    if (const auto* nested = std::get_if<query::RankingExpression>(&source.expression)) {
      KEST_ASSIGN_OR_RETURN(ScoringResults list,
                            execute_fusion(searcher, *nested,
                                           nested->rank_window_size.value_or(k), k));
      lists.push_back(std::move(list));
    } else {
      const query::ExpressionQuery tree(std::get<query::ScoringExpression>(source.expression));
      // Each query source gives its best k hits, starting from offset 0.
      KEST_ASSIGN_OR_RETURN(ScoringResults list, search_query(searcher, tree, k, 0));
      lists.push_back(std::move(list));
    }
  }
  ScoringResults fused =
      fusion.method == query::FusionMethod::Rrf
          ? reciprocal_rank_fusion(lists, fusion.weights, cut, fusion.rank_constant)
          : score_fusion(lists, fusion.method, fusion.weights, cut);
  // Weighted sums of finite source scores can still overflow.
  KEST_TRY(require_finite_scores(fused.hits));
  return fused;
}

namespace {

// Sorts the fused hits by the request's keys, each hit keeping its values;
// hits equal on every key keep their fused order. Answers the cursor,
// converted to the keys' kinds, for the filter that follows the collapse.
Result<std::optional<std::vector<SortValue>>> sort_fused(search::Searcher& searcher,
                                                         const SearchExpression& request,
                                                         std::vector<HitRef>& hits) {
  // Called only when the request has a sort, which makes dereferencing the sort list valid.
  const std::vector<SortField>& fields = *request.sort;
  KEST_TRY(validate_sort_modes(searcher, fields));
  std::optional<std::vector<SortValue>> cursor;
  // The cursor is converted before any hit is read, so a cursor that does not fit the sort fails
  // before any sort key is opened.
  if (request.search_after) {
    KEST_ASSIGN_OR_RETURN(cursor, coerce_search_after(searcher, *request.search_after, fields));
  }
  // Sort readers are opened lazily, once per segment, the first time a hit from that segment
  // appears, and are reused for the segment's later hits.
  std::map<SegmentId, SegmentSortKeys> readers;
  for (HitRef& hit : hits) {
    std::vector<SortValue> values(fields.size());
    const search::StoreSegment* segment = searcher.store().find_segment(hit.segment);
    if (segment != nullptr) {
      auto it = readers.find(hit.segment);
      if (it == readers.end()) {
        KEST_ASSIGN_OR_RETURN(SegmentSortKeys keys, SegmentSortKeys::open(*segment, fields));
        it = readers.emplace(hit.segment, std::move(keys)).first;
      }
      for (size_t i = 0; i < fields.size(); ++i) {
        KEST_TRY(it->second.value(i, fields[i], hit.segment, hit.doc, hit.score, values[i]));
      }
    } else {
      // When the store finds no segment for the hit, only the score and doc keys get values. Field
      // keys keep a default SortValue.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].target == SortTarget::Score) values[i] = SortValue::f32(hit.score);
        if (fields[i].target == SortTarget::Doc) {
          values[i] = SortValue::doc(hit.segment.value, hit.doc);
        }
      }
    }
    // The values stay on the hit, because the comparison, the cursor filter and the output all
    // read them later.
    hit.sort_values = std::move(values);
  }
  // A stable sort keeps the fused order among hits that are equal on every key, so every page sees
  // the same ordering.
  std::stable_sort(hits.begin(), hits.end(), [&](const HitRef& a, const HitRef& b) {
    return compare_keys(*a.sort_values, *b.sort_values, fields) < 0;
  });
  return cursor;
}

// Drops the hits that do not lie strictly after the cursor. It runs on the
// collapsed list: a group whose first hit came before the cursor was on an
// earlier page, and must not come back with another of its hits.
void drop_through_cursor(std::vector<HitRef>& hits, std::span<const SortValue> cursor,
                         std::span<const SortField> fields) {
  std::erase_if(hits, [&](const HitRef& hit) {
    // Using <= 0 also drops a hit equal to the cursor, so only hits strictly after it remain.
    return compare_keys(*hit.sort_values, cursor, fields) <= 0;
  });
}

// Keeps the first hit of each collapse group in list order.
Result<void> collapse_fused(search::Searcher& searcher, std::string_view field,
                            std::vector<HitRef>& hits) {
  std::map<SegmentId, ColumnKeys> readers;
  // Keys of groups already kept. The list arrives in final order, so the first hit of a group
  // wins.
  std::unordered_set<CollapseKey, CollapseKeyHash> seen;
  std::vector<HitRef> kept;
  for (HitRef& hit : hits) {
    // A hit whose segment is not found keeps the default key, so all such hits fall into a single
    // group.
    CollapseKey key;
    if (const search::StoreSegment* segment = searcher.store().find_segment(hit.segment)) {
      auto it = readers.find(hit.segment);
      if (it == readers.end()) {
        KEST_ASSIGN_OR_RETURN(ColumnKeys keys, ColumnKeys::open(*segment, field));
        it = readers.emplace(hit.segment, std::move(keys)).first;
      }
      KEST_ASSIGN_OR_RETURN(key, it->second.collapse_key(hit.doc, field));
    }
    if (!seen.insert(key).second) continue;
    hit.collapse_key = key.to_json();
    kept.push_back(std::move(hit));
  }
  hits = std::move(kept);
  return ok();
}

}  // namespace

Result<ScoringResults> search_fused(search::Searcher& searcher,
                                    const query::RankingExpression& fusion,
                                    const SearchExpression& request,
                                    const agg::AggregationList* aggs, json::Object* aggregations) {
  // The page end is size + from, saturating.
  const uint64_t end = page_end(request.size, request.from);
  // The default window is the whole page range, so that a later page is
  // filled from the sources too.
  const uint64_t k = fusion.rank_window_size.value_or(end);
  // A sort or a collapse reorders or thins the fused list: the page is cut
  // from the whole window once reshaped, never reshaped from the best `end`
  // by fused score, or every page would reshape a different list.
  const bool reshaped = request.has_sort() || request.collapse.has_value();
  const uint64_t cut = reshaped ? std::numeric_limits<uint64_t>::max() : end;
  KEST_ASSIGN_OR_RETURN(ScoringResults fused, execute_fusion(searcher, fusion, k, cut));
  std::vector<HitRef>& hits = fused.hits;
  std::optional<std::vector<SortValue>> cursor;
  // With no hits, neither the sort-mode check nor the cursor conversion runs.
  if (!hits.empty() && request.has_sort()) {
    KEST_ASSIGN_OR_RETURN(cursor, sort_fused(searcher, request, hits));
  }
  if (!hits.empty() && request.collapse) {
    KEST_TRY(collapse_fused(searcher, *request.collapse, hits));
  }
  if (cursor) drop_through_cursor(hits, *cursor, *request.sort);
  // For example, size 10 and from 20 give end 30. The first 30 hits are kept and aggregated, then
  // 20 are dropped and 10 remain.
  if (hits.size() > end) hits.resize(static_cast<size_t>(end));
  if (aggs != nullptr) {
    // The aggregations see only the hits up to end, including those the from offset will skip, and
    // not every match.
    KEST_ASSIGN_OR_RETURN(json::Object rendered, aggregate_hits(searcher, *aggs, hits));
    if (aggregations != nullptr) *aggregations = std::move(rendered);
  }
  // A from past the list's length empties it instead of erasing out of range.
  const size_t from = static_cast<size_t>(std::min<uint64_t>(request.from, hits.size()));
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(from));
  if (hits.size() > request.size) hits.resize(static_cast<size_t>(request.size));
  return fused;
}

}  // namespace kest::exec
