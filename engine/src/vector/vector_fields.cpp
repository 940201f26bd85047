/*
 * Collects, in the mapping's field order, every dense_vector field with nonzero dims as a
 * VectorFieldSpec holding its id, dims, name and quantization, translated from the mapping's enum
 * to the vector module's own.
 */
#include "vector/vector_fields.h"

#include "core/check.h"

namespace kest::vector {

std::vector<VectorFieldSpec> vector_fields_of(const mapping::Mapping& mapping) {
  std::vector<VectorFieldSpec> out;
  for (const mapping::FieldMapping& f : mapping.fields()) {
    // A dense_vector field with dims 0 gets no spec, so no vector index or reader state is made
    // for it.
    if (!f.field_type.is(mapping::FieldKind::DenseVector) || f.field_type.dims == 0) continue;
    const std::optional<FieldId> id = mapping.field_id(f.name);
    KEST_CHECK(id.has_value());
    const mapping::QuantizationType q = f.field_type.quantization;
    // The mapping parser accepts no other quantization.
    KEST_CHECK(q == mapping::QuantizationType::None || q == mapping::QuantizationType::Int8);
    out.push_back({*id, f.field_type.dims,
                   q == mapping::QuantizationType::Int8 ? Quantization::Int8 : Quantization::None,
                   f.name});
  }
  return out;
}

}  // namespace kest::vector
