#pragma once

// The snapshot one search runs on, as query binding reads it: the segments in
// snapshot order, the optional mapping, the analyzer registry, and the BM25
// collection statistics per field name. Immutable once built and shared
// read-only by every thread of a search.
//
// The statistics of a field are computed from the segments' norms and
// presence data the first time a query asks for them (through
// scoring/field_stats.h), from per-segment shares that a reader snapshot
// keeps across refreshes, and then kept for the store's life. Binding and
// search execution only read the store.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "scoring/field_stats.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::columnar {
struct ColumnRanks;
}  // namespace kest::columnar

namespace kest::mapping {
class Mapping;
}  // namespace kest::mapping

namespace kest::analysis {
class AnalyzerRegistry;
}  // namespace kest::analysis

namespace kest::vector {
class VectorViews;
}  // namespace kest::vector

namespace kest::search {

struct StoreSegment {
  SegmentId id;
  // Documents of the segment, deleted and nested child documents included.
  uint32_t doc_count = 0;
  std::shared_ptr<const segment::SegmentReader> reader;

  // The entry of an opened reader: its id and document count.
  static StoreSegment of(std::shared_ptr<const segment::SegmentReader> reader);
};

class SegmentStore {
 public:
  // The snapshot over the readers, in the order given, with the statistics
  // of every field that some segment lists: the sum (as sum_field_stats) of
  // every segment's share (as segment_field_stats), computed when first
  // asked for. The readers' live documents must be set before the store is
  // shared: searches skip documents through them, and nested children are
  // never live at the root level. REQUIRES: analyzers is not null.
  static Result<SegmentStore> create(
      std::vector<std::shared_ptr<const segment::SegmentReader>> readers,
      std::shared_ptr<const mapping::Mapping> mapping,
      std::shared_ptr<const analysis::AnalyzerRegistry> analyzers);

  // The same over kept segment shares, one per segment (computed under
  // this mapping). REQUIRES: analyzers is not null, as many shares as
  // segments, none null.
  SegmentStore(std::vector<StoreSegment> segments, std::shared_ptr<const mapping::Mapping> mapping,
               std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
               std::vector<std::shared_ptr<const scoring::SegmentShares>> shares);

  // A store whose statistics are given. REQUIRES: analyzers is not null.
  SegmentStore(std::vector<StoreSegment> segments, std::shared_ptr<const mapping::Mapping> mapping,
               std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
               std::map<std::string, scoring::FieldStats, std::less<>> field_stats);

  std::span<const StoreSegment> segments() const noexcept { return segments_; }
  // The segment with that id, or nullptr.
  const StoreSegment* find_segment(SegmentId id) const noexcept;
  // The snapshot's mapping; nullptr when the index has none.
  const mapping::Mapping* mapping() const noexcept { return mapping_.get(); }
  const analysis::AnalyzerRegistry& analyzers() const noexcept { return *analyzers_; }
  // The snapshot's vector fields (knn queries search them); null when the
  // index has no vector field. Set before the store is shared.
  const vector::VectorViews* vectors() const noexcept { return vectors_.get(); }
  void set_vectors(std::shared_ptr<const vector::VectorViews> vectors) {
    vectors_ = std::move(vectors);
  }

  // The field's statistics, or N = 0 and avgdl = 1.0 when no segment lists
  // it. Computed on the first call for the field and kept; the errors of
  // reading a segment's share (IndexCorrupted, Io), not kept.
  Result<scoring::FieldStats> load_field_stats(std::string_view field) const;
  // The same, none for a field that no segment lists and for a read error.
  std::optional<scoring::FieldStats> find_field_stats(std::string_view field) const;
  scoring::FieldStats field_stats(std::string_view field) const {
    return find_field_stats(field).value_or(scoring::FieldStats{});
  }

  // The name of the analyzer for query text on the field: the explicit name
  // when given, else the mapped field's search_analyzer, else its analyzer,
  // else "standard" (also for an unmapped field or an index without mapping).
  std::string resolve_search_analyzer(std::string_view field,
                                      std::optional<std::string_view> explicit_name) const;

  // Each segment's rank summary of the field's column, in segment order
  // (null where the segment lists no such field or its column has none),
  // made as SegmentReader::column_ranks makes them on the first call for
  // the field and kept for the store's life: a sorted walk over every
  // document then finds them with one lock-free lookup per request rather
  // than a field search, a lock and a map lookup per segment. Null when
  // some segment's column cannot be read (not kept: the caller's general
  // road reports the error) and for a field that no segment lists (not
  // kept, so that unknown names do not grow the store).
  using SegmentRanks = std::vector<std::shared_ptr<const columnar::ColumnRanks>>;
  const SegmentRanks* column_ranks(std::string_view field) const;

 private:
  std::vector<StoreSegment> segments_;
  std::shared_ptr<const mapping::Mapping> mapping_;
  std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;
  std::shared_ptr<const vector::VectorViews> vectors_;
  // Statistics by field name: none for a field that no segment lists.
  struct Stats {
    std::shared_mutex mu;
    std::map<std::string, std::optional<scoring::FieldStats>, std::less<>> fields;  // guarded by mu
  };
  // The fields computed so far, or all of them when they were given.
  Result<std::optional<scoring::FieldStats>> stats(std::string_view field) const;
  std::vector<std::shared_ptr<const scoring::SegmentShares>> shares_;
  // Behind a pointer so that the store stays movable.
  std::unique_ptr<Stats> stats_ = std::make_unique<Stats>();
  // The kept column_ranks answers: a list that only grows at its head,
  // read without a lock; makers take mu one at a time.
  struct RanksEntry {
    std::string field;
    SegmentRanks ranks;
    const RanksEntry* next = nullptr;
  };
  struct RanksList {
    std::mutex mu;
    std::atomic<const RanksEntry*> head{nullptr};
    RanksList() = default;
    RanksList(const RanksList&) = delete;
    RanksList& operator=(const RanksList&) = delete;
    ~RanksList() {
      for (const RanksEntry* e = head.load(std::memory_order_relaxed); e != nullptr;) {
        const RanksEntry* next = e->next;
        delete e;
        e = next;
      }
    }
  };
  std::unique_ptr<RanksList> ranks_ = std::make_unique<RanksList>();
  bool given_ = false;
};

}  // namespace kest::search
