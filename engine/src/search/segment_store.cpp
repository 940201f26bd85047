#include "search/segment_store.h"

#include <utility>

#include "analysis/analyzer.h"
#include "core/check.h"
#include "mapping/mapping.h"
#include "scoring/field_stats.h"
#include "segment/segment_reader.h"

namespace kest::search {

StoreSegment StoreSegment::of(std::shared_ptr<const segment::SegmentReader> reader) {
  KEST_CHECK(reader != nullptr);
  const SegmentId id = reader->segment_id();
  const uint32_t doc_count = reader->doc_count();
  return StoreSegment{id, doc_count, std::move(reader)};
}

Result<SegmentStore> SegmentStore::create(
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers,
    std::shared_ptr<const mapping::Mapping> mapping,
    std::shared_ptr<const analysis::AnalyzerRegistry> analyzers) {
  std::vector<StoreSegment> segments;
  std::vector<SegmentFieldStats> shares;
  segments.reserve(readers.size());
  shares.reserve(readers.size());
  for (std::shared_ptr<const segment::SegmentReader>& r : readers) {
    KEST_ASSIGN_OR_RETURN(SegmentFieldStats share, segment_field_stats(*r, mapping.get()));
    shares.push_back(std::move(share));
    segments.push_back(StoreSegment::of(std::move(r)));
  }
  std::vector<const SegmentFieldStats*> views;
  views.reserve(shares.size());
  for (const SegmentFieldStats& s : shares) views.push_back(&s);
  return SegmentStore(std::move(segments), std::move(mapping), std::move(analyzers),
                      sum_field_stats(views));
}

SegmentStore::SegmentStore(std::vector<StoreSegment> segments,
                           std::shared_ptr<const mapping::Mapping> mapping,
                           std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
                           std::map<std::string, FieldStats, std::less<>> field_stats)
    : segments_(std::move(segments)),
      mapping_(std::move(mapping)),
      analyzers_(std::move(analyzers)),
      field_stats_(std::move(field_stats)) {
  KEST_CHECK(analyzers_ != nullptr);
}

const StoreSegment* SegmentStore::find_segment(SegmentId id) const noexcept {
  for (const StoreSegment& s : segments_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<FieldStats> SegmentStore::find_field_stats(std::string_view field) const {
  const auto it = field_stats_.find(field);
  if (it == field_stats_.end()) return std::nullopt;
  return it->second;
}

std::string SegmentStore::resolve_search_analyzer(
    std::string_view field, std::optional<std::string_view> explicit_name) const {
  if (explicit_name) return std::string(*explicit_name);
  if (mapping_ != nullptr) {
    if (const mapping::FieldMapping* f = mapping_->find(field)) {
      if (f->search_analyzer) return *f->search_analyzer;
      if (f->analyzer) return *f->analyzer;
    }
  }
  return "standard";
}

}  // namespace kest::search
