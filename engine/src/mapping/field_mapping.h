#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mapping/field_type.h"

namespace kest::mapping {

inline constexpr uint32_t kDefaultPositionIncrementGap = 100;

// One mapped field, owned by its Mapping.
struct FieldMapping {
  // Full dotted name: a top-level field, "nested.property" under a nested
  // field, or "parent.sub" for a multi-field sub-field.
  std::string name;
  FieldType field_type;
  // Indexing analyzer (text, token_count); none means "standard".
  std::optional<std::string> analyzer;
  // Query-side analyzer (text only); indexing never reads it.
  std::optional<std::string> search_analyzer;
  // For a multi-field sub-field, the full name of the field whose value it
  // re-reads.
  std::optional<std::string> parent;
  // Full names of the fields that also receive this field's values.
  std::vector<std::string> copy_to;
  // Position distance inserted between two values of one text field.
  uint32_t position_increment_gap = kDefaultPositionIncrementGap;
  // Carried into the segment's field flags only: every document keeps its
  // whole source in the document store whatever this says.
  bool store = true;
  bool index = true;
  bool doc_values = true;
  bool norms = false;

  // A field with the defaults of its type: store is false exactly for
  // dense_vector, geo_point and geo_shape; doc_values equals store except that
  // text has none; only text has norms; index is always true.
  static FieldMapping with_defaults(std::string name, FieldType field_type);

  friend bool operator==(const FieldMapping&, const FieldMapping&) = default;
};

}  // namespace kest::mapping
