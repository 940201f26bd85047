#pragma once

// The user metadata of a commit: everything an index needs besides its
// segments and vector-index blobs. Written by every commit and merge of the
// writer, read when an index opens, when a reader snapshot is rebuilt and
// when a writer checks for a mapping changed by another writer.
//
// Layout (little-endian, packed):
//   0      4   u32 J   length of the JSON document
//   4      J   JSON    compact UTF-8: {"mappings": {...}[, "settings": {"analysis": ...}]}
//   4+J    4   u32 D   length of the deletion map
//   8+J    D   the deletion map (deletion_map.h)
//
// Older files may hold the JSON document alone (first byte "{", no lengths,
// no deletions); the reader accepts that form too.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "mapping/mapping.h"
#include "storage/single_file_directory.h"

namespace kest::writer {

struct UserMetadata {
  mapping::Mapping mapping;
  // The analysis settings as written, or none when the index has none.
  std::optional<json::Value> analysis;
  deletion::DeletionMap deletions;
};

// The blob for a mapping, optional analysis settings (the "analysis" value
// itself) and a deletion map. Fails with Io "failed to serialize mapping:
// ..." when a part outgrows its 32-bit length.
Result<std::vector<uint8_t>> encode_user_metadata(const mapping::Mapping& mapping,
                                                  const json::Value* analysis,
                                                  const deletion::DeletionMap& deletions);

// Reads a blob in any form a writer wrote: the JSON document alone; its
// length and the document, ending there or followed by a deletion map with
// or without its length. An empty blob (a file never committed) is the empty
// dynamic mapping with no settings and no deletions; so are no bytes after
// the JSON, and a deletion length of 0, no deletions. Damage is
// IndexCorrupted: "invalid mapping metadata: ..." for a blob of 1 to 3
// bytes and for the JSON part (also when it is not a valid mapping), the
// deletion map's own messages for its part, a deletion part of 1 to 3 bytes
// included. Changes nothing.
Result<UserMetadata> parse_user_metadata(std::span<const uint8_t> bytes);

// The user metadata of the commit the directory holds, read as open, a
// reader refresh and a writer's check before it commits read it. A commit
// without any is IndexCorrupted (storage::check_user_metadata); a file never
// committed reads as an empty blob does.
Result<UserMetadata> committed_user_metadata(const storage::SingleFileDirectory& dir);

// A copy of document["settings"]["analysis"] when the document is an object
// holding "settings" and that is an object holding "analysis"; else none.
std::optional<json::Value> analysis_of(const json::Value& document);

}  // namespace kest::writer
