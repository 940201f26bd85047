/*
 * Maps each field kind to its mapping-JSON word and debug variant name through one table indexed
 * by the kind's tag, and parses a mapping word back into a FieldType. The table's rows must follow
 * the FieldKind numbering, since kind_mapping_name and debug index it directly by tag and
 * from_mapping_name turns a row's position back into a kind.
 */
#include "mapping/field_type.h"

#include <array>

#include "core/json.h"

namespace kest::mapping {

namespace {

struct KindNames {
  std::string_view mapping_name;
  std::string_view variant;
};

// Indexed by the tag.
constexpr std::array<KindNames, kFieldKindCount> kKindNames = {{
    {"text", "Text"},
    {"keyword", "Keyword"},
    {"integer", "Integer"},
    {"long", "Long"},
    {"float", "Float"},
    {"double", "Double"},
    {"boolean", "Boolean"},
    {"date", "Date"},
    {"dense_vector", "DenseVector"},
    {"geo_point", "GeoPoint"},
    {"nested", "Nested"},
    {"geo_shape", "GeoShape"},
    {"token_count", "TokenCount"},
    {"ip", "Ip"},
}};

}  // namespace

std::string_view kind_mapping_name(FieldKind kind) {
  return kKindNames[static_cast<size_t>(kind)].mapping_name;
}

Result<FieldType> FieldType::from_mapping_name(std::string_view name) {
  for (size_t tag = 0; tag < kKindNames.size(); ++tag) {
    if (kKindNames[tag].mapping_name != name) continue;
    auto kind = static_cast<FieldKind>(tag);
    // A dense_vector comes back with dims 0, which Mapping::validate refuses, so a caller that
    // never fills the dims in cannot slip through.
    if (kind == FieldKind::DenseVector) return dense_vector(0, QuantizationType::Int8);
    return FieldType(kind);
  }
  return KestError::invalid_query("unsupported field type: " + json::quoted_text(name));
}

std::optional<FieldKind> FieldType::kind_from_tag(uint8_t tag) {
  // Refusing tags at or past the count keeps the cast below within the enumerators.
  if (tag >= kFieldKindCount) return std::nullopt;
  return static_cast<FieldKind>(tag);
}

std::string_view FieldType::mapping_name() const { return kind_mapping_name(kind); }

std::string FieldType::debug() const {
  std::string out(kKindNames[tag()].variant);
  if (kind == FieldKind::DenseVector) {
    out += " { dims: " + std::to_string(dims) + ", quantization: ";
    out += quantization_debug(quantization);
    out += " }";
  }
  return out;
}

}  // namespace kest::mapping
