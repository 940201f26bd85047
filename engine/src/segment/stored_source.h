#pragma once

// A document's stored source as a read hands it back: parsed JSON, or
// nothing when it cannot be had.

#include <optional>

#include "core/ids.h"
#include "core/json.h"
#include "segment/segment_reader.h"

namespace kest::segment {

// The document's stored source parsed as JSON; none when the segment's
// document store does not open, the document is past it, or its bytes do
// not read or parse. Callers show a hit without its source then, rather
// than fail the whole read.
std::optional<json::Value> stored_source(const SegmentReader& reader, DocId doc);

}  // namespace kest::segment
