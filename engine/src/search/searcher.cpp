/*
 * Resolves the path a nested query names to a field id. The index must have a mapping, and the
 * path must name a field of nested kind. When there is an enclosing nested field, the path must
 * also lie strictly beneath it; any failure becomes an invalid-query error that starts with label.
 */
#include "search/searcher.h"

#include <string>

#include "core/json.h"
#include "mapping/mapping.h"

namespace kest::search {

Result<FieldId> Searcher::nested_field(std::string_view label, std::string_view path,
                                       std::optional<FieldId> enclosing) const {
  const mapping::Mapping* mapping = store_.mapping();
  if (mapping == nullptr) {
    return KestError::invalid_query(std::string(label) + ": index has no mapping");
  }
  const std::optional<FieldId> id = mapping->field_id(path);
  if (!id || !mapping->field(*id).field_type.is(mapping::FieldKind::Nested)) {
    return KestError::invalid_query(std::string(label) + ": \"" + json::quoted_text(path) +
                                    "\" is not a nested field");
  }
  if (enclosing) {
    const std::string& outer = mapping->field(*enclosing).name;
    // A dot must follow the outer name: with outer "a.b", "a.b.c" passes, while "a.bc" and "a.b"
    // itself fail.
    const bool under = path.size() > outer.size() && path.starts_with(outer) &&
                       path[outer.size()] == '.';
    if (!under) {
      return KestError::invalid_query(std::string(label) + ": \"" + json::quoted_text(path) +
                                      "\" is not under the enclosing nested path \"" +
                                      json::quoted_text(outer) + "\"");
    }
  }
  return *id;
}

}  // namespace kest::search
