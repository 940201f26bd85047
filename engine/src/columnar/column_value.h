#pragma once

// One doc value as the document walk hands it to a column writer, and the
// value kinds a column can hold.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace kest::columnar {

// The kind of a column's values, in the order messages and merges name them.
enum class ValueKind : uint8_t { I64, F64, Keyword, Bool };

// "I64", "F64", "Keyword", "Bool".
std::string_view value_kind_name(ValueKind kind);

// Keyword terms carry a u16 length in every dictionary, so longer texts can
// never be stored.
inline constexpr size_t kMaxKeywordBytes = 65535;

// One value for a column writer. Keyword values exist only through keyword(),
// so every held text fits a dictionary entry.
class ColumnValue {
 public:
  // InvalidValue "keyword value is {} bytes, exceeds the maximum of 65535
  // bytes" for a longer text (the text is dropped).
  static Result<ColumnValue> keyword(std::string text);
  static ColumnValue i64(int64_t v) { return ColumnValue(Payload(std::in_place_index<1>, v)); }
  static ColumnValue f64(double v) { return ColumnValue(Payload(std::in_place_index<2>, v)); }
  static ColumnValue boolean(bool v) { return ColumnValue(Payload(std::in_place_index<3>, v)); }

  ValueKind kind() const noexcept;

  // Each accessor requires the matching kind (a broken invariant otherwise).
  const std::string& keyword_text() const;
  std::string&& take_keyword() &&;
  int64_t i64_value() const;
  double f64_value() const;
  bool bool_value() const;

  bool operator==(const ColumnValue&) const = default;

 private:
  // Alternatives in the declaration order Keyword, I64, F64, Bool.
  using Payload = std::variant<std::string, int64_t, double, bool>;
  explicit ColumnValue(Payload p) : payload_(std::move(p)) {}

  Payload payload_;
};

}  // namespace kest::columnar
