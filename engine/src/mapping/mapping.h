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
#include "core/json.h"
#include "core/result.h"
#include "mapping/field_mapping.h"
#include "mapping/name_tree.h"
#include "mapping/nested_table.h"

namespace kest::mapping {

// A segment's field list counts its entries in 16 bits, so an index can hold
// at most this many fields ("_id" included); ids run from 0 to 65534.
inline constexpr size_t kMaxFields = 65535;
// A segment stores each field name behind a 16-bit length.
inline constexpr size_t kMaxFieldNameBytes = 65535;
// The most levels a new field name may spell, a dotted part a level: the
// depth a document may nest to, since {"a.b": 1} is {"a": {"b": 1}}. Only
// new names are held to it: a stored mapping may hold deeper names, which
// the engine took before the bound existed, and they still open.
inline constexpr size_t kMaxNameLevels = json::kMaxDepth;
// The most dimensions a dense_vector field may have: the stored formats hold
// dims in 32 bits, and a vector of more is no embedding anyone makes. Set
// well above the embedding sizes in use because a stored mapping is read
// through the same check: a lower bound would refuse files whose vectors
// were written and read correctly before the bound existed.
inline constexpr uint64_t kMaxVectorDims = 65536;

// The field every index has: the document id, a keyword field without store.
inline constexpr std::string_view kIdField = "_id";

// What happens to unmapped document keys. The byte values are fixed.
enum class DynamicMode : uint8_t {
  True = 0,    // they get new fields
  False = 1,   // they are ignored
  Strict = 2,  // they fail the document
};

// "true", "false" and "strict"; "runtime" and anything else are refused with
// InvalidQuery. (Callers turn JSON booleans into "true" and "false".)
Result<DynamicMode> dynamic_mode_from_mapping_value(std::string_view text);
// "true", "false" or "strict".
std::string_view dynamic_mode_name(DynamicMode mode);

class Mapping;

// The field list and the three switches before the name index and nested
// table exist. The empty builder gives the empty dynamic mapping of a new
// index.
struct MappingBuilder {
  std::vector<FieldMapping> fields;
  bool date_detection = true;
  bool numeric_detection = false;
  DynamicMode dynamic = DynamicMode::True;

  // Indexes every name with its position (a name that occurs twice maps to
  // its last position) and derives the nested table. Checks nothing: callers
  // that take fields from outside run Mapping::validate and the name checks
  // of the JSON parser. REQUIRES: at most kMaxFields fields.
  Mapping build() &&;
};

// The schema of one index: the ordered field list (a field's FieldId is its
// position), the index from full name to id, the derived nested table and
// the switches that govern dynamic mapping.
//
// The list only grows at its end (add_field) or is cut back at its end
// (truncate), so an id names the same field for as long as the field exists.
// Copying a Mapping copies every member; snapshots are such copies.
class Mapping {
 public:
  // The empty dynamic mapping.
  Mapping() = default;

  std::span<const FieldMapping> fields() const { return fields_; }
  size_t field_count() const { return fields_.size(); }
  // REQUIRES: id < field_count().
  const FieldMapping& field(FieldId id) const;
  // Exact look-up of a full name; none for an unknown name.
  std::optional<FieldId> field_id(std::string_view name) const;
  // The first field, in field order, whose name continues `name` with a
  // ".", so lies under it as under an object; none when no field does.
  std::optional<FieldId> first_field_under(std::string_view name) const;
  // The fields named by the proper dotted prefixes of `name` ("a" and "a.b"
  // for "a.b.c"), shortest first; in time linear in the name.
  std::vector<FieldId> fields_above(std::string_view name) const;
  // The mapped field of that name, or nullptr.
  const FieldMapping* find(std::string_view name) const;
  // The first keyword sub-field of the named field that keeps doc values, or
  // nullptr: what a sort or an aggregation refused on a text field can read.
  const FieldMapping* keyword_sub_field(std::string_view parent) const;
  const NestedTable& nested_table() const { return nested_; }

  bool date_detection() const { return date_detection_; }
  bool numeric_detection() const { return numeric_detection_; }
  DynamicMode dynamic() const { return dynamic_; }

  // Appends a field and returns its id. Fails with InvalidValue, leaving the
  // mapping unchanged, when the name is empty or has an empty dotted segment,
  // is longer than kMaxFieldNameBytes, is already mapped, or when the mapping
  // already holds kMaxFields fields.
  Result<FieldId> add_field(FieldMapping field);

  // Drops every field at position `count` and beyond.
  // REQUIRES: count <= field_count().
  void truncate(size_t count);

  // Appends the keyword field "_id" (store off) when no field has that name.
  // Fails only when the mapping is full, which a mapping from from_json never
  // is (it keeps room for "_id").
  Result<void> ensure_id_field();

  // The cross-field checks of a parsed mapping: sub-field placement and
  // options, dense_vector dims, analyzer options by type, copy_to targets and
  // dotted names under non-object fields. Every failure is InvalidQuery.
  Result<void> validate() const;

  // Equal fields in equal order and equal switches (the rest is derived).
  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  friend struct MappingBuilder;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  std::vector<FieldMapping> fields_;
  boost::unordered_flat_map<std::string, FieldId, NameHash, NameEq> names_;
  // The names' dotted prefixes: dynamic mapping asks whether a new name
  // would sit above or below a mapped field once per new field, and a scan
  // of the field list for each made a document of many new fields take time
  // cubic in their number.
  NameTree tree_;
  NestedTable nested_;
  bool date_detection_ = true;
  bool numeric_detection_ = false;
  DynamicMode dynamic_ = DynamicMode::True;
};

// The message of a field name over kMaxFieldNameBytes: quotes only the name's
// first bytes, since the whole name would make a message of 64 KiB.
std::string field_name_too_long_message(std::string_view name);

// The levels a name spells: its dotted parts.
size_t name_levels(std::string_view name);

// InvalidQuery "field \"<name>\": nesting deeper than 512 levels" for the
// first field whose name spells more than kMaxNameLevels levels, the message
// of a mapping whose properties nest that deep. A sub-field counts as its
// parent. Held against the mappings of new indexes, not stored ones.
Result<void> refuse_deep_names(const Mapping& mapping);

// Whether splitting the name at every "." gives an empty piece (the empty
// name included).
bool has_empty_dotted_segment(std::string_view name);

}  // namespace kest::mapping
