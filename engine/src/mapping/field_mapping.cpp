/*
 * Builds a FieldMapping carrying its type's default options; the JSON parser starts each field
 * from it and compares against it when writing options back.
 */
#include "mapping/field_mapping.h"

#include <utility>

namespace kest::mapping {

FieldMapping FieldMapping::with_defaults(std::string name, FieldType field_type) {
  FieldMapping f;
  f.name = std::move(name);
  f.field_type = field_type;
  const FieldKind kind = field_type.kind;
  f.store = kind != FieldKind::DenseVector && kind != FieldKind::GeoPoint &&
            kind != FieldKind::GeoShape;
  f.doc_values = f.store && kind != FieldKind::Text;
  f.norms = kind == FieldKind::Text;
  f.index = true;
  return f;
}

}  // namespace kest::mapping
