/*
 * Turns a term query's value into either a term-dictionary lookup or a typed doc-value column
 * target, chosen by the mapped field's kind. resolve_term finds the mapping and dispatches to a
 * per-kind helper that coerces the text into a ColumnTarget or an InvalidQuery error. It checks
 * doc values only after that, so a malformed value is reported before a disabled column. ip_term
 * is the one helper that can answer postings itself, and resolve_term passes that answer through
 * unchecked.
 */
#include "query/resolve_term.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/json.h"
#include "date/date.h"
#include "date/ip.h"
#include "mapping/mapping.h"
#include "mapping/numeric_text.h"
#include "query/field_kind.h"

namespace kest::query::column_term {
namespace {

using mapping::FieldKind;

template <typename T>
ColumnTarget column(T alternative) {
  return ColumnTarget{std::move(alternative)};
}
ResolvedTerm postings(ResolvedTerm::Postings p) { return ResolvedTerm{std::move(p)}; }
ResolvedTerm in_column(ColumnTarget t) { return ResolvedTerm{ResolvedTerm::Column{std::move(t)}}; }

// Shared head of every error message built in this file, naming the field the term query targeted.
std::string prefix(std::string_view field) {
  return "term query on [" + json::quoted_text(field) + "]: ";
}

KestError not_a_number(std::string_view field, std::string_view value,
                       std::string_view type_name) {
  return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                  "] is not a number, and [" + json::quoted_text(field) +
                                  "] is a [" + std::string(type_name) + "] field");
}

Result<ColumnTarget> real_target(std::string_view field, std::string_view type_name,
                                 std::string_view value) {
  // The trimmed text is parsed, but the untrimmed value is what the error quotes. Float and double
  // fields both keep the parsed double as is.
  const std::optional<double> v = mapping::parse_decimal_f64(mapping::trim_white_space(value));
  if (!v) return not_a_number(field, value, type_name);
  // Unlike integer_target, which answers NoMatch for an infinite value, a real field rejects a
  // non-finite value with an error.
  if (!std::isfinite(*v)) {
    return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                    "] is not finite, and a [" + std::string(type_name) +
                                    "] field holds finite values only");
  }
  return column(ColumnTarget::F64Exact{*v});
}

Result<ColumnTarget> boolean_target(std::string_view field, std::string_view value) {
  // Only the exact lowercase strings are accepted, with no trimming. They map to the one-point
  // intervals [1, 1] and [0, 0].
  if (value == "true") return column(ColumnTarget::I64Interval{1, 1});
  if (value == "false") return column(ColumnTarget::I64Interval{0, 0});
  return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                  "] is not a boolean; a [boolean] field takes [true] or [false]");
}

Result<ColumnTarget> date_target(std::string_view field, std::string_view value) {
  // A date string becomes the interval between its parsed lower and upper bounds. Only when that
  // parse fails is the text read as epoch milliseconds, which gives a one-point interval.
  if (const auto bounds = date::parse_date_bounds(value)) {
    return column(ColumnTarget::I64Interval{bounds->lower, bounds->upper});
  }
  if (const auto millis = date::parse_epoch_str(value)) {
    return column(ColumnTarget::I64Interval{*millis, *millis});
  }
  return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                  "] is not a date; a [date] field takes "
                                  "strict_date_optional_time or epoch milliseconds");
}

KestError not_an_ip(std::string_view field, std::string_view value) {
  return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                  "] is not an IP address, and [" + json::quoted_text(field) +
                                  "] is an [ip] field");
}

// The ip outcomes that do not end in the column's doc_values check, or the
// column target.
Result<ResolvedTerm> ip_term(std::string_view field, std::string_view value, bool indexed) {
  // A slash marks a CIDR block, which always goes to the column as its first..last range, even on
  // an indexed field.
  if (value.find('/') != std::string_view::npos) {
    if (const auto block = ip::cidr_to_range(value)) {
      return in_column(column(ColumnTarget::I64Interval{block->first, block->last}));
    }
    return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(value) +
                                    "] is not an IPv4 CIDR block (IPv6 blocks are not supported)");
  }
  std::string normalized = ip::normalize_ip(value);
  // An empty normalized string means the value is not an address.
  if (normalized.empty()) return not_an_ip(field, value);
  // Indexed fields look up the normalized text in postings, not the raw value.
  if (indexed) return postings(ResolvedTerm::Postings{std::move(normalized)});
  // Without an index the column is used. ip_to_i64 reads the raw value, and when it fails the
  // value falls to the error below.
  if (const auto v = ip::ip_to_i64(value)) {
    return in_column(column(ColumnTarget::I64Interval{*v, *v}));
  }
  return KestError::invalid_query(prefix(field) + "[" + json::quoted_text(field) +
                                  "] is not indexed and its doc values hold IPv4 addresses "
                                  "only, so [" +
                                  json::quoted_text(value) + "] cannot be searched");
}

}  // namespace

Result<ColumnTarget> integer_target(std::string_view field, std::string_view type_name,
                                    std::string_view value, int64_t min, int64_t max) {
  const std::string_view text = mapping::trim_white_space(value);
  int64_t v = 0;
  // Exact decimal integers take this path. Other text falls back to the double parse, so if the
  // integer parse rejects "5.0", the double 5.0 still passes the truncation test and becomes [5,
  // 5], while "5.5" gives NoMatch.
  if (const std::optional<int64_t> exact = mapping::parse_decimal_i64(text)) {
    v = *exact;
  } else {
    const std::optional<double> d = mapping::parse_decimal_f64(text);
    if (!d) return not_a_number(field, value, type_name);
    // [-2^63, 2^63): both ends are exact doubles.
    constexpr double kLow = -9223372036854775808.0;
    // The upper test uses >= because 2^63 is one past INT64_MAX. Testing before the cast keeps the
    // conversion defined for every value that reaches it.
    constexpr double kHigh = 9223372036854775808.0;
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < kLow || *d >= kHigh) {
      return column(ColumnTarget::NoMatch{});
    }
    v = static_cast<int64_t>(*d);
  }
  // The field kind's range is applied last. For example, 3000000000 on an integer field exceeds
  // 2147483647 and gives NoMatch, not an error.
  if (v < min || v > max) return column(ColumnTarget::NoMatch{});
  return column(ColumnTarget::I64Interval{v, v});
}

Result<ResolvedTerm> resolve_term(const search::Searcher& searcher, std::string_view field,
                                  std::string_view value) {
  const mapping::FieldMapping* f = field_kind::mapped_field(searcher, field);
  // A field with no mapping sends the raw value to postings.
  if (f == nullptr) return postings(ResolvedTerm::Postings{std::string(value)});
  const std::string_view type_name = f->field_type.mapping_name();
  constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

  // Every case that breaks from the switch overwrites this. Cases that return never reach the
  // checks after it.
  Result<ColumnTarget> target = column(ColumnTarget::NoMatch{});
  switch (f->field_type.kind) {
    case FieldKind::Text:
      // Text fields must have their terms indexed. The value is then looked up exactly as given.
      KEST_TRY(field_kind::require_terms(f, field, "term"));
      return postings(ResolvedTerm::Postings{std::string(value)});
    case FieldKind::Keyword:
      if (f->index) return postings(ResolvedTerm::Postings{std::string(value)});
      // An unindexed keyword is matched byte for byte against its column.
      target = column(ColumnTarget::KeywordTerm{std::string(value)});
      break;
    case FieldKind::Integer:
    // Token counts share the 32-bit integer range.
    case FieldKind::TokenCount:
      target = integer_target(field, type_name, value, kI32Min, kI32Max);
      break;
    case FieldKind::Long:
      target = integer_target(field, type_name, value, kI64Min, kI64Max);
      break;
    case FieldKind::Float:
    case FieldKind::Double:
      target = real_target(field, type_name, value);
      break;
    case FieldKind::Boolean:
      target = boolean_target(field, value);
      break;
    case FieldKind::Date:
      target = date_target(field, value);
      break;
    case FieldKind::Ip: {
      // ip_term answers either postings, which go back at once without a doc-values check, or a
      // column target that joins the common checks below.
      KEST_ASSIGN_OR_RETURN(ResolvedTerm resolved, ip_term(field, value, f->index));
      if (std::holds_alternative<ResolvedTerm::Postings>(resolved.value)) return resolved;
      target = std::get<ResolvedTerm::Column>(std::move(resolved.value)).target;
      break;
    }
    case FieldKind::DenseVector:
    case FieldKind::GeoPoint:
    case FieldKind::Nested:
    case FieldKind::GeoShape:
      return KestError::invalid_query(prefix(field) + "term queries are not supported on a [" +
                                      std::string(type_name) + "] field");
  }
  // A coercion error is reported before a disabled doc-values column.
  if (!target) return std::move(target).error();
  // Every column outcome needs doc values, including NoMatch targets.
  if (!f->doc_values) {
    return KestError::invalid_query(prefix(field) + "a [" + std::string(type_name) +
                                    "] field is matched from its doc values and [" +
                                    json::quoted_text(field) + "] has doc_values disabled");
  }
  return in_column(std::move(target).value());
}

}  // namespace kest::query::column_term
