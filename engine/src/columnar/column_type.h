#pragma once

// The one-byte encoding code that starts every column, and what each code
// implies about presence, offsets, the numeric header and the values.

#include <cstdint>
#include <optional>
#include <string_view>

#include "columnar/column_value.h"

namespace kest::columnar {

enum class ColumnType : uint8_t {
  Empty = 0,
  Keyword = 1,  // plain keyword list; readable, never written
  I64 = 2,
  F64 = 3,
  Bool = 4,
  ConstantI64 = 5,
  ConstantF64 = 6,
  BitpackedI64 = 7,
  KeywordBlocked = 8,
  SparseI64 = 9,
  SparseF64 = 10,
  SparseKeywordBlocked = 11,
  SparseBool = 12,
  SparseConstantI64 = 13,
  SparseConstantF64 = 14,
  SparseBitpackedI64 = 15,
  MultiI64 = 137,
  MultiF64 = 138,
  MultiKeyword = 139,
  MultiBool = 140,
};

// The type of a code byte; none for the 236 bytes that name no type.
std::optional<ColumnType> column_type_from_byte(uint8_t code);

// The debug name: the enumerator's name ("SparseBitpackedI64").
std::string_view column_type_name(ColumnType type);

inline constexpr uint8_t column_type_code(ColumnType type) { return static_cast<uint8_t>(type); }

// Codes 9 to 15: one value per present document, presence in a presence set.
inline constexpr bool is_sparse(ColumnType type) {
  return column_type_code(type) >= 9 && column_type_code(type) <= 15;
}
// Codes 137 to 140: a run of value slots per present document.
inline constexpr bool is_multi_valued(ColumnType type) { return column_type_code(type) >= 137; }
// Sparse and multi-valued types keep a presence set; the others a dense
// absent bitmap.
inline constexpr bool has_presence_set(ColumnType type) {
  return is_sparse(type) || is_multi_valued(type);
}
// Types with the 20-byte numeric header (missing count, minimum, maximum).
inline constexpr bool is_numeric(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::F64:
    case ColumnType::ConstantI64:
    case ColumnType::ConstantF64:
    case ColumnType::BitpackedI64:
    case ColumnType::SparseI64:
    case ColumnType::SparseF64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseConstantF64:
    case ColumnType::SparseBitpackedI64:
    case ColumnType::MultiI64:
    case ColumnType::MultiF64:
      return true;
    default:
      return false;
  }
}

// The kind of the values a column of this type holds; none for Empty.
std::optional<ValueKind> value_kind_of(ColumnType type);

}  // namespace kest::columnar
