#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace kest::mapping {

// How a dense_vector field's vectors are compressed beside their full copy.
// The byte values are stored with the mapping and must not change.
enum class QuantizationType : uint8_t {
  None = 0,
  Int8 = 1,
  Int4 = 2,
  Bbq = 3,
};

// The word used in mapping JSON: "none", "int8", "int4", "bbq".
std::string_view quantization_mapping_name(QuantizationType quantization);
// The variant name: "None", "Int8", "Int4", "Bbq".
std::string_view quantization_debug(QuantizationType quantization);

// "none" and "int8" are accepted; "int4" and "bbq" are known but refused;
// anything else is unknown. Every failure is InvalidQuery.
Result<QuantizationType> quantization_from_mapping_name(std::string_view name);

}  // namespace kest::mapping
