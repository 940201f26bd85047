#pragma once

// The dense_vector fields of a mapping, as the index-wide vector index
// and the readers' states need them.

#include <vector>

#include "mapping/mapping.h"
#include "vector/field_spec.h"

namespace kest::vector {

// Every dense_vector field of the mapping with its id, dims and quantization.
std::vector<VectorFieldSpec> vector_fields_of(const mapping::Mapping& mapping);

}  // namespace kest::vector
