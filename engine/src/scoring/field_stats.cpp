#include "scoring/field_stats.h"

#include <algorithm>
#include <limits>

#include "inverted/norms.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"

namespace kest::search {

using segment::PresenceSource;

PresenceSource presence_source(const mapping::Mapping* mapping, std::string_view field) {
  const mapping::FieldMapping* f = mapping != nullptr ? mapping->find(field) : nullptr;
  if (f == nullptr) return PresenceSource::Detect;
  switch (mapping::presence_location(*f)) {
    case mapping::PresenceLocation::Norms: return PresenceSource::Norms;
    case mapping::PresenceLocation::Column: return PresenceSource::Column;
    case mapping::PresenceLocation::Explicit: return PresenceSource::ExplicitPresence;
    case mapping::PresenceLocation::GeoPoints: return PresenceSource::GeoPoints;
    case mapping::PresenceLocation::GeoShapes: return PresenceSource::GeoShapes;
    case mapping::PresenceLocation::Nowhere: return PresenceSource::NotRecorded;
  }
  return PresenceSource::Detect;
}

namespace {

// Damage reads as nothing; any other failure is the caller's.
template <class T>
Result<std::optional<T>> unless_damaged(Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (r.error().kind() == ErrorKind::IndexCorrupted) return std::optional<T>();
  return std::move(r).error();
}

}  // namespace

Result<SegmentFieldStats> segment_field_stats(const segment::SegmentReader& reader,
                                              const mapping::Mapping* mapping,
                                              const SegmentFieldStats* previous) {
  SegmentFieldStats out;
  for (const segment::FieldMeta& meta : reader.fields()) {
    if (out.contains(meta.name)) continue;  // the first entry of a name counts
    const PresenceSource source = presence_source(mapping, meta.name);
    if (previous != nullptr) {
      auto it = previous->find(meta.name);
      if (it != previous->end() && (it->second.has_norms || it->second.source == source)) {
        out.emplace(meta.name, it->second);
        continue;
      }
    }
    SegmentFieldStat stat{source, 0, 0.0, false};
    KEST_ASSIGN_OR_RETURN(
        std::optional<std::optional<inverted::norms::FieldNormsReader>> norms,
        unless_damaged(reader.field_norms(meta.id)));
    if (norms && *norms) {
      stat.has_norms = true;
      for (uint8_t b : (*norms)->bytes()) {
        if (b == 0) continue;
        ++stat.doc_count;
        stat.length_sum += static_cast<double>(inverted::norms::decode_norm(b));
      }
    } else {
      KEST_ASSIGN_OR_RETURN(std::optional<uint32_t> present,
                            unless_damaged(reader.present_count(meta.id, source)));
      stat.doc_count = present.value_or(0);
    }
    out.emplace(meta.name, stat);
  }
  return out;
}

std::map<std::string, FieldStats, std::less<>> sum_field_stats(
    std::span<const SegmentFieldStats* const> segments) {
  struct Sum {
    uint32_t count = 0;
    double length = 0.0;
    bool norms = false;
  };
  std::map<std::string, Sum, std::less<>> sums;
  for (const SegmentFieldStats* stats : segments) {
    for (const auto& [name, stat] : *stats) {
      Sum& sum = sums[name];
      const uint32_t room = std::numeric_limits<uint32_t>::max() - sum.count;
      sum.count += std::min(room, stat.doc_count);
      if (stat.has_norms) {
        sum.length += stat.length_sum;
        sum.norms = true;
      }
    }
  }
  std::map<std::string, FieldStats, std::less<>> out;
  for (const auto& [name, sum] : sums) {
    const float avg = sum.norms && sum.count != 0
                          ? static_cast<float>(sum.length / static_cast<double>(sum.count))
                          : 1.0f;
    out.emplace(name, FieldStats{sum.count, avg});
  }
  return out;
}

}  // namespace kest::search
