/*
 * Gives each SortValue its JSON form, the total order that compare() defines, and the reading of a
 * search_after cursor. compare() settles Missing and NaN before it applies the field's direction.
 * It then orders values by kind tag, or by value within one kind, and flips the sign for a
 * descending field. compare_keys() returns the first nonzero per-field result.
 * parse_search_after() maps each JSON element by its kind and tries the _doc address pair only for
 * elements of no scalar kind.
 */
#include "exec/sort_value.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "exec/sort_field.h"

namespace kest::exec {

namespace {

// NaN and the infinities have no JSON number, so they become null.
json::Value number_or_null(double v) {
  return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
}

// Only operator< is used, so -0.0 and 0.0 give 0; a NaN against anything also gives 0, which is
// why compare() settles NaN before calling.
template <typename T>
int three_way_number(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// REQUIRES: a and b are of the same kind; each std::get index follows the Kind tag order, so a
// mismatched pair would throw std::bad_variant_access.
int compare_same_kind(const SortValue& a, const SortValue& b) {
  switch (a.kind()) {
    case SortValue::Kind::F32: return three_way_number(std::get<0>(a.value), std::get<0>(b.value));
    case SortValue::Kind::Doc: return three_way_number(std::get<1>(a.value), std::get<1>(b.value));
    case SortValue::Kind::F64: return three_way_number(std::get<2>(a.value), std::get<2>(b.value));
    case SortValue::Kind::I64: return three_way_number(std::get<3>(a.value), std::get<3>(b.value));
    case SortValue::Kind::Str: {
      // std::string::compare may return any magnitude, so it is clamped to -1, 0 or 1.
      const int c = std::get<4>(a.value).compare(std::get<4>(b.value));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case SortValue::Kind::Bool:
      return three_way_number(static_cast<int>(std::get<5>(a.value)),
                              static_cast<int>(std::get<5>(b.value)));
    // Reached only when both are Missing, which compare() already answers; two Missing values are
    // equal.
    case SortValue::Kind::Missing: return 0;
  }
  return 0;
}

bool is_nan(const SortValue& v) {
  switch (v.kind()) {
    case SortValue::Kind::F32: return std::isnan(std::get<0>(v.value));
    case SortValue::Kind::F64: return std::isnan(std::get<2>(v.value));
    default: return false;
  }
}

// [segment id, document number] as the _doc key shows it.
std::optional<DocAddress> doc_address(const json::Value& e) {
  // Only a two-element array qualifies: [3, 17] gives segment 3, document 17.
  if (!e.is_array() || e.get_array().size() != 2) return std::nullopt;
  uint64_t parts[2];
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& p = e.get_array()[i];
    if (p.is_uint64()) {
      parts[i] = p.get_uint64();
    } else if (p.is_int64() && p.get_int64() >= 0) {
      parts[i] = static_cast<uint64_t>(p.get_int64());
    } else {
      return std::nullopt;
    }
  }
  // The document number must fit 32 bits; the segment id keeps all 64.
  if (parts[1] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return DocAddress{parts[0], static_cast<uint32_t>(parts[1])};
}

}  // namespace

json::Value SortValue::to_json() const {
  switch (kind()) {
    case Kind::F32: return number_or_null(static_cast<double>(std::get<0>(value)));
    case Kind::Doc: {
      const DocAddress& address = std::get<1>(value);
      json::Array pair;
      pair.emplace_back(address.segment);
      pair.emplace_back(address.doc);
      return json::Value(std::move(pair));
    }
    case Kind::F64: return number_or_null(std::get<2>(value));
    case Kind::I64: return json::Value(std::get<3>(value));
    case Kind::Str: return json::Value(json::String(std::get<4>(value)));
    case Kind::Bool: return json::Value(std::get<5>(value));
    case Kind::Missing: return json::Value(nullptr);
  }
  return json::Value(nullptr);
}

int compare(const SortValue& a, const SortValue& b, const SortField& field) {
  const bool a_missing = a.is_missing();
  const bool b_missing = b.is_missing();
  if (a_missing && b_missing) return 0;
  // Missing values keep their place whatever the direction.
  if (a_missing) return field.missing_first ? -1 : 1;
  if (b_missing) return field.missing_first ? 1 : -1;
  // NaN stays after the numbers whatever the direction, as Missing does.
  const bool a_nan = is_nan(a);
  const bool b_nan = is_nan(b);
  if (a_nan || b_nan) {
    // Only a same-kind pair is settled here: an F64 NaN against 1.0 returns 1 before the flip, so
    // NaN stays last. A NaN against another kind falls through to the kind-tag order.
    if (a.kind() == b.kind()) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  }
  // Kinds differ: I64 (tag 3) against Str (tag 4) gives -1, and then 1 when descending.
  const int c = a.kind() != b.kind()
                    ? three_way_number(static_cast<int>(a.kind()), static_cast<int>(b.kind()))
                    : compare_same_kind(a, b);
  return field.descending ? -c : c;
}

int compare_keys(std::span<const SortValue> a, std::span<const SortValue> b,
                 std::span<const SortField> fields) {
  // With no fields the loop never runs and every key list compares equal.
  for (size_t i = 0; i < fields.size(); ++i) {
    const int c = compare(a[i], b[i], fields[i]);
    if (c != 0) return c;
  }
  return 0;
}

namespace expression {

Result<std::vector<SortValue>> parse_search_after(std::span<const json::Value> elements) {
  std::vector<SortValue> out;
  out.reserve(elements.size());
  for (const json::Value& e : elements) {
    switch (e.kind()) {
      case boost::json::kind::null: out.push_back(SortValue::missing()); break;
      case boost::json::kind::bool_: out.push_back(SortValue::boolean(e.get_bool())); break;
      case boost::json::kind::string:
        out.push_back(SortValue::str(std::string(e.get_string().data(), e.get_string().size())));
        break;
      case boost::json::kind::int64: out.push_back(SortValue::i64(e.get_int64())); break;
      case boost::json::kind::uint64:
        // 2^63 and above cannot be I64, so they become F64, which rounds values beyond 2^53.
        if (e.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out.push_back(SortValue::i64(static_cast<int64_t>(e.get_uint64())));
        } else {
          out.push_back(SortValue::f64(static_cast<double>(e.get_uint64())));
        }
        break;
      case boost::json::kind::double_: out.push_back(SortValue::f64(e.get_double())); break;
      // Arrays and objects land here; only a valid address pair passes, anything else fails the
      // whole cursor.
      default: {
        if (const std::optional<DocAddress> address = doc_address(e)) {
          out.push_back(SortValue::doc(address->segment, address->doc));
          break;
        }
        std::string message =
            "search_after: cursor values must be a number, string, boolean, or null; got ";
        json::write_quoted(e, message);
        return KestError::invalid_query(std::move(message));
      }
    }
  }
  return out;
}

}  // namespace expression

}  // namespace kest::exec
