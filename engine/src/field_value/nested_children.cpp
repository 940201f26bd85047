/*
 * Collects a document's nested child documents by walking the mapping's nested table alongside the
 * JSON. nested_children flattens the document, then ChildWalk looks up each root nested field by
 * its name relative to the current prefix. read_child flattens and reads one child under
 * "<field>.", records it, and only then walks that flattened child for the nested fields its field
 * encloses. Children gather in one vector, which take moves out at the end.
 */
#include "field_value/nested_children.h"

#include <optional>
#include <string>
#include <utility>

#include "field_value/field_reader.h"
#include "field_value/flatten.h"

namespace kest::field_value {

namespace {

class ChildWalk {
 public:
  ChildWalk(const mapping::Mapping& mapping, const analysis::AnalyzerRegistry& registry,
            TokenForm form)
      : mapping_(mapping), registry_(registry), form_(form) {}

  // Reads the children under `object` of the nested fields that `enclosing`
  // encloses directly (the roots when none); `prefix_length` is the length
  // of the prefix the object's keys are relative to.
  Result<void> walk(const json::Object& object, size_t prefix_length,
                    std::optional<FieldId> enclosing) {
    const mapping::NestedTable& table = mapping_.nested_table();
    const std::vector<FieldId>* fields = &table.roots;
    if (enclosing) {
      std::optional<size_t> at = table.position(*enclosing);
      // A field absent from the table encloses no nested fields, so nothing is read under it.
      if (!at) return ok();
      fields = &table.children[*at];
    }
    for (FieldId nested : *fields) {
      const mapping::FieldMapping& f = mapping_.field(nested);
      // Nested names are full dotted paths, while the object's keys are relative to the prefix, so
      // the prefix's length is cut off: with prefix "a.", the field "a.b" is looked up as "b".
      std::string_view key = std::string_view(f.name).substr(prefix_length);
      const json::Value* value =
          object.if_contains(boost::json::string_view(key.data(), key.size()));
      if (value == nullptr || value->is_null()) continue;
      if (value->is_object()) {
        KEST_TRY(read_child(f, nested, value->get_object()));
        continue;
      }
      // Every element is checked before any is read, so an array with one scalar yields no
      // children at all. The error quotes the whole array, not the bad element.
      if (!value->is_array()) return not_objects(f, *value);
      for (const json::Value& e : value->get_array()) {
        if (e.is_null()) continue;
        if (!e.is_object()) return not_objects(f, *value);
      }
      for (const json::Value& e : value->get_array()) {
        if (e.is_object()) KEST_TRY(read_child(f, nested, e.get_object()));
      }
    }
    return ok();
  }

  std::vector<NestedChild> take() { return std::move(children_); }

 private:
  static KestError not_objects(const mapping::FieldMapping& f, const json::Value& value) {
    return KestError::invalid_value("field '" + json::quoted_text(f.name) + "': " +
                                    json::quoted(value) +
                                    " is not an array of objects (nested field)");
  }

  Result<void> read_child(const mapping::FieldMapping& f, FieldId nested,
                          const json::Object& child) {
    const std::string prefix = f.name + ".";
    KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                          flatten_objects(child, prefix, mapping_));
    // The flattened form is also what the deeper walk searches, so dotted keys made by flattening
    // match the relative names looked up there.
    const json::Object& object = flattened ? *flattened : child;
    KEST_ASSIGN_OR_RETURN(DocumentFields fields,
                          read_flattened_fields(object, prefix, mapping_, registry_, form_));
    // Pushing the child before walking its descendants gives the pre-order.
    children_.push_back(NestedChild{std::move(fields), nested});
    return walk(object, prefix.size(), nested);
  }

  const mapping::Mapping& mapping_;
  const analysis::AnalyzerRegistry& registry_;
  const TokenForm form_;
  std::vector<NestedChild> children_;
};

}  // namespace

Result<std::vector<NestedChild>> nested_children(const json::Object& document,
                                                 const mapping::Mapping& mapping,
                                                 const analysis::AnalyzerRegistry& registry,
                                                 TokenForm form) {
  // With no nested fields mapped, the document is neither flattened nor depth-checked here.
  if (mapping.nested_table().empty()) return std::vector<NestedChild>();
  KEST_ASSIGN_OR_RETURN(std::optional<json::Object> flattened,
                        flatten_objects(document, "", mapping));
  ChildWalk walk(mapping, registry, form);
  KEST_TRY(walk.walk(flattened ? *flattened : document, 0, std::nullopt));
  return walk.take();
}

}  // namespace kest::field_value
