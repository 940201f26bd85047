#pragma once

// The merged segment's geo stores: for every (field, kind) some source
// stores, the points or shapes of the surviving documents under their new
// numbers, encoded as the segment builder encodes them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "mapping/mapping.h"
#include "segment/segment_reader.h"

namespace kest::merge {

// maps: one per source, each as long as the source's document count, numbering
// the kept documents of source 0 first, then those of source 1, ... The
// payload is empty when no store keeps a point or shape. IndexCorrupted: a
// store for a field the mapping does not have or maps to another type
// (spatial_directory::check_store_field, the check the reader makes against
// the segment's field table), and the errors of the sources' stores as their
// reader loads them (a store that does not span its segment among them). REQUIRES: as many maps as
// sources, each as long as its source's document count.
Result<std::vector<uint8_t>> merge_spatial(std::span<const segment::SegmentReader> sources,
                                           std::span<const std::vector<std::optional<DocId>>> maps,
                                           const mapping::Mapping& mapping,
                                           uint32_t merged_doc_count);

}  // namespace kest::merge
