#pragma once

// A document's stored source as a read hands it back: parsed JSON.

#include <optional>

#include "core/ids.h"
#include "core/json.h"
#include "segment/segment_reader.h"

namespace kest::segment {

// The document's stored source parsed as JSON; none when the document is
// past the store. IndexCorrupted "stored source of segment {} doc {} does
// not parse: {}" for bytes that are not JSON (the writer stores only JSON),
// and the store's errors when it cannot be read (damaged, or the file
// shortened underneath).
Result<std::optional<json::Value>> stored_source(const SegmentReader& reader, DocId doc);

}  // namespace kest::segment
