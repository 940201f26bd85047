#pragma once

// Rewriting the field-presence component for a merged segment: every
// surviving present document of every source, renumbered.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "mapping/mapping.h"

namespace kest::segment {

class SegmentReader;

namespace field_presence {

// Per source document: its number in the merged segment, or none when it
// does not survive.
using DocMap = std::vector<std::optional<DocId>>;

// The merged component for merged_doc_count documents (empty when no source
// contributes a document), from the sources in merge order with one doc map
// each (the first min(sources, maps) pairs are used). IndexCorrupted:
//   "segment {} records presence for field {} but the mapping has only {}
//    fields";
//   "segment {} records presence for field {} ({}) in the presence component,
//    but its mapping keeps presence elsewhere";
//   a damaged presence set, named by segment and field (a document at or
//   beyond the source's document count included).
// REQUIRES: each map has one entry per document of its source; the maps
// number the surviving documents densely, rising with the source and the old
// number, below merged_doc_count.
Result<std::vector<uint8_t>> merge_field_presence(std::span<const SegmentReader* const> sources,
                                                  std::span<const DocMap> doc_maps,
                                                  const mapping::Mapping& mapping,
                                                  uint32_t merged_doc_count);

}  // namespace field_presence
}  // namespace kest::segment
