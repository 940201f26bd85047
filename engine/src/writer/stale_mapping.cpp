/*
 * Checks whether the persisted mapping still extends this writer's fields up to its last committed
 * count. It returns "was replaced" when the persisted mapping is shorter or a compared field's
 * name or type differs, nothing when the count matches, and otherwise names the extra fields.
 */
#include "writer/stale_mapping.h"

#include <algorithm>

namespace kest::writer {

std::optional<std::string> mapping_change(const mapping::Mapping& own, size_t committed_count,
                                          const mapping::Mapping& persisted) {
  const size_t persisted_count = persisted.field_count();
  // Fields the writer no longer holds below committed_count are skipped.
  const size_t compared = std::min(committed_count, own.field_count());
  // A shorter persisted mapping fails before any comparison; committed 5 against persisted 3 gives
  // "was replaced".
  bool same_prefix = persisted_count >= committed_count;
  for (size_t i = 0; same_prefix && i < compared; ++i) {
    const FieldId id(static_cast<uint16_t>(i));
    const mapping::FieldMapping& a = own.field(id);
    const mapping::FieldMapping& b = persisted.field(id);
    same_prefix = a.name == b.name && a.field_type == b.field_type;
  }
  if (!same_prefix) return "was replaced";
  if (persisted_count == committed_count) return std::nullopt;

  std::string names;
  // With committed 2 and persisted fields a, b, c, d, this gives "gained 2 field(s) (c, d)".
  for (size_t i = committed_count; i < persisted_count; ++i) {
    if (!names.empty()) names += ", ";
    names += persisted.field(FieldId(static_cast<uint16_t>(i))).name;
  }
  return "gained " + std::to_string(persisted_count - committed_count) + " field(s) (" + names +
         ") from another writer";
}

}  // namespace kest::writer
