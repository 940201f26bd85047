#include "scoring/field_stats.h"

#include <algorithm>
#include <limits>

#include "inverted/norms.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"

namespace kest::scoring {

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

// Stored totals that are damaged or cannot be the run's are set aside for the
// bytes they sum; any other failure is the caller's.
template <class T>
Result<std::optional<T>> unless_damaged(Result<T> r) {
  if (r) return std::optional<T>(std::move(r).value());
  if (r.error().kind() == ErrorKind::IndexCorrupted) return std::optional<T>();
  return std::move(r).error();
}

}  // namespace

Result<SegmentFieldStat> segment_field_stat(const segment::SegmentReader& reader,
                                            const segment::FieldMeta& field,
                                            PresenceSource source) {
  SegmentFieldStat stat{source, 0, 0.0, false};
  // Stored totals spare reading every norm byte. Totals that are damaged or
  // cannot be the run's fall back to the bytes themselves, so a score never
  // rests on them unchecked: the bytes sum to the same integers, or their
  // own damage fails the statistics.
  KEST_ASSIGN_OR_RETURN(
      std::optional<std::optional<inverted::norms::NormSums>> totals,
      unless_damaged(reader.field_norm_totals(field.id)));
  if (totals && *totals) {
    stat.has_norms = true;
    stat.doc_count = static_cast<uint32_t>((*totals)->present);
    stat.length_sum = static_cast<double>((*totals)->length);
    return stat;
  }
  // A count that cannot be read is the error of every search that weighs
  // the field, here: a score over the other segments' documents would
  // otherwise change without a word, since such a search never reads this
  // segment's norms, column or presence entry itself.
  KEST_ASSIGN_OR_RETURN(std::optional<inverted::norms::FieldNormsReader> norms,
                        reader.field_norms(field.id));
  if (norms) {
    stat.has_norms = true;
    // Counted by byte value, then summed: lengths are integers and their sum
    // stays far below 2^53, so the double comes out as a running sum in
    // document order would.
    const inverted::norms::NormSums sums = inverted::norms::sum_norms(norms->bytes());
    stat.doc_count = static_cast<uint32_t>(sums.present);
    stat.length_sum = static_cast<double>(sums.length);
    return stat;
  }
  KEST_ASSIGN_OR_RETURN(stat.doc_count, reader.present_count(field.id, source));
  return stat;
}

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
    KEST_ASSIGN_OR_RETURN(SegmentFieldStat stat, segment_field_stat(reader, meta, source));
    out.emplace(meta.name, stat);
  }
  return out;
}

SegmentShares::SegmentShares(const SegmentShares* previous, const mapping::Mapping* mapping) {
  if (previous == nullptr) return;
  for (auto& [name, stat] : previous->computed()) {
    if (stat.has_norms || stat.source == presence_source(mapping, name)) {
      shares_.emplace(name, stat);
    }
  }
}

Result<std::optional<SegmentFieldStat>> SegmentShares::get(const segment::SegmentReader& reader,
                                                           const mapping::Mapping* mapping,
                                                           std::string_view field) const {
  {
    std::lock_guard lock(mu_);
    auto it = shares_.find(field);
    if (it != shares_.end()) return std::optional<SegmentFieldStat>(it->second);
  }
  // The first entry of a name counts.
  const segment::FieldMeta* meta = reader.find_field(field);
  if (meta == nullptr) return std::optional<SegmentFieldStat>();
  // Computed without the lock: a search asking for another field does not
  // wait for this walk. Two first askers compute the same share.
  KEST_ASSIGN_OR_RETURN(SegmentFieldStat stat,
                        segment_field_stat(reader, *meta, presence_source(mapping, field)));
  std::lock_guard lock(mu_);
  const auto [it, made] = shares_.try_emplace(std::string(field), stat);
  return std::optional<SegmentFieldStat>(it->second);
}

SegmentFieldStats SegmentShares::computed() const {
  std::lock_guard lock(mu_);
  return shares_;
}

void FieldStatsSum::add(const SegmentFieldStat& stat) {
  const uint32_t room = std::numeric_limits<uint32_t>::max() - count_;
  count_ += std::min(room, stat.doc_count);
  if (stat.has_norms) {
    length_ += stat.length_sum;
    norms_ = true;
  }
}

FieldStats FieldStatsSum::result() const {
  const float avg = norms_ && count_ != 0
                        ? static_cast<float>(length_ / static_cast<double>(count_))
                        : 1.0f;
  return FieldStats{count_, avg};
}

std::map<std::string, FieldStats, std::less<>> sum_field_stats(
    std::span<const SegmentFieldStats* const> segments) {
  std::map<std::string, FieldStatsSum, std::less<>> sums;
  for (const SegmentFieldStats* stats : segments) {
    for (const auto& [name, stat] : *stats) sums[name].add(stat);
  }
  std::map<std::string, FieldStats, std::less<>> out;
  for (const auto& [name, sum] : sums) out.emplace(name, sum.result());
  return out;
}

}  // namespace kest::scoring
