#include "search/segment_store.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "analysis/analyzer.h"
#include "core/check.h"
#include "inverted/norms.h"
#include "mapping/mapping.h"
#include "segment/segment_reader.h"

namespace kest::search {

namespace {

using segment::PresenceSource;

// Where the mapping keeps a field's presence; Detect for a field it does not
// know, so that each segment finds it wherever it is.
PresenceSource presence_source(const mapping::Mapping* mapping, std::string_view name) {
  const mapping::FieldMapping* f = mapping == nullptr ? nullptr : mapping->find(name);
  if (f == nullptr) return PresenceSource::Detect;
  switch (f->field_type.kind) {
    case mapping::FieldKind::Text:
      if (!f->index) return PresenceSource::NotRecorded;
      return f->norms ? PresenceSource::Norms : PresenceSource::ExplicitPresence;
    case mapping::FieldKind::DenseVector: return PresenceSource::ExplicitPresence;
    case mapping::FieldKind::GeoPoint: return PresenceSource::GeoPoints;
    case mapping::FieldKind::GeoShape: return PresenceSource::GeoShapes;
    case mapping::FieldKind::Nested: return PresenceSource::NotRecorded;
    default:
      if (f->doc_values) return PresenceSource::Column;
      return f->index ? PresenceSource::ExplicitPresence : PresenceSource::NotRecorded;
  }
}

uint32_t add_capped(uint32_t a, uint64_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

FieldStats field_statistics(std::span<const StoreSegment> segments, const std::string& name,
                            PresenceSource source) {
  uint32_t count = 0;
  double length_sum = 0.0;
  bool had_norms = false;
  for (const StoreSegment& s : segments) {
    const segment::FieldMeta* meta = s.reader->find_field(name);
    if (meta == nullptr) continue;
    const std::optional<segment::FieldIndex> index = s.reader->field_index(meta->id);
    if (index && index->norms) {
      had_norms = true;
      uint64_t present = 0;
      for (uint8_t b : index->norms->bytes()) {
        if (b == 0) continue;
        ++present;
        length_sum += static_cast<double>(inverted::norms::decode_norm(b));
      }
      count = add_capped(count, present);
      continue;
    }
    // Unreadable presence data counts nothing: statistics only weight scores.
    const Result<uint32_t> present = s.reader->present_count(meta->id, source);
    if (present) count = add_capped(count, *present);
  }
  if (!had_norms || count == 0) return FieldStats{count, 1.0f};
  return FieldStats{count, static_cast<float>(length_sum / static_cast<double>(count))};
}

}  // namespace

StoreSegment StoreSegment::of(std::shared_ptr<const segment::SegmentReader> reader) {
  KEST_CHECK(reader != nullptr);
  const SegmentId id = reader->segment_id();
  const uint32_t doc_count = reader->doc_count();
  return StoreSegment{id, doc_count, std::move(reader)};
}

SegmentStore SegmentStore::create(
    std::vector<std::shared_ptr<const segment::SegmentReader>> readers,
    std::shared_ptr<const mapping::Mapping> mapping,
    std::shared_ptr<const analysis::AnalyzerRegistry> analyzers) {
  std::vector<StoreSegment> segments;
  segments.reserve(readers.size());
  std::set<std::string, std::less<>> names;
  for (std::shared_ptr<const segment::SegmentReader>& r : readers) {
    for (const segment::FieldMeta& f : r->fields()) names.insert(f.name);
    segments.push_back(StoreSegment::of(std::move(r)));
  }
  std::map<std::string, FieldStats, std::less<>> stats;
  for (const std::string& name : names) {
    stats.emplace(name, field_statistics(segments, name, presence_source(mapping.get(), name)));
  }
  return SegmentStore(std::move(segments), std::move(mapping), std::move(analyzers),
                      std::move(stats));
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
