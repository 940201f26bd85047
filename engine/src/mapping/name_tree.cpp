/*
 * Indexes dotted field names as a tree with one node per dotted part, found through a hash map
 * keyed by parent node and part text. add walks or creates nodes part by part, recording on each
 * node the field named exactly by it and the first field strictly beneath it. Every node remembers
 * the field that created it, and fields must arrive in nondecreasing id order, so truncate can
 * drop later fields by popping nodes off the back. first_under and fields_above walk the same path
 * to answer prefix queries.
 */
#include "mapping/name_tree.h"

#include <functional>

#include "core/check.h"

namespace kest::mapping {

namespace {

// Calls `visit(begin, end, last)` for each dotted part of `name`, first to
// last, until it returns false.
template <typename Visit>
void for_each_part(std::string_view name, Visit&& visit) {
  // "a.b" gives visits (0, 1, false) then (2, 3, true); an empty name or "a..b" gives an empty
  // part rather than being skipped.
  size_t begin = 0;
  while (true) {
    const size_t dot = name.find('.', begin);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (!visit(begin, end, dot == std::string_view::npos)) return;
    if (dot == std::string_view::npos) return;
    begin = dot + 1;
  }
}

}  // namespace

size_t NameTree::KeyHash::hash(uint32_t parent, std::string_view part) noexcept {
  const size_t h = std::hash<std::string_view>{}(part);
  // The parent index is mixed into the part's hash so one part under different parents hashes
  // apart.
  return h ^ (size_t{parent} * 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::optional<uint32_t> NameTree::child(uint32_t parent, std::string_view part) const {
  auto it = children_.find(KeyView{parent, part});
  if (it == children_.end()) return std::nullopt;
  return it->second;
}

void NameTree::add(std::string_view name, FieldId id) {
  // truncate relies on this order, since it pops nodes from the back by creator.
  KEST_CHECK(nodes_.empty() || nodes_.back().creator <= id.value);
  uint32_t at = kRoot;
  for_each_part(name, [&](size_t begin, size_t end, bool last) {
    const std::string_view part = name.substr(begin, end - begin);
    std::optional<uint32_t> found = child(at, part);
    if (!found) {
      const auto index = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{at, static_cast<uint32_t>(begin), static_cast<uint32_t>(part.size()),
                            id.value});
      try {
        children_.emplace(Key{at, std::string(part)}, index);
      } catch (...) {
        nodes_.pop_back();
        throw;
      }
      found = index;
    }
    Node& node = nodes_[*found];
    if (last) {
      node.named = id.value;
    } else if (node.first_under == kNone) {
      node.first_under = id.value;
    }
    at = *found;
    return true;
  });
}

void NameTree::truncate(std::span<const FieldMapping> fields, size_t count) {
  // A node that an earlier field made can still point at a dropped field.
  for (size_t i = count; i < fields.size(); ++i) {
    const std::string_view name = fields[i].name;
    uint32_t at = kRoot;
    for_each_part(name, [&](size_t begin, size_t end, bool) {
      const std::optional<uint32_t> found = child(at, name.substr(begin, end - begin));
      if (!found) return false;
      Node& node = nodes_[*found];
      if (node.first_under != kNone && node.first_under >= count) node.first_under = kNone;
      if (node.named != kNone && node.named >= count) node.named = kNone;
      at = *found;
      return true;
    });
  }
  // Nodes are made in field order, so the dropped fields' own are the last.
  while (!nodes_.empty() && nodes_.back().creator >= count) {
    const Node& node = nodes_.back();
    // A node's part text is cut from its creator's name, so the creator must still be in fields.
    KEST_CHECK(node.creator < fields.size());
    const std::string_view part =
        std::string_view(fields[node.creator].name).substr(node.part_begin, node.part_size);
    children_.erase(KeyView{node.parent, part});
    nodes_.pop_back();
  }
}

std::optional<FieldId> NameTree::first_under(std::string_view name) const {
  uint32_t at = kRoot;
  bool found_all = true;
  for_each_part(name, [&](size_t begin, size_t end, bool) {
    const std::optional<uint32_t> found = child(at, name.substr(begin, end - begin));
    if (!found) {
      found_all = false;
      return false;
    }
    at = *found;
    return true;
  });
  // A name with any unknown part, or with no field beneath it, gives nullopt.
  if (!found_all || nodes_[at].first_under == kNone) return std::nullopt;
  return FieldId(nodes_[at].first_under);
}

std::vector<FieldId> NameTree::fields_above(std::string_view name) const {
  std::vector<FieldId> above;
  uint32_t at = kRoot;
  for_each_part(name, [&](size_t begin, size_t end, bool last) {
    // The last part is skipped, so for "a.b.c" only fields named "a" and "a.b" are returned,
    // outermost first.
    if (last) return false;
    const std::optional<uint32_t> found = child(at, name.substr(begin, end - begin));
    if (!found) return false;
    if (nodes_[*found].named != kNone) above.push_back(FieldId(nodes_[*found].named));
    at = *found;
    return true;
  });
  return above;
}

}  // namespace kest::mapping
