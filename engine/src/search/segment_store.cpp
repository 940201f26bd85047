#include "search/segment_store.h"

#include <utility>

#include "analysis/analyzer.h"
#include "core/check.h"
#include "mapping/mapping.h"

namespace kest::search {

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
