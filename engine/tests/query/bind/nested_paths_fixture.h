#pragma once

// A nested-paths table for tests: level 0 the roots, level 1 the children of
// "n1" and level 2 those of "n2" (field ids 1 and 3), both directly under
// the roots.

#include <cstdint>
#include <memory>
#include <vector>

#include "mapping/field_mapping.h"
#include "segment/nested_paths.h"

namespace kest::query::testing {

inline std::shared_ptr<const segment::NestedPaths> make_paths(
    const std::vector<uint16_t>& owners) {
  std::vector<mapping::FieldMapping> fields = {
      mapping::FieldMapping::with_defaults("a", mapping::FieldKind::Text),
      mapping::FieldMapping::with_defaults("n1", mapping::FieldKind::Nested),
      mapping::FieldMapping::with_defaults("n1.x", mapping::FieldKind::Text),
      mapping::FieldMapping::with_defaults("n2", mapping::FieldKind::Nested),
  };
  return segment::NestedPaths::create({FieldId(1), FieldId(3)}, fields, owners).value();
}

}  // namespace kest::query::testing
