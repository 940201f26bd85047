#include "agg/bucket/top_hits.h"

#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "segment/nested_source.h"
#include "segment/segment_reader.h"
#include "store/doc_store.h"

namespace kest::agg::bucket {

namespace {

Result<json::Value> parsed_source(const store::DocStoreReader& store, DocId d) {
  KEST_ASSIGN_OR_RETURN(std::optional<std::string> bytes, store.get(d));
  if (!bytes) {
    return KestError::corrupted("top_hits: document " + std::to_string(d) +
                                " has no stored source");
  }
  Result<json::Value> source = json::parse(*bytes);
  if (!source) {
    return KestError::corrupted("top_hits: stored source of document " + std::to_string(d) +
                                " does not parse: " + source.error().message());
  }
  return source;
}

class TopHitsCollector final : public DocwiseAggregator<TopHitsCollector> {
 public:
  TopHitsCollector(const segment::SegmentReader& segment, const mapping::Mapping* mapping,
                   uint64_t size)
      : segment_(segment), mapping_(mapping), size_(size) {}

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
  // document (a kept child's root) has no source or one that does not parse.
  Result<AggregationResult> finish() override {
    HitsResult out;
    if (!docs_.empty()) {
      KEST_ASSIGN_OR_RETURN(store::DocStoreReader store, segment_.doc_store());
      out.hits.reserve(docs_.size());
      for (DocId d : docs_) {
        json::Object hit;
        hit["_doc_id"] = d;
        if (is_nested_child(d)) {
          KEST_ASSIGN_OR_RETURN(hit["_source"], child_source(store, d));
        } else {
          KEST_ASSIGN_OR_RETURN(hit["_source"], parsed_source(store, d));
        }
        out.hits.emplace_back(std::move(hit));
      }
    }
    AggregationResult r;
    r.result = std::move(out);
    return r;
  }

 private:
  bool is_nested_child(DocId d) const {
    const segment::NestedPaths* paths = segment_.nested_paths().get();
    return mapping_ != nullptr && paths != nullptr && d < paths->doc_count() &&
           paths->owners()[d] != 0;
  }

  // A child is stored with an empty source: its object is its part of the
  // root document's source, found as inner hits find it (null when the
  // root's source does not hold it where the mapping says). Kept children
  // of one root follow each other, so the root is parsed once for them.
  Result<json::Value> child_source(const store::DocStoreReader& store, DocId d) {
    const segment::NestedPaths& paths = *segment_.nested_paths();
    const std::optional<segment::DocRange> block = paths.block_of(d);
    if (!block) {
      return KestError::corrupted("top_hits: nested document " + std::to_string(d) +
                                  " has no root document before it");
    }
    if (!root_ || root_->block.start != block->start) {
      KEST_ASSIGN_OR_RETURN(json::Value source, parsed_source(store, block->start));
      root_.emplace(Root{*block, paths.block_offsets(*block), std::move(source)});
    }
    KEST_ASSIGN_OR_RETURN(std::vector<segment::ChainLink> chain,
                          segment::nested_chain(paths, root_->block, root_->offsets, d));
    std::optional<json::Value> found =
        segment::source_along(root_->source, paths, *mapping_, chain);
    return found ? std::move(*found) : json::Value(nullptr);
  }

  struct Root {
    segment::DocRange block;
    std::vector<uint32_t> offsets;
    json::Value source;
  };

  const segment::SegmentReader& segment_;
  const mapping::Mapping* mapping_;
  uint64_t size_;
  std::vector<DocId> docs_;  // grows with the documents kept, never by size
  std::optional<Root> root_;
};

}  // namespace

Result<std::unique_ptr<Aggregator>> TopHitsAggFactory::create_collector(
    const segment::SegmentReader& segment) const {
  return std::unique_ptr<Aggregator>(std::make_unique<TopHitsCollector>(segment, mapping_, size_));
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
