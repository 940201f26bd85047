/*
 * Implements the value-kind names and the ColumnValue factory and accessors. keyword() enforces
 * the dictionary length limit by returning an InvalidValue error instead of a value. Each accessor
 * checks the variant's active index before reading, so a wrong-kind read trips KEST_CHECK rather
 * than reaching std::get.
 */
#include "columnar/column_value.h"

#include "core/check.h"

namespace kest::columnar {

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::I64: return "I64";
    case ValueKind::F64: return "F64";
    case ValueKind::Keyword: return "Keyword";
    case ValueKind::Bool: return "Bool";
  }
  return "?";
}

Result<ColumnValue> ColumnValue::keyword(std::string text) {
  // The limit is inclusive: 65535 bytes are accepted, 65536 fail.
  if (text.size() > kMaxKeywordBytes) {
    return KestError::invalid_value("keyword value is " + std::to_string(text.size()) +
                                    " bytes, exceeds the maximum of " +
                                    std::to_string(kMaxKeywordBytes) + " bytes");
  }
  return ColumnValue(Payload(std::in_place_index<0>, std::move(text)));
}

// Maps the variant index back to ValueKind in the payload order Keyword, I64, F64, Bool.
ValueKind ColumnValue::kind() const noexcept {
  switch (payload_.index()) {
    case 0: return ValueKind::Keyword;
    case 1: return ValueKind::I64;
    case 2: return ValueKind::F64;
    default: return ValueKind::Bool;
  }
}

const std::string& ColumnValue::keyword_text() const {
  KEST_CHECK(payload_.index() == 0);
  return std::get<0>(payload_);
}
// Returns an rvalue reference into the held string, so the caller must move from it before the
// ColumnValue is destroyed.
std::string&& ColumnValue::take_keyword() && {
  KEST_CHECK(payload_.index() == 0);
  return std::get<0>(std::move(payload_));
}
int64_t ColumnValue::i64_value() const {
  KEST_CHECK(payload_.index() == 1);
  return std::get<1>(payload_);
}
double ColumnValue::f64_value() const {
  KEST_CHECK(payload_.index() == 2);
  return std::get<2>(payload_);
}
bool ColumnValue::bool_value() const {
  KEST_CHECK(payload_.index() == 3);
  return std::get<3>(payload_);
}

}  // namespace kest::columnar
