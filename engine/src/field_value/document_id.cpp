/*
 * Reads a document's top-level "_id" into an optional string: absent or null gives none, a string
 * is copied out, a number becomes its JSON text, and any other value fails.
 */
#include "field_value/document_id.h"

namespace kest::field_value {

Result<std::optional<std::string>> document_id(const json::Object& document) {
  const json::Value* id = document.if_contains("_id");
  if (id == nullptr || id->is_null()) return std::optional<std::string>();
  if (id->is_string()) {
    const json::String& s = id->get_string();
    return std::optional<std::string>(std::string(s.data(), s.size()));
  }
  if (id->is_number()) return std::optional<std::string>(json::to_string(*id));
  return KestError::invalid_value("field '_id': " + json::quoted(*id) + " is not a string");
}

}  // namespace kest::field_value
