/*
 * Finds where a nested child document sits inside its root's JSON source. nested_chain climbs from
 * the child through the parent levels of its block, pairing each level with an offset. The offsets
 * must come from block_offsets over that same block, so that offsets[doc - block.start] lines up.
 * nested_metadata folds the chain into "_nested" objects. source_along follows the chain down from
 * the root source, using relative_name for each level's key.
 */
#include "segment/nested_source.h"

#include <algorithm>
#include <string_view>

namespace kest::segment {

namespace {

// The name whole first; when missing, the part before its first "." as an
// object to continue in with the rest, again whole first.
const json::Value* lookup(const json::Object& object, std::string_view name) {
  const json::Object* current = &object;
  while (true) {
    // The whole name is tried first, so a literal dotted key wins. For example, "a.b" tries key
    // "a.b", then "b" inside object "a".
    if (const json::Value* v = current->if_contains(name)) return v;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return nullptr;
    const json::Value* head = current->if_contains(name.substr(0, dot));
    if (head == nullptr || !head->is_object()) return nullptr;
    current = &head->get_object();
    name = name.substr(dot + 1);
  }
}

const json::Value* element(const json::Value& value, uint32_t offset) {
  if (const json::Array* array = value.if_array()) {
    uint32_t seen = 0;
    for (const json::Value& e : *array) {
      // Nulls are not counted, so offset 1 in [x, null, y] gives y.
      if (e.is_null()) continue;
      if (seen == offset) return &e;
      ++seen;
    }
    return nullptr;
  }
  // A lone object counts as the single element at offset 0.
  if (value.is_object() && offset == 0) return &value;
  return nullptr;
}

}  // namespace

Result<std::vector<ChainLink>> nested_chain(const NestedPaths& paths,
                                            DocRange block,
                                            std::span<const uint32_t> offsets, DocId child) {
  const std::span<const uint16_t> owners = paths.owners();
  const std::span<const uint16_t> parents = paths.parents();
  std::vector<ChainLink> chain;
  DocId doc = child;
  uint16_t level = owners[doc];
  chain.push_back({level, offsets[doc - block.start]});
  for (uint16_t parent = parents[level]; parent != 0; parent = parents[parent]) {
    DocId enclosing = doc;
    while (enclosing > block.start && owners[enclosing - 1] != parent) --enclosing;
    if (enclosing == block.start) {
      return KestError::corrupted("nested document " + std::to_string(child) +
                                  " has no enclosing document of its parent level");
    }
    doc = enclosing - 1;
    chain.push_back({parent, offsets[doc - block.start]});
  }
  // The chain was built child first; reversing it puts the outermost level first, the order
  // source_along descends in.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string relative_name(const NestedPaths& paths, const mapping::Mapping& mapping,
                          uint16_t level) {
  const std::string& full = mapping.field(paths.nested_fields()[level - 1]).name;
  const uint16_t parent = paths.parents()[level];
  if (parent == 0) return full;
  const std::string& outer = mapping.field(paths.nested_fields()[parent - 1]).name;
  // Strips the parent's name and the dot only for a true dotted prefix. For example, parent "a"
  // and child "a.b.c" give "b.c".
  if (full.size() > outer.size() + 1 && full.starts_with(outer) && full[outer.size()] == '.') {
    return full.substr(outer.size() + 1);
  }
  return full;
}

json::Object nested_metadata(const NestedPaths& paths, const mapping::Mapping& mapping,
                             std::span<const ChainLink> chain) {
  json::Object inner;
  // Goes innermost first, so each outer level wraps the previous one. The chain (a,0),(b,2) gives
  // {field:a, offset:0, _nested:{field:b, offset:2}}.
  for (size_t i = chain.size(); i-- > 0;) {
    json::Object level;
    level.emplace("field", relative_name(paths, mapping, chain[i].level));
    level.emplace("offset", chain[i].offset);
    if (!inner.empty()) level.emplace("_nested", std::move(inner));
    inner = std::move(level);
  }
  return inner;
}

std::optional<json::Value> source_along(const json::Value& root_source,
                                        const NestedPaths& paths,
                                        const mapping::Mapping& mapping,
                                        std::span<const ChainLink> chain) {
  const json::Value* current = &root_source;
  for (const ChainLink& link : chain) {
    const json::Object* object = current->if_object();
    // An empty chain returns the root source itself.
    if (object == nullptr) return std::nullopt;
    const json::Value* found = lookup(*object, relative_name(paths, mapping, link.level));
    if (found == nullptr) return std::nullopt;
    current = element(*found, link.offset);
    if (current == nullptr) return std::nullopt;
  }
  return *current;
}

}  // namespace kest::segment
