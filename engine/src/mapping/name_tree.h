#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/ids.h"
#include "mapping/field_mapping.h"

namespace kest::mapping {

// The field names of a mapping split at their dots, as a tree of parts: one
// node per distinct dotted prefix, holding the first field whose name goes
// on past it and the field named by it. A node keeps only its own part, so
// a name of n parts costs memory and time linear in its length, where a
// string per prefix cost the square of it: a name of 16,000 parts (32 KB)
// took 836 MB to map and as much at every open.
//
// Fields are recorded in id order and dropped from the end, as the field
// list grows and is cut back; copying copies the whole tree.
class NameTree {
 public:
  // Records `name` as field `id`. REQUIRES: `id` is above every id recorded
  // so far. A name recorded twice names its last field.
  void add(std::string_view name, FieldId id);

  // Forgets every field at `count` and beyond. `fields` is the field list
  // the tree was built from, not yet cut back.
  void truncate(std::span<const FieldMapping> fields, size_t count);

  // The first field whose name continues `name` with a ".", or none.
  std::optional<FieldId> first_under(std::string_view name) const;

  // The fields named by the proper dotted prefixes of `name` ("a" and "a.b"
  // for "a.b.c"), shortest first.
  std::vector<FieldId> fields_above(std::string_view name) const;

 private:
  static constexpr uint32_t kRoot = UINT32_MAX;
  static constexpr uint16_t kNone = UINT16_MAX;  // above every FieldId

  struct Node {
    uint32_t parent;
    // The part is bytes [part_begin, part_begin + part_size) of the name of
    // the field that made the node, which is how a cut-back finds its key.
    uint32_t part_begin;
    uint32_t part_size;
    uint16_t creator;
    uint16_t first_under = kNone;
    uint16_t named = kNone;
  };

  struct Key {
    uint32_t parent;
    std::string part;
  };
  struct KeyView {
    uint32_t parent;
    std::string_view part;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const noexcept { return hash(k.parent, k.part); }
    size_t operator()(const KeyView& k) const noexcept { return hash(k.parent, k.part); }
    static size_t hash(uint32_t parent, std::string_view part) noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.parent == b.parent && std::string_view(a.part) == std::string_view(b.part);
    }
  };

  // The node of `part` under `parent`, or none.
  std::optional<uint32_t> child(uint32_t parent, std::string_view part) const;

  std::vector<Node> nodes_;
  boost::unordered_flat_map<Key, uint32_t, KeyHash, KeyEq> children_;
};

}  // namespace kest::mapping
