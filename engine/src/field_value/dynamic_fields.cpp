/*
 * Grows a mapping from one document's unmapped keys according to the mapping's dynamic mode.
 * infer_document_fields flattens the document and hands its top-level keys to
 * infer_unmapped_fields, then walks the nested fields through infer_nested_fields_under. That walk
 * recurses once per child object, with the nested field's name plus "." as the prefix.
 * infer_unmapped_fields infers each new key's type, refuses placements that clash with mapped
 * fields through check_placement, and adds the records dynamic_field_mappings gives. The mapping
 * changes while the walk runs, so later keys already see the fields that earlier keys added.
 */
#include "field_value/dynamic_fields.h"

#include <string>
#include <utility>

#include "field_value/flatten.h"
#include "mapping/dynamic.h"

namespace kest::field_value {

namespace {

using mapping::DynamicMode;
using mapping::FieldMapping;
using mapping::FieldType;

// Refuses a new field whose name would sit above or below a mapped field
// that is no object: "a" when "a.b" is mapped, or "a.b" when "a" is mapped
// and not nested.
Result<void> check_placement(const mapping::Mapping& mapping, const std::string& name,
                             FieldType type) {
  // Only the first field found below the name is named in the message; one such field is enough to
  // refuse the key.
  if (std::optional<FieldId> under = mapping.first_field_under(name)) {
    return KestError::invalid_value(
        "field '" + json::quoted_text(name) + "' is an object (it holds '" +
        json::quoted_text(mapping.field(*under).name) + "') and cannot take a " +
        std::string(type.mapping_name()) + " value");
  }
  // Every mapped ancestor must be a nested field, so one non-nested holder fails the key. For
  // example, with "a" mapped as keyword, adding "a.b.c" fails and names "a".
  for (FieldId above : mapping.fields_above(name)) {
    const FieldMapping& holder = mapping.field(above);
    if (!holder.field_type.is(mapping::FieldKind::Nested)) {
      return KestError::invalid_value("field '" + json::quoted_text(name) + "': '" +
                                      json::quoted_text(holder.name) + "' is a " +
                                      std::string(holder.field_type.mapping_name()) +
                                      " field, not an object");
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<FieldId>> infer_unmapped_fields(const json::Object& object,
                                                   std::string_view prefix,
                                                   mapping::Mapping& mapping) {
  std::vector<FieldId> added;
  // One buffer holds each full name: it is cut back to the prefix and the key is appended, so no
  // string is built per key.
  std::string full(prefix);
  for (const auto& kv : object) {
    std::string_view key(kv.key().data(), kv.key().size());
    // "_id" is skipped only at the top level. Inside a nested object the prefix is non-empty, so a
    // key named "_id" is treated like any other key.
    if (prefix.empty() && key == mapping::kIdField) continue;
    full.resize(prefix.size());
    full.append(key);
    // Mapped keys need no inference, and that includes keys mapped by earlier iterations of this
    // loop.
    if (mapping.field_id(full)) continue;
    switch (mapping.dynamic()) {
      // Strict fails on the first unmapped key; fields added earlier in this call stay in the
      // mapping.
      case DynamicMode::Strict:
        return KestError::invalid_value("field '" + json::quoted_text(full) +
                                        "' is not in the mapping (dynamic: strict)");
      // Under false the key gets no field and is not reported in the result.
      case DynamicMode::False: continue;
      case DynamicMode::True: break;
    }
    KEST_ASSIGN_OR_RETURN(std::optional<FieldType> type,
                          mapping::infer_field_type(full, kv.value(), mapping.date_detection(),
                                                    mapping.numeric_detection()));
    // When infer_field_type gives no type, the key is skipped rather than failing the document.
    if (!type) continue;
    KEST_TRY(check_placement(mapping, full, *type));
    // One inferred type can yield several records. Each record is added in the order given, and
    // its id is recorded.
    for (FieldMapping& record : mapping::dynamic_field_mappings(full, *type)) {
      // A failing add returns at once, and the records added before it remain in the mapping.
      KEST_ASSIGN_OR_RETURN(FieldId id, mapping.add_field(std::move(record)));
      added.push_back(id);
    }
  }
  return added;
}

Result<void> infer_nested_fields_under(const json::Object& object, size_t prefix_length,
                                       std::optional<FieldId> enclosing,
                                       mapping::Mapping& mapping, std::vector<FieldId>& added) {
  // A copy: adding fields must not pull the list from under the loop
  // (dynamic mapping never adds nested fields, but the copy costs little).
  std::vector<FieldId> nested;
  // The table lists root nested fields, and each listed nested field's direct nested children at
  // its position.
  const mapping::NestedTable& table = mapping.nested_table();
  if (!enclosing) {
    nested = table.roots;
  } else if (std::optional<size_t> at = table.position(*enclosing)) {
    nested = table.children[*at];
  }
  for (FieldId c : nested) {
    const std::string name = mapping.field(c).name;
    // Nested names begin with the enclosing prefix, so cutting prefix_length leaves the key as the
    // flattened object holds it. For example, "a.b" under prefix "a." (length 2) is looked up as
    // "b".
    std::string_view key = std::string_view(name).substr(prefix_length);
    const json::Value* value = object.if_contains(boost::json::string_view(key.data(), key.size()));
    if (value == nullptr) continue;
    std::vector<const json::Object*> children;
    // An object is one child. An array contributes only its object elements.
    if (value->is_object()) {
      children.push_back(&value->get_object());
    } else if (value->is_array()) {
      for (const json::Value& e : value->get_array()) {
        if (e.is_object()) children.push_back(&e.get_object());
      }
    }
    // Keys inside each child are mapped under the nested field's full name, for example "a.b." +
    // "c" gives "a.b.c".
    const std::string prefix = name + ".";
    for (const json::Object* child : children) {
      KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                            flatten_objects(*child, prefix, mapping));
      // When flatten_objects gives nothing, the child object is read as it stands.
      const json::Object& flat = flattened ? *flattened : *child;
      KEST_ASSIGN_OR_RETURN(std::vector<FieldId> ids, infer_unmapped_fields(flat, prefix, mapping));
      added.insert(added.end(), ids.begin(), ids.end());
      // The recursion runs right after this child's own keys, so a child's nested descendants are
      // added before the next child or the next nested field.
      KEST_TRY(infer_nested_fields_under(flat, prefix.size(), c, mapping, added));
    }
  }
  return ok();
}

Result<std::vector<FieldId>> infer_document_fields(const json::Object& document,
                                                   mapping::Mapping& mapping) {
  // Flattening first lets dotted keys and object keys reach the same field names the mapping uses.
  KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                        flatten_objects(document, "", mapping));
  const json::Object& flat = flattened ? *flattened : document;
  KEST_ASSIGN_OR_RETURN(std::vector<FieldId> added, infer_unmapped_fields(flat, "", mapping));
  // The top-level keys are handled before the nested walk, with prefix length 0 and no enclosing
  // field so that the walk starts from the roots.
  KEST_TRY(infer_nested_fields_under(flat, 0, std::nullopt, mapping, added));
  return added;
}

}  // namespace kest::field_value
