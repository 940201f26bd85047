#pragma once

// The BM25 collection statistics of a snapshot, per field name: the number
// of documents with a value (N) and their average length (avgdl). They are
// gathered per segment and then summed, so that a reader that keeps the
// snapshot's segments across refreshes computes them only for segments it
// has not seen: a segment's share depends on its own immutable bytes and on
// where the mapping says a field's presence is recorded, never on deletions.
// Shares are computed per field on first use (SegmentShares) and kept.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "segment/segment_reader.h"

namespace kest::scoring {

// A field's document count N over all segments and its average decoded
// length. A field without statistics reads as N = 0 and avgdl = 1.0.
struct FieldStats {
  uint32_t doc_count = 0;
  float avg_length = 1.0f;

  bool operator==(const FieldStats&) const = default;
};

// One segment's share of one field's statistics.
struct SegmentFieldStat {
  // Where the count was read; irrelevant when has_norms.
  segment::PresenceSource source = segment::PresenceSource::Detect;
  uint32_t doc_count = 0;
  double length_sum = 0.0;
  bool has_norms = false;

  bool operator==(const SegmentFieldStat&) const = default;
};

using SegmentFieldStats = std::map<std::string, SegmentFieldStat, std::less<>>;

// Adds segment shares of one field up, in the order given; result() is the
// field's statistics (see sum_field_stats).
class FieldStatsSum {
 public:
  void add(const SegmentFieldStat& stat);
  FieldStats result() const;

 private:
  uint32_t count_ = 0;
  double length_ = 0.0;
  bool norms_ = false;
};

// Where a field's presence is read, by its mapped type and options: text
// with norms from the norms, other indexed text from the field-presence
// component; doc-value types from their column, else (indexed) from the
// field-presence component; dense_vector from the field-presence component;
// geo fields from their stores; nested fields and unrecorded fields count
// nothing; an unmapped field (or no mapping) is decided per segment.
segment::PresenceSource presence_source(const mapping::Mapping* mapping, std::string_view field);

// The shares of every field in the segment's field list (the first entry of
// a name counts): with a norms run, the documents whose norm byte is not 0
// and the sum of their decoded lengths (deleted documents included), taken
// from the totals the run stores when it has sound ones, else summed from
// its bytes; otherwise the field's present count, read where
// presence_source says.
// Entries of `previous` (the same segment's shares under an earlier mapping,
// or null) are kept where the source did not change. Data that cannot be
// read is the error (IndexCorrupted, or Io for a passing failure, which is
// not kept): a count taken as 0 would change the scores of every other
// segment's matches without a word. Only stored norm totals that are damaged
// or cannot be the run's are set aside, for the norm bytes they sum.
Result<SegmentFieldStats> segment_field_stats(const segment::SegmentReader& reader,
                                              const mapping::Mapping* mapping,
                                              const SegmentFieldStats* previous = nullptr);
// One field's share, as segment_field_stats computes it.
Result<SegmentFieldStat> segment_field_stat(const segment::SegmentReader& reader,
                                            const segment::FieldMeta& field,
                                            segment::PresenceSource source);

// A segment's shares under one mapping, each computed the first time a query
// needs its field and then kept, so that opening an index or refreshing it
// walks no norms, and every snapshot that holds the segment shares what was
// computed. Thread-safe: searches may ask for fields at once.
class SegmentShares {
 public:
  // Shares of `previous` (the segment's under an earlier mapping, or null)
  // are kept where the field's source did not change under `mapping`.
  SegmentShares(const SegmentShares* previous, const mapping::Mapping* mapping);

  // The field's share; none when the segment does not list the field. The
  // errors of segment_field_stat (a failure is not kept). REQUIRES: the
  // reader is the segment's and the mapping the one given at construction.
  Result<std::optional<SegmentFieldStat>> get(const segment::SegmentReader& reader,
                                              const mapping::Mapping* mapping,
                                              std::string_view field) const;
  // The shares computed so far, for tests.
  SegmentFieldStats computed() const;

 private:
  mutable std::mutex mu_;
  mutable SegmentFieldStats shares_;  // guarded by mu_
};

// The snapshot's statistics from its segments' shares: counts summed
// (saturating at 2^32 - 1), the average the length sum over the count when
// some segment had norms for the field and the count is not 0, else 1.0.
// Sums of per-segment shares in segment order, never one running sum over
// all segments, so that a store built from scratch and one summed from kept
// shares agree to the bit.
std::map<std::string, FieldStats, std::less<>> sum_field_stats(
    std::span<const SegmentFieldStats* const> segments);

}  // namespace kest::scoring
