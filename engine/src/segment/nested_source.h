#pragma once

// How a nested child is named and found in its root document: the chain of
// nested levels from the root down to the child, each with the child's (or
// its ancestor's) position among its siblings; the "_nested" metadata built
// from that chain; and the child's own part of the root document's source,
// which is all a child's source is (inner hits and top_hits show it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "mapping/mapping.h"
#include "segment/nested_paths.h"

namespace kest::segment {

struct ChainLink {
  uint16_t level = 0;  // the nested path id: position in the segment's list + 1
  uint32_t offset = 0;
  bool operator==(const ChainLink&) const = default;
};

// From the outermost level to the child. block: the child's nested block;
// offsets: block_offsets of that block. IndexCorrupted when the child has
// no enclosing document of its parent level before it in the block, which a
// segment written by the builder never holds.
// REQUIRES: block.start < child < block.end, offsets.size() == block length.
Result<std::vector<ChainLink>> nested_chain(const NestedPaths& paths,
                                            DocRange block,
                                            std::span<const uint32_t> offsets, DocId child);

// The level's nested field name relative to its parent level's field
// ("replies" for comments.replies under comments); the full name at the top.
// REQUIRES: 1 <= level < paths.level_count(), and the mapping holds the
// segment's nested fields.
std::string relative_name(const NestedPaths& paths, const mapping::Mapping& mapping,
                          uint16_t level);

// {"field": name, "offset": n, "_nested": {...inner level...}}.
json::Object nested_metadata(const NestedPaths& paths, const mapping::Mapping& mapping,
                             std::span<const ChainLink> chain);

// The child's part of the root source, walking the chain from the
// outermost level: at each level the relative name is looked up whole, else
// split at its first "." into an object path; an array gives its element
// number offset counting non-null elements only, an object stands for
// offset 0 only. None on any miss.
std::optional<json::Value> source_along(const json::Value& root_source,
                                        const NestedPaths& paths,
                                        const mapping::Mapping& mapping,
                                        std::span<const ChainLink> chain);

}  // namespace kest::segment
