#pragma once

// The snapshot one search runs on, as query binding reads it: the segments in
// snapshot order, the optional mapping, the analyzer registry, and the BM25
// collection statistics per field name. Immutable once built and shared
// read-only by every thread of a search.
//
// SegmentStore::create computes the statistics from the segments' norms and
// presence data; a reader snapshot that keeps them per segment across
// refreshes passes its sums to the constructor instead. Both go through
// scoring/field_stats.h. Binding and search execution only read the store.

#include <cstdint>
#include <map>
#include <memory>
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

namespace kest::mapping {
class Mapping;
}  // namespace kest::mapping

namespace kest::analysis {
class AnalyzerRegistry;
}  // namespace kest::analysis

namespace kest::vector {
class GlobalHnsw;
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
  // of every field that some segment lists: the sum (sum_field_stats) of
  // every segment's share (segment_field_stats), whose errors it returns
  // (damaged data counts nothing). The readers' live documents must be
  // set before the store is shared: searches skip documents through them,
  // and nested children are never live at the root level.
  // REQUIRES: analyzers is not null.
  static Result<SegmentStore> create(
      std::vector<std::shared_ptr<const segment::SegmentReader>> readers,
      std::shared_ptr<const mapping::Mapping> mapping,
      std::shared_ptr<const analysis::AnalyzerRegistry> analyzers);

  // A store with statistics summed elsewhere from kept segment shares.
  // REQUIRES: analyzers is not null.
  SegmentStore(std::vector<StoreSegment> segments, std::shared_ptr<const mapping::Mapping> mapping,
               std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
               std::map<std::string, FieldStats, std::less<>> field_stats);

  std::span<const StoreSegment> segments() const noexcept { return segments_; }
  // The segment with that id, or nullptr.
  const StoreSegment* find_segment(SegmentId id) const noexcept;
  // The snapshot's mapping; nullptr when the index has none.
  const mapping::Mapping* mapping() const noexcept { return mapping_.get(); }
  const analysis::AnalyzerRegistry& analyzers() const noexcept { return *analyzers_; }
  // The snapshot's index-wide vector index (knn queries search it); null
  // when the index has no vector field. Set before the store is shared.
  vector::GlobalHnsw* vectors() const noexcept { return vectors_.get(); }
  void set_vectors(std::shared_ptr<vector::GlobalHnsw> vectors) { vectors_ = std::move(vectors); }

  // The field's statistics; none for a field that no segment lists.
  std::optional<FieldStats> find_field_stats(std::string_view field) const;
  // The field's statistics, or N = 0 and avgdl = 1.0 when it has none.
  FieldStats field_stats(std::string_view field) const {
    return find_field_stats(field).value_or(FieldStats{});
  }

  // The name of the analyzer for query text on the field: the explicit name
  // when given, else the mapped field's search_analyzer, else its analyzer,
  // else "standard" (also for an unmapped field or an index without mapping).
  std::string resolve_search_analyzer(std::string_view field,
                                      std::optional<std::string_view> explicit_name) const;

 private:
  std::vector<StoreSegment> segments_;
  std::shared_ptr<const mapping::Mapping> mapping_;
  std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;
  std::shared_ptr<vector::GlobalHnsw> vectors_;
  std::map<std::string, FieldStats, std::less<>> field_stats_;
};

}  // namespace kest::search
