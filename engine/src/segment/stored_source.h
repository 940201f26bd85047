#pragma once

// A document's stored source as a read hands it back: parsed JSON.

#include <optional>

#include "core/ids.h"
#include "core/json.h"
#include "segment/segment_reader.h"

namespace kest::segment {

// The document's stored source parsed as JSON; none when the document is
// past the store or its bytes do not parse. A document store that cannot be
// read (damaged, or the file shortened underneath) is the store's error, so
// that a get reports it; hits show themselves without a source instead.
Result<std::optional<json::Value>> stored_source(const SegmentReader& reader, DocId doc);

}  // namespace kest::segment
