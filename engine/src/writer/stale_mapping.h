#pragma once

// Whether the mapping another writer committed still extends the one this
// writer last committed. Writers of one index only ever append fields, so a
// persisted mapping that keeps this writer's committed fields in place and
// adds none is the same schema; anything else means documents buffered here
// were read against a schema that is no longer the index's.

#include <cstddef>
#include <optional>
#include <string>

#include "mapping/mapping.h"

namespace kest::writer {

// The detail for the refusal "cannot commit: the index mapping {} since
// this writer last committed; ...", or none when the persisted mapping is
// unchanged. `committed_count` is the writer's field count at its last
// commit; only the fields the writer still holds below it are compared (a
// rolled-back transaction may have cut the writer's mapping under it). Two
// fields agree when their names and types agree (dims and quantization
// included for dense_vector); other options are not compared.
//   - "gained {n} field(s) ({names}) from another writer": the persisted
//     mapping keeps every compared field and has n > 0 fields beyond
//     `committed_count`, named in id order and joined by ", ";
//   - "was replaced": it has fewer fields than `committed_count`, or a
//     compared field differs.
std::optional<std::string> mapping_change(const mapping::Mapping& own, size_t committed_count,
                                          const mapping::Mapping& persisted);

}  // namespace kest::writer
