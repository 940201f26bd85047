#include "mapping/nested_table.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/check.h"

namespace kest::mapping {

NestedTable NestedTable::rebuild(std::span<const FieldMapping> fields) {
  NestedTable table;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].field_type.is(FieldKind::Nested)) {
      table.nested_fields.push_back(FieldId(static_cast<uint16_t>(i)));
    }
  }
  const size_t n = table.nested_fields.size();
  table.children.resize(n);
  table.parents.resize(n);
  table.prefixes.reserve(n);

  // The longest candidate parent ends at the rightmost "." whose prefix names
  // a nested field, so one look-up per dot replaces a scan over all pairs.
  // Only a prefix as long as some nested name is looked up: hashing every
  // prefix of a name of many dotted parts took time quadratic in its length.
  std::unordered_map<std::string_view, FieldId> by_name;
  by_name.reserve(n);
  std::vector<bool> lengths;
  for (FieldId id : table.nested_fields) {
    const std::string& name = fields[id.value].name;
    by_name.emplace(name, id);
    if (lengths.size() <= name.size()) lengths.resize(name.size() + 1);
    lengths[name.size()] = true;
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = fields[table.nested_fields[i].value].name;
    std::optional<FieldId> parent;
    for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      if (dot >= lengths.size() || !lengths[dot]) continue;
      auto it = by_name.find(std::string_view(name).substr(0, dot));
      if (it != by_name.end()) {
        parent = it->second;
        break;
      }
    }
    table.parents[i] = parent;
    table.prefixes.push_back(name + ".");
  }

  for (size_t i = 0; i < n; ++i) {
    if (!table.parents[i]) {
      table.roots.push_back(table.nested_fields[i]);
      continue;
    }
    std::optional<size_t> at = table.position(*table.parents[i]);
    KEST_CHECK(at.has_value());
    table.children[*at].push_back(table.nested_fields[i]);
  }
  return table;
}

std::optional<size_t> NestedTable::position(FieldId field) const {
  auto it = std::lower_bound(nested_fields.begin(), nested_fields.end(), field);
  if (it == nested_fields.end() || *it != field) return std::nullopt;
  return static_cast<size_t>(it - nested_fields.begin());
}

}  // namespace kest::mapping
