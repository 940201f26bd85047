#pragma once

// Building one merged segment from several committed ones: their live
// documents, renumbered densely in source order. Each component is merged
// from the sources' encoded data through the same document maps, so nothing
// is re-analysed and no stored source is re-parsed.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "merge/segment_spool.h"
#include "mapping/mapping.h"
#include "segment/field_presence_merge.h"
#include "segment/segment_builder.h"
#include "segment/segment_reader.h"

namespace kest::merge {

// Per document of a source: its merged number, or none when it is deleted.
using DocMap = segment::field_presence::DocMap;

struct OrdMaps {
  std::vector<DocMap> maps;  // one per source, as long as its document count
  uint32_t merged_doc_count = 0;
};

// Numbers the documents not marked in `deletions` from 0, source after
// source, each source in document order. A source without a bitmap has no
// deleted document. IndexCorrupted for a source whose document count its
// bytes cannot hold; InvalidValue when the survivors would not fit one
// segment's 32-bit document numbers.
Result<OrdMaps> build_ord_maps(std::span<const segment::SegmentReader> sources,
                               const deletion::DeletionMap& deletions);

// Where a surviving source document lives after the merge.
struct DocAddress {
  SegmentId segment;
  DocId doc = 0;
  bool operator==(const DocAddress&) const = default;
};

// The moves of a merge: (source segment, old number) to (merged segment, new
// number) for every surviving document. Answered from the document maps
// themselves rather than a hash map of every document.
class DocRemap {
 public:
  DocRemap() = default;
  DocRemap(SegmentId merged, std::vector<SegmentId> sources, std::vector<DocMap> maps)
      : merged_(merged), sources_(std::move(sources)), maps_(std::move(maps)) {}

  // None for a deleted document, a segment that is not a source, or a number
  // beyond the source.
  std::optional<DocAddress> find(SegmentId source, DocId doc) const;
  // The number of surviving documents.
  size_t size() const;
  // The document count of the i-th source, in merge order.
  size_t source_doc_count(size_t i) const { return maps_[i].size(); }

 private:
  SegmentId merged_;
  std::vector<SegmentId> sources_;
  std::vector<DocMap> maps_;
};

DocRemap ord_remap_for(SegmentId merged, std::span<const segment::SegmentReader> sources,
                       std::vector<DocMap> maps);

// The merged segment: what its header says of it, and its payloads in a
// spool, from which it is written (or joined) once the last is known.
struct MergeOutput {
  segment::SegmentParts meta;  // id, document count, fields, nested table
  SegmentSpool payloads;
  uint32_t doc_count = 0;
  DocRemap remap;

  // The segment's bytes, as assemble_segment lays them out.
  Result<std::vector<uint8_t>> join() { return payloads.join(meta); }
};

// Opens source i of a merge's sources (in merge order), afresh on each
// call. A reader keeps every component it has loaded, so each component is
// merged through readers of its own, and the document store (the largest)
// a source at a time: the merge holds one component's inputs at once, and
// of the document store one source's, not every component's.
using OpenSource = std::function<Result<segment::SegmentReader>(size_t)>;

// Segment `id` holding the live documents of the `count` sources (in that
// order) under `mapping`, whose field list it carries whole. The errors of
// opening the sources and of the component merges; IndexCorrupted for
// nested-paths tables that contradict the mapping or their segments, and
// for a source that opens as another segment or document count on a later
// call; InvalidValue when the result outgrows a format limit. Reads the
// sources only.
//
// The payloads go to `spool` as each is merged; the document store's
// blocks as they close, a buffer's worth at a time.
Result<MergeOutput> merge_segments_from(SegmentId id, size_t count, const OpenSource& open,
                                        const deletion::DeletionMap& deletions,
                                        const mapping::Mapping& mapping,
                                        SegmentSpool spool = SegmentSpool());
// The same from readers already open (sources held in memory, say), which
// keep what the merge loads.
Result<MergeOutput> merge_segments_with(SegmentId id,
                                        std::span<const segment::SegmentReader> sources,
                                        const deletion::DeletionMap& deletions,
                                        const mapping::Mapping& mapping);

}  // namespace kest::merge
