/*
 * Builds the field-presence component of a merged segment. Each source paired with its doc map has
 * its presence entries read and its fields checked against the mapping. Each entry's presence set
 * is deserialized, and its surviving documents are renumbered into one rising list per field. The
 * lists are kept in a std::map, so fields come out in ascending id order. Fields left with no
 * document are dropped before encoding.
 */
#include "segment/field_presence_merge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "columnar/presence.h"
#include "core/check.h"
#include "segment/field_presence.h"
#include "segment/segment_reader.h"

namespace kest::segment::field_presence {

Result<std::vector<uint8_t>> merge_field_presence(std::span<const SegmentReader* const> sources,
                                                  std::span<const DocMap> doc_maps,
                                                  const mapping::Mapping& mapping,
                                                  uint32_t merged_doc_count) {
  std::map<FieldId, std::vector<DocId>> merged;
  const size_t pairs = std::min(sources.size(), doc_maps.size());
  for (size_t s = 0; s < pairs; ++s) {
    const SegmentReader& source = *sources[s];
    const DocMap& map = doc_maps[s];
    // A source without the component adds nothing, so its documents appear in no list.
    if (!source.has_field_presence()) continue;
    KEST_CHECK(map.size() == source.doc_count());
    const std::string segment = source.segment_id().debug();
    KEST_ASSIGN_OR_RETURN(const FieldPresenceReader* presence, source.field_presence());
    const FieldPresenceReader& reader = *presence;
    // Entries in ascending field order, each for a field the segment's own
    // table keeps here: checked when the reader opened the component, as
    // for every read. What follows checks the segment against the mapping.
    for (const PresenceEntry& entry : reader.entries()) {
      const std::string field = std::to_string(entry.field.value);
      if (entry.field.value >= mapping.field_count()) {
        return KestError::corrupted("segment " + segment + " records presence for field " +
                                    field + " but the mapping has only " +
                                    std::to_string(mapping.field_count()) + " fields");
      }
      const mapping::FieldMapping& mapped = mapping.field(entry.field);
      if (!records_explicit_presence(mapped)) {
        return KestError::corrupted("segment " + segment + " records presence for field " +
                                    field + " (" + mapped.name +
                                    ") in the presence component, but its mapping keeps "
                                    "presence elsewhere");
      }
      KEST_ASSIGN_OR_RETURN(
          columnar::PresenceSet set,
          columnar::presence::deserialize_presence(
              reader.entry_bytes(entry), source.doc_count(),
              "segment " + segment + " presence of field " + field));
      // operator[] creates the list when a field is first seen; if none of its documents survive,
      // the empty list stays and is dropped below.
      std::vector<DocId>& out = merged[entry.field];
      set.for_each_present([&](DocId doc, uint32_t) {
        if (const std::optional<DocId> to = map[doc]) {
          // The maps rise with the source and the old number, so appending keeps each list sorted
          // without a sort. For example, source 0 giving 0 and 2 and then source 1 giving 5 yields
          // 0, 2, 5.
          KEST_CHECK(*to < merged_doc_count && (out.empty() || out.back() < *to));
          out.push_back(*to);
        }
      });
    }
  }
  std::vector<PresenceList> lists;
  for (const auto& [field, docs] : merged) {
    if (!docs.empty()) lists.push_back(PresenceList{field, docs});
  }
  return encode_field_presence(lists, merged_doc_count);
}

}  // namespace kest::segment::field_presence
