#pragma once

// The BM25 collection statistics of a snapshot (per field name: documents
// with a value, average length), gathered per segment so that a refresh only
// computes them for segments it has not seen: a segment's statistics depend
// on its own immutable bytes and on where the mapping says a field's
// presence is recorded, never on deletions.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "mapping/mapping.h"
#include "search/segment_store.h"
#include "segment/segment_reader.h"

namespace kest::index {

struct SegmentFieldStat {
  // Where the count was read; irrelevant when has_norms.
  segment::PresenceSource source = segment::PresenceSource::Detect;
  uint32_t doc_count = 0;
  double length_sum = 0.0;
  bool has_norms = false;

  bool operator==(const SegmentFieldStat&) const = default;
};

using SegmentFieldStats = std::map<std::string, SegmentFieldStat, std::less<>>;

// Where a field's presence is read, by its mapped type and options: text
// with norms from the norms, other indexed text from the field-presence
// component; doc-value types from their column, else (indexed) from the
// field-presence component; dense_vector from the field-presence component;
// geo fields from their stores; nested fields and unrecorded fields count
// nothing; an unmapped field (or no mapping) is decided per segment.
segment::PresenceSource presence_source(const mapping::Mapping* mapping, std::string_view field);

// The statistics of every field in the segment's field list: with a norms
// run, the documents whose norm byte is not 0 and the sum of their decoded
// lengths (deleted documents included); otherwise the field's present count.
// Entries of `previous` (the same segment's statistics under an earlier
// mapping) are kept where the source did not change. Never fails: a column
// or presence set that cannot be read counts nothing, as the statistics only
// weigh scores and the search that reads the data reports the damage.
SegmentFieldStats segment_field_stats(const segment::SegmentReader& reader,
                                      const mapping::Mapping* mapping,
                                      const SegmentFieldStats* previous);

// The snapshot's statistics from its segments': counts summed (saturating at
// 2^32 - 1), the average the length sum over the count when some segment had
// norms for the field and the count is not 0, else 1.0.
std::map<std::string, search::FieldStats, std::less<>> sum_field_stats(
    std::span<const SegmentFieldStats* const> segments);

}  // namespace kest::index
