/*
 * Implements the lazy per-hit work of a finished search. SearchResults owns the hit references,
 * the store and a copy of the query; hit() hands out Hit views that borrow them, along with a
 * FieldReaderCache created on first use. A hit's id is read in windows of neighbouring hits, one
 * batch per segment, and both the ids and any read errors are kept on the results. The other Hit
 * methods look up the hit's segment in the store on each call. explain and highlight bind the
 * query or collect its terms again, and inner_hits scores each nested clause's children inside the
 * hit's block, then sorts, pages and renders them as JSON.
 */
#include "exec/search_results.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/check.h"
#include "query/bind/bind.h"
#include "exec/finite_scores.h"
#include "exec/inner_hits.h"
#include "search/searcher.h"
#include "segment/nested_source.h"
#include "segment/segment_reader.h"
#include "segment/stored_source.h"
#include "storage/index_file.h"

namespace kest::exec::results {

namespace {

// One child matched by an inner-hit query, with the score its scorer gave.
struct InnerRecord {
  DocId doc = 0;
  float score = 0.0f;
};

// Score descending, NaN after every number; stable sorting keeps document
// order among equals.
bool scores_higher(const InnerRecord& a, const InnerRecord& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // When either score is NaN, a comes first only if it is a number and b is NaN. Two NaNs compare
  // equal both ways, so the stable sort keeps their document order.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.score > b.score;
}

json::Value score_value(float score) {
  // NaN and infinity have no JSON number form, so they are written as null.
  return std::isfinite(score) ? json::Value(static_cast<double>(score)) : json::Value(nullptr);
}

// Null when there is no query, or when the expression holds its other alternative, which the
// callers treat as a fusion.
const query::ScoringExpression* single_tree(const std::optional<query::QueryExpression>& q) {
  if (!q) return nullptr;
  return std::get_if<query::ScoringExpression>(&q->expression);
}

// The matching children of one spec inside [block.start + 1, block.end).
Result<std::vector<InnerRecord>> spec_matches(const InnerHitSpec& spec,
                                              const segment::SegmentReader& reader,
                                              const segment::NestedPaths& paths, uint16_t level,
                                              segment::DocRange block) {
  std::vector<InnerRecord> records;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::ScorerSupplier> supplier,
                        spec.query->scorer_supplier(reader));
  // Without a supplier there is nothing to score in this segment, so the result is an empty list.
  if (!supplier) return records;
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<scoring::Scorer> scorer, std::move(*supplier).scorer());
  const std::span<const uint16_t> owners = paths.owners();
  // Starting at block.start + 1 skips the root itself. For the block [10, 14), only docs 11, 12
  // and 13 are visited before block.end stops the loop.
  for (DocId d = scorer->advance(block.start + 1); d != kNoMoreDocs && d < block.end;
       d = scorer->next()) {
    // Keeps only children at the clause's own nested level; children at other levels in the same
    // block are dropped.
    if (owners[d] == level) records.push_back({d, scorer->score()});
  }
  return records;
}

}  // namespace

SearchResults::SearchResults(std::vector<HitRef> hits, TotalHits total,
                             std::shared_ptr<const search::SegmentStore> store,
                             std::optional<query::QueryExpression> query)
    : hits_(std::move(hits)),
      total_(total),
      store_(std::move(store)),
      query_(std::move(query)) {
  KEST_CHECK(store_ != nullptr);
}

Hit SearchResults::hit(size_t i) {
  KEST_CHECK(i < hits_.size());
  // Made on the first hit view: most pages read nothing through it.
  if (!cache_) cache_ = std::make_unique<FieldReaderCache>();
  return Hit(*this, i, *store_, *cache_, query_);
}

Result<std::optional<std::string_view>> SearchResults::id(size_t i) {
  // A Hit exists only through hit(), so by the time Hit::id calls this, cache_ has already been
  // created.
  KEST_CHECK(i < hits_.size() && cache_ != nullptr);
  if (ids_.empty()) {
    ids_.resize(hits_.size());
    ids_read_.assign(hits_.size(), false);
  }
  if (!ids_read_[i]) {
    // The window aligns to multiples of kIdWindow. For i = 37 it is [32, 48), cut to [32, 40) when
    // there are 40 hits.
    const size_t from = i / kIdWindow * kIdWindow;
    const size_t to = std::min(from + kIdWindow, hits_.size());
    // The window's unread ids are read again, those that failed included.
    std::erase_if(id_errors_, [&](const auto& e) { return e.first >= from && e.first < to; });
    std::vector<size_t> unread;
    for (size_t p = from; p < to; ++p) {
      if (!ids_read_[p]) unread.push_back(p);
    }
    // Grouping by segment lets each segment's docs go to cache_->ids in a single call; being
    // stable, the sort keeps result order inside each group.
    std::stable_sort(unread.begin(), unread.end(), [&](size_t a, size_t b) {
      return hits_[a].segment < hits_[b].segment;
    });
    std::vector<DocId> docs;
    for (size_t g = 0; g < unread.size();) {
      const SegmentId segment = hits_[unread[g]].segment;
      size_t end = g;
      docs.clear();
      for (; end < unread.size() && hits_[unread[end]].segment == segment; ++end) {
        docs.push_back(hits_[unread[end]].doc);
      }
      std::vector<Result<std::optional<std::string>>> texts;
      // A segment missing from the store leaves texts empty, which marks every id in its group as
      // read and absent.
      if (const search::StoreSegment* s = store_->find_segment(segment))
        texts = cache_->ids(*s, docs);
      for (size_t k = g; k < end; ++k) {
        if (texts.empty()) {
          ids_read_[unread[k]] = true;
        } else if (Result<std::optional<std::string>>& text = texts[k - g]; text) {
          ids_[unread[k]] = std::move(*text);
          ids_read_[unread[k]] = true;
        } else {
          // The position is left unread, so a later call for any hit in this window retries it.
          id_errors_.emplace_back(unread[k], std::move(text).error());
        }
      }
      g = end;
    }
  }
  // A linear scan, which is cheap because id_errors_ holds few entries.
  for (const auto& [position, error] : id_errors_) {
    if (position == i) return error;
  }
  if (!ids_[i]) return std::optional<std::string_view>();
  return std::optional<std::string_view>(*ids_[i]);
}

Result<std::optional<std::string_view>> Hit::id() { return results_.id(position_); }

Result<json::Object> Hit::fields(std::span<const std::string> names) {
  // Goes through the shared cache, so hits from the same segment reuse the column readers it
  // holds.
  return Reader(store_).retrieve_fields_cached(cache_, ref_.segment, ref_.doc, names);
}

Result<std::optional<json::Value>> Hit::source_filtered(const SourceFilter& filter) const {
  using Out = std::optional<json::Value>;
  KEST_ASSIGN_OR_RETURN(Out source, Reader(store_).get_source(ref_.segment, ref_.doc));
  if (!source) return Out();
  return filter_source(*source, filter);
}

Result<std::optional<query::Explanation>> Hit::explain() const {
  using Out = std::optional<query::Explanation>;
  if (!query_) return Out();
  const query::ScoringExpression* tree = single_tree(query_);
  // A fusion has no single tree to bind, so its explanation is only the hit's stored score.
  if (tree == nullptr) return Out(query::Explanation{ref_.score, "fusion score", {}});
  search::Searcher searcher(store_);
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<query::BoundQuery> bound,
                        query::bind_query(*tree, searcher, query::Scoring::Scores));
  const search::StoreSegment* segment = store_.find_segment(ref_.segment);
  if (segment == nullptr) return Out();
  Result<query::Explanation> e = bound->explain(*segment->reader, ref_.doc);
  // A file that changed under results that outlived their handle is no
  // failure of the explanation: the answer is not known, not absent.
  // A fresh error rather than one moved out of the result: gcc's link-time
  // optimiser took the moved string's inline buffer for a short object.
  if (!e && storage::is_changed_since_read(e.error())) {
    return KestError::io_text(std::string(storage::kChangedSinceRead));
  }
  // Apart from the changed-file case above, an explanation error is reported as no explanation
  // rather than as a failure.
  if (!e) return Out();
  return Out(std::move(*e));
}

Result<std::optional<highlight::Highlights>> Hit::highlight_with_config(
    const highlight::HighlightConfig& config) const {
  using Out = std::optional<highlight::Highlights>;
  if (!query_) return Out();
  highlight::TermMap terms;
  // The terms come from the whole store's searcher, so the query analyses them as it did at search
  // time.
  KEST_TRY(highlight::collect_terms(*query_, search::Searcher(store_), terms));
  const search::StoreSegment* segment = store_.find_segment(ref_.segment);
  if (segment == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<json::Value> source,
                        segment::stored_source(*segment->reader, ref_.doc));
  if (!source) {
    return KestError::corrupted("stored source of document " + std::to_string(ref_.doc) +
                                " of segment " + ref_.segment.display() +
                                " is missing");
  }
  return highlight::highlight_hit(*source, config, terms, store_.analyzers(), store_.mapping());
}

Result<std::optional<std::vector<highlight::Highlight>>> Hit::highlight(
    std::string_view field) const {
  using Out = std::optional<std::vector<highlight::Highlight>>;
  highlight::HighlightConfig config;
  // A config holding only this field, so its highlights are the sole entry of the result.
  config.fields.push_back({std::string(field), 0, 0});
  KEST_ASSIGN_OR_RETURN(std::optional<highlight::Highlights> found, highlight_with_config(config));
  if (!found) return Out();
  return Out(std::move(found->front().spans));
}

Result<segment::DocRange> Hit::block() const {
  // The fallback range when the segment or its nested table does not cover the hit.
  const segment::DocRange single{ref_.doc, ref_.doc + 1};
  const search::StoreSegment* segment = store_.find_segment(ref_.segment);
  if (segment == nullptr) return single;
  const std::shared_ptr<const segment::NestedPaths>& paths = segment->reader->nested_paths();
  // A doc past the nested table's doc count has no block, so it stands alone.
  if (paths == nullptr || ref_.doc >= paths->doc_count()) return single;
  const std::optional<segment::DocRange> block = paths->block_of(ref_.doc);
  if (!block) {
    return KestError::corrupted("document " + std::to_string(ref_.doc) + " of segment " +
                                ref_.segment.display() + " has no root document before it");
  }
  return *block;
}

Result<std::optional<json::Object>> Hit::inner_hits() const {
  using Out = std::optional<json::Object>;
  const query::ScoringExpression* tree = single_tree(query_);
  if (tree == nullptr) return Out();
  search::Searcher searcher(store_);
  KEST_ASSIGN_OR_RETURN(std::vector<InnerHitSpec> specs,
                        extract_inner_hit_specs(*tree, searcher, query::Scoring::Scores));
  if (specs.empty()) return Out();
  const search::StoreSegment* segment = store_.find_segment(ref_.segment);
  if (segment == nullptr) return Out();
  const std::shared_ptr<const segment::NestedPaths>& paths = segment->reader->nested_paths();
  const mapping::Mapping* mapping = store_.mapping();
  if (paths == nullptr || mapping == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(const segment::DocRange block, this->block());
  // A block of size one holds only the root, so there are no children to match.
  if (block.end - block.start <= 1) return Out();
  // Computed once per block and shared by every chain built below.
  const std::vector<uint32_t> offsets = paths->block_offsets(block);
  KEST_ASSIGN_OR_RETURN(const std::optional<json::Value> root_source,
                        Reader(store_).get_source(ref_.segment, block.start));

  json::Object out;
  for (const InnerHitSpec& spec : specs) {
    const std::optional<uint16_t> level = paths->level_of_field(spec.nested_field);
    if (!level) continue;
    KEST_ASSIGN_OR_RETURN(std::vector<InnerRecord> records,
                          spec_matches(spec, *segment->reader, *paths, *level, block));
    if (records.empty()) continue;
    // Any non-finite child score fails the whole call before sorting.
    for (const InnerRecord& r : records) KEST_TRY(require_finite_score(r.score));
    std::stable_sort(records.begin(), records.end(), scores_higher);
    const uint64_t total = records.size();
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(spec.config.from, total));
    // With 5 matches, from 3 and size 10, skip is 3 and take is min(10, 2) = 2. With from 7, skip
    // is capped at 5 and take is 0.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(spec.config.size, total - skip));
    json::Array hits;
    hits.reserve(take);
    for (size_t i = skip; i < skip + take; ++i) {
      KEST_ASSIGN_OR_RETURN(std::vector<segment::ChainLink> chain,
                            segment::nested_chain(*paths, block, offsets, records[i].doc));
      std::optional<json::Value> source;
      // The child's source is cut out of the root's source along the chain; when the root has no
      // source, the child's "_source" is null.
      if (root_source) source = segment::source_along(*root_source, *paths, *mapping, chain);
      json::Object hit;
      hit.emplace("_nested", segment::nested_metadata(*paths, *mapping, chain));
      hit.emplace("_score", score_value(records[i].score));
      hit.emplace("_source", source ? std::move(*source) : json::Value(nullptr));
      hits.push_back(std::move(hit));
    }
    json::Object total_value;
    // The total counts every matching child in the block, not just the page, so the relation is
    // always "eq".
    total_value.emplace("value", total);
    total_value.emplace("relation", "eq");
    json::Object inner;
    inner.emplace("total", std::move(total_value));
    inner.emplace("hits", std::move(hits));
    json::Object value;
    value.emplace("hits", std::move(inner));
    // If two clauses share a name, the later one replaces the earlier.
    out.insert_or_assign(spec.name, std::move(value));
  }
  // Also none when every spec was skipped for having no level or no matches.
  if (out.empty()) return Out();
  return Out(std::move(out));
}

}  // namespace kest::exec::results
