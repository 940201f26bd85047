#pragma once

// The committed state one handle reads: the segment readers of one commit,
// in the container's order, each with its live-document set, plus the
// schema snapshot, the analyzer registry and the search store over them. Immutable once built and
// shared by reference counting: searches and their results keep the
// snapshot they started on, and a refresh builds a new one.
//
// A snapshot opens its segments in the index file, reading only their
// headers; components are read when a search first needs them and kept by
// the reader, whose blocks stay pinned against reuse while it lives.
// Segments are immutable, so a refresh takes over from the previous snapshot
// the readers (and loaded components) of every segment that is still
// committed, and the live-document set of every such segment whose deletions
// did not change: its cost grows with what changed, not with the index.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/analyzer.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "deletion/doc_bitmap.h"
#include "deletion/live_docs.h"
#include "mapping/mapping.h"
#include "scoring/field_stats.h"
#include "search/segment_store.h"
#include "segment/segment_reader.h"
#include "storage/metadata.h"
#include "storage/storage.h"
#include "vector/read/vector_views.h"

namespace kest::index {

struct SnapshotSegment {
  // Identifies the segment's bytes: an equal entry names equal bytes.
  storage::SegmentEntry entry;
  // Carries the segment's live-document set (none: every document live).
  std::shared_ptr<const segment::SegmentReader> reader;
  // The deletions the live set was built from (null: none), to tell at the
  // next refresh whether the reader can be kept as it is.
  std::shared_ptr<const deletion::DocBitmap> deleted;
  // The segment's shares of the collection statistics, computed as queries
  // need them and kept while the segment and the mapping stay.
  std::shared_ptr<const scoring::SegmentShares> stats;

  SegmentId id() const noexcept { return entry.id; }
  // Every document of the segment, deleted ones and nested children included.
  uint32_t doc_count() const noexcept { return reader->doc_count(); }
  bool is_live(DocId doc) const noexcept {
    const deletion::LiveDocs* live = reader->live_docs();
    return live != nullptr ? live->is_live(doc) : doc < reader->doc_count();
  }
  // Live root documents.
  uint32_t live_count() const noexcept {
    const deletion::LiveDocs* live = reader->live_docs();
    return live != nullptr ? live->live_count() : reader->doc_count();
  }
};

// A document of a snapshot: its segment's position in segments() and its
// number there.
struct DocAddress {
  size_t segment = 0;
  DocId doc = 0;
  bool operator==(const DocAddress&) const = default;
};

// A root document with its nested children: documents [start, end) of one
// segment.
struct DocBlock {
  SegmentId segment;
  DocId start = 0;
  DocId end = 0;
  bool operator==(const DocBlock&) const = default;
};

class ReaderSnapshot {
 public:
  // The snapshot of the view's commit with the deletions read from the same
  // commit. Readers and live sets of `previous` are reused where the segment
  // (and its deletions) did not change. Errors: opening a segment (the
  // container's and SegmentReader::open's).
  static Result<std::shared_ptr<const ReaderSnapshot>> build(
      storage::Storage& view, const deletion::DeletionMap& deletions,
      std::shared_ptr<const mapping::Mapping> mapping,
      std::shared_ptr<const analysis::AnalyzerRegistry> analyzers,
      const ReaderSnapshot* previous,
      std::shared_ptr<vector::VectorCache> vector_cache = nullptr);

  std::span<const SnapshotSegment> segments() const noexcept { return segments_; }
  // What searches run on: the same readers, the mapping, the analyzers and
  // the collection statistics.
  const std::shared_ptr<const search::SegmentStore>& store() const noexcept { return store_; }
  const std::shared_ptr<const mapping::Mapping>& mapping() const noexcept { return mapping_; }
  const std::shared_ptr<const analysis::AnalyzerRegistry>& analyzers() const noexcept {
    return analyzers_;
  }
  // Live root documents over all segments.
  uint64_t live_count() const noexcept;

  // The first live document whose _id is `id`, in segment order, then
  // document order. Damage of the _id postings is IndexCorrupted.
  Result<std::optional<DocAddress>> find_id(std::string_view id) const;
  // The block of the document: back to the nearest root document, forward
  // to the next one (or the segment's end); [doc, doc + 1) in a segment
  // without nested documents. REQUIRES: the address is in the snapshot.
  DocBlock block_of(DocAddress address) const;
  // The document's stored source parsed as JSON; none when the address is
  // outside the snapshot or the stored bytes do not parse. A document store
  // that cannot be read or is damaged is its error (Io, IndexCorrupted).
  Result<std::optional<json::Value>> source(DocAddress address) const;

 private:
  ReaderSnapshot() = default;

  std::vector<SnapshotSegment> segments_;
  std::shared_ptr<const search::SegmentStore> store_;
  std::shared_ptr<const mapping::Mapping> mapping_;
  std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;
};

}  // namespace kest::index
