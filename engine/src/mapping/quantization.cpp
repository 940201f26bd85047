/*
 * Converts QuantizationType to and from its mapping JSON word and gives each value's variant name
 * for display. Parsing accepts only "none" and "int8". It refuses the known words "int4" and "bbq"
 * with a message different from the one for unknown words.
 */
#include "mapping/quantization.h"

#include <string>

#include "core/json.h"

namespace kest::mapping {

std::string_view quantization_mapping_name(QuantizationType quantization) {
  switch (quantization) {
    case QuantizationType::None: return "none";
    case QuantizationType::Int8: return "int8";
    case QuantizationType::Int4: return "int4";
    case QuantizationType::Bbq: return "bbq";
  }
  // Reached only for a byte that is not an enumerator, which falls back to "none".
  return "none";
}

std::string_view quantization_debug(QuantizationType quantization) {
  switch (quantization) {
    case QuantizationType::None: return "None";
    case QuantizationType::Int8: return "Int8";
    case QuantizationType::Int4: return "Int4";
    case QuantizationType::Bbq: return "Bbq";
  }
  return "None";
}

Result<QuantizationType> quantization_from_mapping_name(std::string_view name) {
  if (name == "none") return QuantizationType::None;
  if (name == "int8") return QuantizationType::Int8;
  // The match is exact and case-sensitive, so "INT8" is treated as unknown.
  if (name == "int4" || name == "bbq") {
    return KestError::invalid_query("quantization \"" + json::quoted_text(name) +
                                    "\" is recognized but not yet implemented; supported values: "
                                    "\"none\", \"int8\"");
  }
  // Both messages list the accepted words.
  return KestError::invalid_query("unknown quantization type: \"" + json::quoted_text(name) +
                                  "\" (supported: \"none\", \"int8\")");
}

}  // namespace kest::mapping
