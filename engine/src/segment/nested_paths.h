#pragma once

// The nested-paths table of a segment: for every document the level it
// belongs to (0 for a root document, i for a child of the i-th nested field
// in ascending field id order), and what nested scopes derive from it: each
// level's parent and depth, and document sets per level and per depth. A
// document with nested fields is a block of consecutive documents, the root
// first, then its children in pre-order. The stored form (only the owners,
// at the fewest bits that hold the level count) is described at the top of
// nested_paths.cpp; it sits at the end of the segment header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/result.h"
#include "mapping/field_mapping.h"
#include "mapping/mapping.h"

namespace kest::segment {

struct FieldMeta;
class NestedPaths;

// The byte that stands for "no table" where the table would be.
inline constexpr uint8_t kNoNestedPaths = 0;
inline constexpr uint8_t kHasNestedPaths = 1;
inline constexpr size_t kMaxNestedFields = 65535;

// Half-open range of document numbers.
struct DocRange {
  DocId start = 0;
  DocId end = 0;
  bool operator==(const DocRange&) const = default;
};

// A table whose stored form has been read and checked, with its document
// sets not built yet. Lets a header decoder verify its checksum before the
// sets (one bit per document and level) are allocated.
class NestedPathsDraft {
 public:
  // Builds the derived lists and document sets. Cannot fail: every check
  // was made when the draft was read.
  std::shared_ptr<const NestedPaths> finish() &&;

 private:
  friend class NestedPaths;
  std::vector<FieldId> ids_;
  std::vector<std::string> names_;
  std::vector<uint16_t> owners_;
};

class NestedPaths {
 public:
  // The builder form: ids resolved by position in the mapping's field list.
  // IndexCorrupted with the table's messages (no id; ids not strictly
  // increasing; too many ids; an owner above the id count) and "nested-paths
  // table names field {} which the mapping does not hold" for an id beyond
  // the list. Cannot fail for ids taken from that mapping's NestedTable and
  // owners the builder recorded.
  static Result<std::shared_ptr<const NestedPaths>> create(
      std::vector<FieldId> nested_fields, std::span<const mapping::FieldMapping> fields,
      std::vector<uint16_t> owners);
  // The decoding form: each id must name an entry of the header's field list
  // whose type is nested.
  static Result<std::shared_ptr<const NestedPaths>> create(std::vector<FieldId> nested_fields,
                                                           std::span<const FieldMeta> fields,
                                                           std::vector<uint16_t> owners);

  // Reads the table (or the single "no table" byte) at `cursor` and moves the
  // cursor past it. None for a segment without table. `doc_count` and
  // `fields` are the header's. IndexCorrupted as listed in nested_paths.cpp;
  // the cursor is unspecified after a failure.
  static Result<std::optional<NestedPathsDraft>> read(std::span<const uint8_t> bytes,
                                                      size_t& cursor, uint32_t doc_count,
                                                      std::span<const FieldMeta> fields);
  // read(), then finish(); null for a segment without table.
  static Result<std::shared_ptr<const NestedPaths>> from_bytes(std::span<const uint8_t> bytes,
                                                               size_t& cursor,
                                                               uint32_t doc_count,
                                                               std::span<const FieldMeta> fields);

  // 2n + 8 + ceil(D x W / 8).
  size_t encoded_size() const noexcept;
  // Appends the stored form.
  void append_to(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_bytes() const;

  // Nested field ids, strictly ascending; level i is nested_fields()[i - 1].
  std::span<const FieldId> nested_fields() const noexcept { return nested_fields_; }
  // n + 1 levels, level 0 being the roots.
  size_t level_count() const noexcept { return parents_.size(); }
  // Per level, the level of its nearest enclosing nested field (0 for none).
  std::span<const uint16_t> parents() const noexcept { return parents_; }
  // Per level, the steps to level 0 along parents().
  std::span<const uint16_t> depths() const noexcept { return depths_; }
  uint16_t max_depth() const noexcept { return max_depth_; }
  // The level of every document.
  std::span<const uint16_t> owners() const noexcept { return owners_; }
  uint32_t doc_count() const noexcept { return static_cast<uint32_t>(owners_.size()); }
  // ceil(D / 64): the length of every document set.
  size_t words_per_set() const noexcept { return words_; }

  // Documents at a level, as 64-bit words (document d is bit d % 64 of word
  // d / 64). REQUIRES: level < level_count().
  std::span<const uint64_t> level_docs(size_t level) const;
  // Documents whose level has a depth of at most `depth`.
  // REQUIRES: depth <= max_depth().
  std::span<const uint64_t> depth_docs(size_t depth) const;

  // The level of the nested field, or none when it is not one of the table's.
  std::optional<uint16_t> level_of_field(FieldId field) const;

  // The block holding document d: from the nearest root document at or
  // before it to the next root document (or the end of the segment). None
  // when no root document stands at or before d, which only a table that
  // breaks the block layout can give. REQUIRES: d < doc_count().
  std::optional<DocRange> block_of(DocId d) const;

  // For each document of [range.start, range.end), its position among the
  // documents of its level since its enclosing object began (0 for the first
  // child of a nested field inside its parent object). Root documents count
  // on through the range. REQUIRES: range.start <= range.end <= doc_count().
  std::vector<uint32_t> block_offsets(DocRange range) const;

  bool operator==(const NestedPaths& other) const {
    return nested_fields_ == other.nested_fields_ && owners_ == other.owners_;
  }

 private:
  friend class NestedPathsDraft;
  NestedPaths() = default;

  std::vector<FieldId> nested_fields_;
  std::vector<uint16_t> parents_;
  std::vector<uint16_t> depths_;
  std::vector<uint16_t> owners_;
  uint16_t max_depth_ = 0;
  size_t words_ = 0;
  std::vector<uint64_t> level_words_;  // level_count() sets of words_ words
  std::vector<uint64_t> depth_words_;  // max_depth_ + 1 sets
};

namespace nested_paths {

// The ids of the mapping's nested fields, ascending.
std::vector<FieldId> nested_fields(const mapping::Mapping& mapping);

// Bits per stored owner for n nested fields: the bit length of n.
uint8_t owner_width(size_t nested_count);

}  // namespace nested_paths

}  // namespace kest::segment
