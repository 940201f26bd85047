#include "query/knn/knn_query.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mapping/dynamic.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "query/bind_context.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"
#include "vector/read/vector_views.h"

namespace kest::query {

namespace {

class KnnScorer final : public scoring::Scorer {
 public:
  KnnScorer(KnnHits hits, uint8_t metric) : hits_(std::move(hits)), metric_(metric) {}

  DocId doc_id() const override { return pos_ < hits_.size() ? hits_[pos_].first : kNoMoreDocs; }
  DocId next() override {
    if (pos_ < hits_.size()) ++pos_;
    return doc_id();
  }
  DocId advance(DocId target) override {
    while (pos_ < hits_.size() && hits_[pos_].first < target) ++pos_;
    return doc_id();
  }
  float score() override {
    return pos_ < hits_.size() ? knn_similarity(hits_[pos_].second, metric_) : 0.0f;
  }

 private:
  KnnHits hits_;
  uint8_t metric_;
  size_t pos_ = 0;
};

class KnnScorerSupplier final : public ScorerSupplier {
 public:
  KnnScorerSupplier(KnnHits hits, uint8_t metric) : hits_(std::move(hits)), metric_(metric) {}
  uint64_t cost() const override { return hits_.size(); }
  Result<std::unique_ptr<scoring::Scorer>> scorer() && override {
    return std::unique_ptr<scoring::Scorer>(std::make_unique<KnnScorer>(std::move(hits_), metric_));
  }

 private:
  KnnHits hits_;
  uint8_t metric_;
};

}  // namespace

float knn_similarity(float distance, uint8_t metric) {
  switch (metric) {
    case vector::kMetricCosine:
      return std::min(std::max((2.0f - distance) * 0.5f, 0.0f), 1.0f);
    case vector::kMetricDotProduct: return std::max((1.0f - distance) * 0.5f, 0.0f);
    default: return 1.0f / (distance * distance + 1.0f);
  }
}

namespace {

// Whether dynamic mapping could have made f: what it makes of an array of
// numbers (long or double with its type's defaults) in an index that maps
// dynamically. Whether it did is not kept.
bool dynamic_could_make(const mapping::Mapping& mapping, const mapping::FieldMapping& f) {
  if (mapping.dynamic() != mapping::DynamicMode::True) return false;
  if (!f.field_type.is(mapping::FieldKind::Long) && !f.field_type.is(mapping::FieldKind::Double)) {
    return false;
  }
  const std::vector<mapping::FieldMapping> made =
      mapping::dynamic_field_mappings(f.name, f.field_type);
  return !made.empty() && made.front() == f;
}

}  // namespace

Result<std::unique_ptr<BoundQuery>> KnnQuery::bind(BindContext& context, Scoring scoring) const {
  (void)scoring;
  const search::SegmentStore& store = context.searcher().store();
  const mapping::Mapping* mapping = store.mapping();
  if (mapping == nullptr) {
    return KestError::invalid_query("knn query targets field '" + json::quoted_text(field_) +
                                    "', but this index has no mapping");
  }
  const std::optional<FieldId> id = mapping->field_id(field_);
  if (!id) {
    return KestError::invalid_query("knn query targets unknown field '" +
                                    json::quoted_text(field_) + "'");
  }
  const mapping::FieldMapping& f = mapping->field(*id);
  if (!f.field_type.is(mapping::FieldKind::DenseVector)) {
    const std::string_view type = f.field_type.mapping_name();
    const bool vowel = !type.empty() && std::string_view("aeiou").find(type.front()) !=
                                            std::string_view::npos;
    std::string message = "knn query targets field '" + json::quoted_text(field_) +
                          "', which is not a dense_vector field but " + (vowel ? "an " : "a ") +
                          std::string(type) + " field; knn searches only dense_vector fields";
    // Dynamic mapping makes a vector in a document a numeric field, so
    // vectors only ever reach a field declared for them. The mapping keeps
    // no record of who made a field, and a field it could have made may as
    // well have been declared so: the hint is given only where dynamic
    // mapping could have made the field (long or double with its type's
    // defaults, under dynamic mode true), and only as a condition.
    if (dynamic_could_make(*mapping, f)) {
      message += "; if dynamic mapping made it from an array of numbers (such an array maps "
                 "as numbers, never as a vector), declare it in the mapping when the index is "
                 "created, such as {\"" + json::quoted_text(field_) +
                 "\": {\"type\": \"dense_vector\", \"dims\": " +
                 std::to_string(query_vector_.size()) + "}}";
    }
    return KestError::invalid_query(std::move(message));
  }
  if (query_vector_.size() != f.field_type.dims) {
    return KestError::invalid_query("knn query_vector has " +
                                    std::to_string(query_vector_.size()) + " dimensions, field '" +
                                    json::quoted_text(field_) + "' expects " +
                                    std::to_string(f.field_type.dims));
  }
  if (k_ > vector::kMaxKnnCandidates) {
    return KestError::invalid_query("knn k " + std::to_string(k_) + " exceeds the limit of " +
                                    std::to_string(vector::kMaxKnnCandidates));
  }
  // The beam is never narrower than k and never wider than the limit.
  const uint64_t candidates = std::min(std::max(num_candidates_, k_), vector::kMaxKnnCandidates);
  std::unordered_map<SegmentId, KnnHits> by_segment;
  uint8_t metric = vector::kMetricCosine;
  if (const vector::VectorViews* vectors = store.vectors()) {
    KEST_ASSIGN_OR_RETURN(std::optional<vector::VectorSearchResult> found,
                          vectors->search(*id, query_vector_, k_, candidates));
    if (found) {
      metric = found->metric;
      // The search answers in ascending distance; equal documents keep it.
      for (const vector::VectorHit& h : found->hits) {
        if (threshold_ && !(knn_similarity(h.distance, metric) >= *threshold_)) continue;
        by_segment[h.segment].emplace_back(h.doc, h.distance);
      }
      for (auto& [segment, hits] : by_segment) {
        std::stable_sort(hits.begin(), hits.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
    }
  }
  return std::unique_ptr<BoundQuery>(std::make_unique<BoundKnnQuery>(std::move(by_segment), metric));
}

BoundKnnQuery::BoundKnnQuery(std::unordered_map<SegmentId, KnnHits> hits, uint8_t metric)
    : hits_(std::move(hits)), metric_(metric) {
  for (const auto& [segment, list] : hits_) total_ += list.size();
}

Result<std::unique_ptr<ScorerSupplier>> BoundKnnQuery::scorer_supplier(
    const segment::SegmentReader& segment) const {
  auto it = hits_.find(segment.segment_id());
  if (it == hits_.end() || it->second.empty()) return std::unique_ptr<ScorerSupplier>();
  return std::unique_ptr<ScorerSupplier>(std::make_unique<KnnScorerSupplier>(it->second, metric_));
}

}  // namespace kest::query
