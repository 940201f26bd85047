#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "mapping/field_mapping.h"

namespace kest::mapping {

// The nested fields of a mapping and how they enclose each other. Derived
// from the field list and rebuilt from it, never edited by hand. The lists
// `children`, `parents` and `prefixes` are indexed like `nested_fields`.
//
// A nested field's parent is its nearest nested ancestor: the nested field
// whose name followed by "." is a prefix of its name and which, among all
// such fields, has the longest name.
struct NestedTable {
  // Ids of all nested fields, ascending.
  std::vector<FieldId> nested_fields;
  // The nested fields without a nested ancestor, ascending.
  std::vector<FieldId> roots;
  // Per nested field: the nested fields whose parent it is, ascending.
  std::vector<std::vector<FieldId>> children;
  // Per nested field: its parent, or none.
  std::vector<std::optional<FieldId>> parents;
  // Per nested field: its name followed by ".".
  std::vector<std::string> prefixes;

  static NestedTable rebuild(std::span<const FieldMapping> fields);

  // The position of a nested field in `nested_fields`, or none when the id is
  // not a nested field.
  std::optional<size_t> position(FieldId field) const;

  bool empty() const { return nested_fields.empty(); }

  friend bool operator==(const NestedTable&, const NestedTable&) = default;
};

}  // namespace kest::mapping
