#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kest {

// Names one segment, unique within an index file. Displays as its decimal number.
struct SegmentId {
  uint64_t value = 0;

  constexpr SegmentId() = default;
  constexpr explicit SegmentId(uint64_t v) : value(v) {}
  auto operator<=>(const SegmentId&) const = default;

  std::string display() const { return std::to_string(value); }
  std::string debug(bool hex = false) const;
};

// A field's position in the mapping's ordered field list.
struct FieldId {
  uint16_t value = 0;

  constexpr FieldId() = default;
  constexpr explicit FieldId(uint16_t v) : value(v) {}
  auto operator<=>(const FieldId&) const = default;

  std::string debug(bool hex = false) const;
};

// Dense document number within one segment.
using DocId = uint32_t;
// Marks an exhausted scorer or cursor.
inline constexpr DocId kNoMoreDocs = 0xFFFFFFFFu;

}  // namespace kest

template <>
struct std::hash<kest::SegmentId> {
  size_t operator()(const kest::SegmentId& id) const noexcept {
    return std::hash<uint64_t>{}(id.value);
  }
};
template <>
struct std::hash<kest::FieldId> {
  size_t operator()(const kest::FieldId& id) const noexcept {
    return std::hash<uint16_t>{}(id.value);
  }
};
