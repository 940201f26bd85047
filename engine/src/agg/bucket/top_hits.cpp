#include "agg/bucket/top_hits.h"

#include <string>
#include <utility>

#include "core/json.h"
#include "store/doc_store.h"

namespace kest::agg::bucket {

namespace {

class TopHitsCollector final : public DocwiseAggregator<TopHitsCollector> {
 public:
  TopHitsCollector(const segment::SegmentReader& segment, uint64_t size)
      : segment_(segment), size_(size) {}

  void collect(DocId doc) override {
    if (docs_.size() < size_) docs_.push_back(doc);
  }
  void collect_range(DocId first, DocId end) override {
    for (DocId d = first; d < end && docs_.size() < size_; ++d) docs_.push_back(d);
  }
  void collect_live(std::span<const uint64_t> words) override {
    for (size_t k = 0; k < words.size() && docs_.size() < size_; ++k) {
      for (uint64_t w = words[k]; w != 0 && docs_.size() < size_; w &= w - 1) {
        docs_.push_back(static_cast<DocId>(k * 64 + static_cast<size_t>(__builtin_ctzll(w))));
      }
    }
  }

  // IndexCorrupted: the document store cannot be opened or read, or a kept
  // document has no source or one that does not parse.
  Result<AggregationResult> finish() override {
    HitsResult out;
    if (!docs_.empty()) {
      KEST_ASSIGN_OR_RETURN(store::DocStoreReader store, segment_.doc_store());
      out.hits.reserve(docs_.size());
      for (DocId d : docs_) {
        KEST_ASSIGN_OR_RETURN(std::optional<std::string> bytes, store.get(d));
        if (!bytes) {
          return KestError::corrupted("top_hits: document " + std::to_string(d) +
                                      " has no stored source");
        }
        Result<json::Value> source = json::parse(*bytes);
        if (!source) {
          return KestError::corrupted("top_hits: stored source of document " +
                                      std::to_string(d) +
                                      " does not parse: " + source.error().message());
        }
        json::Object hit;
        hit["_doc_id"] = d;
        hit["_source"] = std::move(*source);
        out.hits.emplace_back(std::move(hit));
      }
    }
    AggregationResult r;
    r.result = std::move(out);
    return r;
  }

 private:
  const segment::SegmentReader& segment_;
  uint64_t size_;
  std::vector<DocId> docs_;  // grows with the documents kept, never by size
};

}  // namespace

Result<std::unique_ptr<Aggregator>> TopHitsAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  return std::unique_ptr<Aggregator>(std::make_unique<TopHitsCollector>(segment, size_));
}

Result<AggregationResult> TopHitsAggFactory::merge_results(
    std::vector<AggregationResult> results) const {
  HitsResult out;
  for (AggregationResult& r : results) {
    auto* part = std::get_if<HitsResult>(&r.result);
    if (part == nullptr) continue;
    for (json::Value& hit : part->hits) {
      if (out.hits.size() >= size_) break;
      out.hits.push_back(std::move(hit));
    }
  }
  AggregationResult merged;
  merged.result = std::move(out);
  return merged;
}

}  // namespace kest::agg::bucket
