/*
 * Maps the one-byte column codes to ColumnType, gives each type a debug name, and groups each type
 * under the kind of value it stores. column_type_from_byte accepts only the codes the enum
 * declares, so the cast never yields an undeclared enumerator. The other two functions switch over
 * every enumerator and only use their fallback after the switch for an undeclared value.
 */
#include "columnar/column_type.h"

namespace kest::columnar {

std::optional<ColumnType> column_type_from_byte(uint8_t code) {
  // The two ranges are exactly the declared codes: 15 gives SparseBitpackedI64, 140 gives
  // MultiBool, and 16, 136 and 141 give none.
  if (code <= 15 || (code >= 137 && code <= 140)) return static_cast<ColumnType>(code);
  return std::nullopt;
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Empty: return "Empty";
    case ColumnType::Keyword: return "Keyword";
    case ColumnType::I64: return "I64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bool: return "Bool";
    case ColumnType::ConstantI64: return "ConstantI64";
    case ColumnType::ConstantF64: return "ConstantF64";
    case ColumnType::BitpackedI64: return "BitpackedI64";
    case ColumnType::KeywordBlocked: return "KeywordBlocked";
    case ColumnType::SparseI64: return "SparseI64";
    case ColumnType::SparseF64: return "SparseF64";
    case ColumnType::SparseKeywordBlocked: return "SparseKeywordBlocked";
    case ColumnType::SparseBool: return "SparseBool";
    case ColumnType::SparseConstantI64: return "SparseConstantI64";
    case ColumnType::SparseConstantF64: return "SparseConstantF64";
    case ColumnType::SparseBitpackedI64: return "SparseBitpackedI64";
    case ColumnType::MultiI64: return "MultiI64";
    case ColumnType::MultiF64: return "MultiF64";
    case ColumnType::MultiKeyword: return "MultiKeyword";
    case ColumnType::MultiBool: return "MultiBool";
  }
  // Only an undeclared ColumnType value gets here, since each declared one returns inside the
  // switch.
  return "?";
}

// The kind depends only on the family name (Keyword, I64, F64, Bool), whatever the sparse,
// constant, bitpacked, blocked or multi-valued layout.
std::optional<ValueKind> value_kind_of(ColumnType type) {
  switch (type) {
    case ColumnType::Keyword:
    case ColumnType::KeywordBlocked:
    case ColumnType::SparseKeywordBlocked:
    case ColumnType::MultiKeyword:
      return ValueKind::Keyword;
    case ColumnType::I64:
    case ColumnType::ConstantI64:
    case ColumnType::BitpackedI64:
    case ColumnType::SparseI64:
    case ColumnType::SparseConstantI64:
    case ColumnType::SparseBitpackedI64:
    case ColumnType::MultiI64:
      return ValueKind::I64;
    case ColumnType::F64:
    case ColumnType::ConstantF64:
    case ColumnType::SparseF64:
    case ColumnType::SparseConstantF64:
    case ColumnType::MultiF64:
      return ValueKind::F64;
    case ColumnType::Bool:
    case ColumnType::SparseBool:
    case ColumnType::MultiBool:
      return ValueKind::Bool;
    case ColumnType::Empty:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kest::columnar
