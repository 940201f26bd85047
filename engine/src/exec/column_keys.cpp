/*
 * Reads one field's per-document values from a segment's column as collapse keys and as sort
 * values, and checks sort requests and search_after cursors against the mapping and the stored
 * columns before a search runs. ColumnKeys wraps a segment's optional column and classifies it
 * once by key kind and by whether it holds several values per document; sort_value and
 * collapse_key branch on those two facts. Single-valued columns are addressed by document number;
 * multi-valued ones go through each document's slot range, where min, max and median are read by
 * position. validate_sort_modes refuses unsortable fields from the mapping, and
 * coerce_search_after turns each cursor value into the kind of its key's values.
 */
#include "exec/column_keys.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "core/json.h"
#include "date/date.h"
#include "mapping/field_kind_traits.h"
#include "mapping/mapping.h"
#include "search/searcher.h"
#include "segment/segment_reader.h"

namespace kest::exec {

namespace {

using columnar::ColumnType;

// Column types with no value kind map to None, which every reader treats as no value.
KeyKind kind_of(ColumnType type) {
  const std::optional<columnar::ValueKind> kind = columnar::value_kind_of(type);
  if (!kind) return KeyKind::None;
  switch (*kind) {
    case columnar::ValueKind::I64: return KeyKind::Integer;
    case columnar::ValueKind::F64: return KeyKind::Float;
    case columnar::ValueKind::Keyword: return KeyKind::Keyword;
    case columnar::ValueKind::Bool: return KeyKind::Boolean;
  }
  return KeyKind::None;
}

// A field this segment does not hold yields an empty optional rather than an error; only opening
// an existing column can fail.
Result<std::optional<columnar::ColumnReader>> open_column(const search::StoreSegment& segment,
                                                          std::string_view field) {
  const segment::FieldMeta* meta = segment.reader->find_field(field);
  if (meta == nullptr) return std::optional<columnar::ColumnReader>();
  return segment.reader->column(meta->id);
}

bool is_numeric_mode(SortMode mode) {
  return mode == SortMode::Sum || mode == SortMode::Avg || mode == SortMode::Median;
}

// Renders a cursor value as quoted JSON text for error messages.
std::string json_text(const SortValue& v) { return json::quoted(v.to_json()); }

}  // namespace

// Variant index 0 is no value and renders as null. Index 3 stores a double's bits, and a
// non-finite double (NaN or infinity) also renders as null.
json::Value CollapseKey::to_json() const {
  switch (value.index()) {
    case 1: return json::Value(json::String(std::get<1>(value)));
    case 2: return json::Value(std::get<2>(value));
    case 3: {
      const double f = std::bit_cast<double>(std::get<3>(value).bits);
      return std::isfinite(f) ? json::Value(f) : json::Value(nullptr);
    }
    case 4: return json::Value(std::get<4>(value));
    default: return json::Value(nullptr);
  }
}

size_t CollapseKeyHash::operator()(const CollapseKey& key) const noexcept {
  size_t h = 0;
  switch (key.value.index()) {
    case 1: h = std::hash<std::string>{}(std::get<1>(key.value)); break;
    case 2: h = std::hash<int64_t>{}(std::get<2>(key.value)); break;
    case 3: h = std::hash<uint64_t>{}(std::get<3>(key.value).bits); break;
    case 4: h = std::get<4>(key.value) ? 1 : 0; break;
    default: break;
  }
  return h * 31 + key.value.index();
}

// Names a document by its _id when the segment has a single-valued keyword _id column covering it.
// Otherwise, including when opening that column fails, it falls back to the number and segment.
std::string doc_label(const search::StoreSegment& segment, DocId doc) {
  Result<std::optional<columnar::ColumnReader>> column = open_column(segment, "_id");
  if (column.has_value() && column.value() && !columnar::is_multi_valued(column.value()->kind()) &&
      kind_of(column.value()->kind()) == KeyKind::Keyword && doc < column.value()->num_docs()) {
    const columnar::ColumnReader& c = *column.value();
    if (const std::optional<uint32_t> o = c.keyword_ordinal(doc)) {
      if (const std::optional<std::string_view> id = c.ordinal_to_string(*o)) {
        return "document '" + json::quoted_text(*id) + "'";
      }
    }
  }
  return "document " + std::to_string(doc) + " of segment " + segment.id.display();
}

KestError sort_mode_kind_error(std::string_view field, SortMode mode, std::string_view kind) {
  const std::string shown = json::quoted_text(field);
  std::string message = "sort mode '";
  message.append(name(mode)).append("' on [").append(shown);
  message.append("]: sum, avg and median apply to numeric and date fields only, and [");
  message.append(shown).append("] holds ").append(kind).append(" values");
  return KestError::invalid_query(std::move(message));
}

ColumnKeys::ColumnKeys(const search::StoreSegment& segment,
                       std::optional<columnar::ColumnReader> column)
    : segment_(&segment), column_(std::move(column)) {
  if (column_) {
    kind_ = kind_of(column_->kind());
    multi_ = columnar::is_multi_valued(column_->kind());
    // An empty column is treated as having no kind, so every lookup answers missing or no key
    // without reading it.
    if (column_->num_docs() == 0) kind_ = KeyKind::None;
  }
}

Result<ColumnKeys> ColumnKeys::open(const search::StoreSegment& segment, std::string_view field,
                                    bool decode_terms) {
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                        open_column(segment, field));
  ColumnKeys keys(segment, std::move(column));
  // Only a blocked keyword dictionary needs decoding; a failure to decode is returned before any
  // lookup.
  if (decode_terms && keys.kind_ == KeyKind::Keyword &&
      keys.column_->dict().form() == columnar::KeywordDict::Form::Blocked) {
    // Decoded once, so that every lookup below is an index into the list.
    KEST_TRY(keys.column_->dict().terms());
  }
  return keys;
}

columnar::SlotRange ColumnKeys::slots(DocId d) const {
  // A single-valued document d occupies exactly slot d.
  if (kind_ == KeyKind::None || d >= column_->num_docs()) return {};
  if (multi_) return column_->doc_slots(d);
  return {d, d + 1};
}

std::optional<int64_t> ColumnKeys::i64_single(DocId d) const {
  const columnar::ColumnReader& c = *column_;
  // A plain I64 column keeps an absent bit beside each word; other encodings answer through
  // i64_value_non_plain, which reports absence itself.
  if (c.kind() == ColumnType::I64) {
    if (c.absent_bit(d)) return std::nullopt;
    return c.word_i64(d);
  }
  return c.i64_value_non_plain(d);
}

std::optional<double> ColumnKeys::f64_single(DocId d) const {
  const columnar::ColumnReader& c = *column_;
  if (c.kind() == ColumnType::F64) {
    if (c.absent_bit(d)) return std::nullopt;
    return c.word_f64(d);
  }
  return c.f64_value_non_plain(d);
}

std::optional<std::string_view> ColumnKeys::term(uint32_t ordinal) const {
  return column_->ordinal_to_string(ordinal);
}

// A document past the column's end, or a column without a kind, sorts as missing.
Result<void> ColumnKeys::sort_value(DocId d, const SortField& field, SortValue& out) const {
  if (kind_ == KeyKind::None || d >= column_->num_docs()) {
    out = SortValue::missing();
    return ok();
  }
  const columnar::ColumnReader& c = *column_;
  const SortMode mode = field.mode;
  // Avg and Median turn a single integer into an f64, matching the f64 those modes give for
  // multi-valued documents.
  const bool as_float = mode == SortMode::Avg || mode == SortMode::Median;
  // When out already holds a string, its buffer is reused instead of a new string being built for
  // each document.
  const auto set_text = [&](std::optional<std::string_view> text) {
    if (!text) {
      out = SortValue::missing();
    } else if (auto* s = std::get_if<std::string>(&out.value)) {
      s->assign(*text);
    } else {
      out = SortValue::str(std::string(*text));
    }
  };
  if (!multi_) {
    switch (kind_) {
      case KeyKind::Integer: {
        const std::optional<int64_t> v = i64_single(d);
        if (!v) {
          out = SortValue::missing();
        } else {
          out = as_float ? SortValue::f64(static_cast<double>(*v)) : SortValue::i64(*v);
        }
        return ok();
      }
      case KeyKind::Float: {
        const std::optional<double> v = f64_single(d);
        out = v ? SortValue::f64(*v) : SortValue::missing();
        return ok();
      }
      case KeyKind::Boolean: {
        const uint8_t b = c.bool_value(d);
        // Boolean values are read as 0 (false), 1 (true) or 2 (no value).
        if (b == 2) {
          out = SortValue::missing();
          return ok();
        }
        // A numeric mode on a boolean is refused only when the document holds a value; missing
        // values pass.
        if (is_numeric_mode(mode)) return sort_mode_kind_error(field.name, mode, "boolean");
        out = SortValue::boolean(b == 1);
        return ok();
      }
      case KeyKind::Keyword: {
        const std::optional<uint32_t> o = c.keyword_ordinal(d);
        if (!o) {
          out = SortValue::missing();
          return ok();
        }
        if (is_numeric_mode(mode)) return sort_mode_kind_error(field.name, mode, "keyword");
        set_text(term(*o));
        return ok();
      }
      case KeyKind::None: break;
    }
    out = SortValue::missing();
    return ok();
  }

  const columnar::SlotRange range = c.doc_slots(d);
  if (range.empty()) {
    out = SortValue::missing();
    return ok();
  }
  // Example: n = 4 starting at slot 10 gives mid = 12, and the median averages slots 11 and 12; n
  // = 3 gives mid = 11, the middle slot.
  const uint32_t n = range.size();
  const uint32_t first = range.begin;
  const uint32_t last = range.end - 1;
  const uint32_t mid = first + n / 2;
  switch (kind_) {
    case KeyKind::Integer:
      switch (mode) {
        case SortMode::Min: out = SortValue::i64(c.i64_at_slot(first)); return ok();
        case SortMode::Max: out = SortValue::i64(c.i64_at_slot(last)); return ok();
        case SortMode::Sum: {
          int64_t sum = 0;
          for (uint32_t s = first; s <= last; ++s) {
            // Overflow ends the whole sort with an error that names the document, instead of
            // wrapping around.
            if (__builtin_add_overflow(sum, c.i64_at_slot(s), &sum)) {
              return KestError::invalid_query("sort mode 'sum' on [" +
                                              json::quoted_text(field.name) + "]: the sum of " +
                                              doc_label(*segment_, d) +
                                              "'s values overflows a 64-bit integer");
            }
          }
          out = SortValue::i64(sum);
          return ok();
        }
        case SortMode::Avg: {
          // Starting at -0.0 keeps a sum of negative zeros at -0.0, since -0.0 + x equals x for
          // every other x.
          double sum = -0.0;
          for (uint32_t s = first; s <= last; ++s) sum += static_cast<double>(c.i64_at_slot(s));
          out = SortValue::f64(sum / n);
          return ok();
        }
        case SortMode::Median:
          out = SortValue::f64(n % 2 == 1 ? static_cast<double>(c.i64_at_slot(mid))
                                          : (static_cast<double>(c.i64_at_slot(mid - 1)) +
                                             static_cast<double>(c.i64_at_slot(mid))) *
                                                0.5);
          return ok();
      }
      break;
    case KeyKind::Float:
      switch (mode) {
        case SortMode::Min: out = SortValue::f64(c.word_f64(first)); return ok();
        case SortMode::Max: out = SortValue::f64(c.word_f64(last)); return ok();
        case SortMode::Sum:
        case SortMode::Avg: {
          double sum = -0.0;
          for (uint32_t s = first; s <= last; ++s) sum += c.word_f64(s);
          out = SortValue::f64(mode == SortMode::Sum ? sum : sum / n);
          return ok();
        }
        case SortMode::Median:
          out = SortValue::f64(n % 2 == 1 ? c.word_f64(mid)
                                          : (c.word_f64(mid - 1) + c.word_f64(mid)) * 0.5);
          return ok();
      }
      break;
    case KeyKind::Boolean:
      if (is_numeric_mode(mode)) return sort_mode_kind_error(field.name, mode, "boolean");
      // Max reads the last slot; any other non-numeric mode reads the first.
      out = SortValue::boolean(c.value_bit(mode == SortMode::Max ? last : first));
      return ok();
    case KeyKind::Keyword: {
      if (is_numeric_mode(mode)) return sort_mode_kind_error(field.name, mode, "keyword");
      // An ordinal outside the dictionary sorts as missing.
      const uint32_t o = c.ordinal(mode == SortMode::Max ? last : first);
      set_text(o < c.dict().term_count() ? term(o) : std::nullopt);
      return ok();
    }
    case KeyKind::None: break;
  }
  out = SortValue::missing();
  return ok();
}

Result<CollapseKey> ColumnKeys::collapse_key(DocId d, std::string_view field) const {
  // A document with no column value gets the default key, which groups every such document
  // together.
  if (kind_ == KeyKind::None || d >= column_->num_docs()) return CollapseKey{};
  const columnar::ColumnReader& c = *column_;
  if (!multi_) {
    switch (kind_) {
      case KeyKind::Integer: {
        const std::optional<int64_t> v = i64_single(d);
        return v ? CollapseKey{*v} : CollapseKey{};
      }
      case KeyKind::Float: {
        const std::optional<double> v = f64_single(d);
        // The key is the bit pattern, so hashing and grouping do not go through float comparison.
        return v ? CollapseKey{FloatBits{std::bit_cast<uint64_t>(*v)}} : CollapseKey{};
      }
      case KeyKind::Boolean: {
        const uint8_t b = c.bool_value(d);
        return b == 2 ? CollapseKey{} : CollapseKey{b == 1};
      }
      case KeyKind::Keyword: {
        const std::optional<uint32_t> o = c.keyword_ordinal(d);
        if (!o) return CollapseKey{};
        const std::optional<std::string_view> t = term(*o);
        return t ? CollapseKey{std::string(*t)} : CollapseKey{};
      }
      case KeyKind::None: break;
    }
    return CollapseKey{};
  }
  const columnar::SlotRange range = c.doc_slots(d);
  if (range.empty()) return CollapseKey{};
  // Example: a document with 2 values fails with "holds 2 values; collapse needs one"; an empty
  // range above gives the no-value key.
  if (range.size() > 1) {
    return KestError::invalid_query("collapse on '" + json::quoted_text(field) +
                                    "': " + doc_label(*segment_, d) + " holds " +
                                    std::to_string(range.size()) + " values; collapse needs one");
  }
  const uint32_t s = range.begin;
  switch (kind_) {
    case KeyKind::Integer: return CollapseKey{c.i64_at_slot(s)};
    case KeyKind::Float: return CollapseKey{FloatBits{std::bit_cast<uint64_t>(c.word_f64(s))}};
    case KeyKind::Boolean: return CollapseKey{c.value_bit(s)};
    case KeyKind::Keyword: {
      const uint32_t o = c.ordinal(s);
      const std::optional<std::string_view> t =
          o < c.dict().term_count() ? term(o) : std::nullopt;
      return t ? CollapseKey{std::string(*t)} : CollapseKey{};
    }
    case KeyKind::None: break;
  }
  return CollapseKey{};
}

// The first segment in store order whose column is not Empty decides the kind; _score and _doc
// keys have none.
Result<KeyKind> column_kind(const search::Searcher& searcher, const SortField& field) {
  if (field.target != SortTarget::Field) return KeyKind::None;
  for (const search::StoreSegment& segment : searcher.store().segments()) {
    KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column,
                          open_column(segment, field.name));
    if (column && column->kind() != ColumnType::Empty) return kind_of(column->kind());
  }
  return KeyKind::None;
}

namespace {

KestError unsortable(const mapping::Mapping& mapping, const mapping::FieldMapping& m) {
  std::string message = "sort[" + json::quoted_text(m.name) + "]: cannot sort on a " +
                        std::string(m.field_type.mapping_name()) +
                        " field, which has no sortable values";
  // Points to the keyword sub-field when the mapping has one.
  if (const mapping::FieldMapping* sub = mapping.keyword_sub_field(m.name)) {
    message += "; sort on '" + json::quoted_text(sub->name) + "' instead";
  }
  return KestError::invalid_query(std::move(message));
}

// The innermost nested field whose documents hold the field's values, if
// any: a hit (a root document) holds none of them, so a sort on it would
// leave every hit without a key.
const mapping::FieldMapping* enclosing_nested(const mapping::Mapping& mapping,
                                              std::string_view field) {
  const mapping::NestedTable& nested = mapping.nested_table();
  const mapping::FieldMapping* found = nullptr;
  for (size_t i = 0; i < nested.prefixes.size(); ++i) {
    if (!field.starts_with(nested.prefixes[i])) continue;
    const mapping::FieldMapping& candidate = mapping.field(nested.nested_fields[i]);
    if (found == nullptr || candidate.name.size() > found->name.size()) found = &candidate;
  }
  return found;
}

}  // namespace

// Checks run per field, in this order: inside a nested field, unmapped, no column, no doc values,
// numeric mode on a non-numeric kind. The first failure is returned. Without a mapping, nothing is
// checked.
Result<void> validate_sort_modes(const search::Searcher& searcher,
                                 std::span<const SortField> fields) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  for (const SortField& f : fields) {
    if (f.target != SortTarget::Field || mapping == nullptr) continue;
    if (const mapping::FieldMapping* nested = enclosing_nested(*mapping, f.name)) {
      return KestError::invalid_query("sort[" + json::quoted_text(f.name) +
                                      "]: cannot sort on a field inside the nested field '" +
                                      json::quoted_text(nested->name) +
                                      "', whose values belong to its nested documents, not to "
                                      "the hits");
    }
    const mapping::FieldMapping* m = mapping->find(f.name);
    // An unmapped (often misspelt) field would sort every hit as missing,
    // in whatever order the documents lie: refused, as collapse refuses it.
    if (m == nullptr) {
      return KestError::invalid_query("sort[" + json::quoted_text(f.name) +
                                      "]: the field is not mapped");
    }
    // A kind without a column (text, vectors, geo, nested) has nothing to
    // sort by; numeric modes need numbers that are quantities: integer and
    // real columns (booleans and addresses are not).
    const mapping::ColumnValues values = mapping::field_kind_traits(m->field_type.kind).column;
    if (values == mapping::ColumnValues::None) return unsortable(*mapping, *m);
    // Without its column every hit would sort as missing: refused, as
    // collapse refuses it.
    if (!m->doc_values) {
      return KestError::invalid_query("sort[" + json::quoted_text(f.name) +
                                      "]: the field keeps no doc values (\"doc_values\": false "
                                      "in its mapping), which a sort reads");
    }
    if (!is_numeric_mode(f.mode)) continue;
    // Numeric modes accept only integer and real columns; keywords, booleans and IP addresses are
    // refused.
    if (values != mapping::ColumnValues::Integer && values != mapping::ColumnValues::Real) {
      return sort_mode_kind_error(f.name, f.mode, m->field_type.mapping_name());
    }
  }
  return ok();
}

namespace {

bool mapped_as_date(const search::Searcher& searcher, const SortField& field) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  if (mapping == nullptr) return false;
  const mapping::FieldMapping* m = mapping->find(field.name);
  return m != nullptr && m->field_type.is(mapping::FieldKind::Date);
}

KestError cursor_misfit(const SortValue& v, size_t i, std::string_view key,
                        std::string_view takes) {
  return KestError::invalid_query("search_after: cursor value " + json_text(v) +
                                  " for sort field " + std::to_string(i) + " does not fit " +
                                  std::string(key) + ", which takes " + std::string(takes));
}

KestError not_of_kind(const SortValue& v, size_t i, std::string_view one, std::string_view keys) {
  return KestError::invalid_query("search_after: cursor value " + json_text(v) +
                                  " for sort field " + std::to_string(i) + " is not " +
                                  std::string(one) + ", and the field's keys are " +
                                  std::string(keys));
}

KestError not_a_number(const SortValue& v, size_t i) {
  return not_of_kind(v, i, "a number", "numbers");
}

// A cursor value of another kind than the keys would compare by kind alone,
// before or after every key, and so start the paging over or end it.
Result<SortValue> same_kind_cursor(const SortValue& v, size_t i, KeyKind kind) {
  // Called only for keyword and boolean keys, so any other kind is checked as boolean.
  if (kind == KeyKind::Keyword) {
    if (v.kind() == SortValue::Kind::Str) return v;
    return not_of_kind(v, i, "a string", "strings");
  }
  if (v.kind() == SortValue::Kind::Bool) return v;
  return not_of_kind(v, i, "a boolean", "booleans");
}

// The kind of a mapped field's keys when no segment holds a value for it
// yet; None for an unmapped field, whose cursor is kept as given.
KeyKind mapped_key_kind(const search::Searcher& searcher, const SortField& field) {
  const mapping::Mapping* mapping = searcher.store().mapping();
  const mapping::FieldMapping* m = mapping == nullptr ? nullptr : mapping->find(field.name);
  if (m == nullptr) return KeyKind::None;
  switch (mapping::field_kind_traits(m->field_type.kind).column) {
    case mapping::ColumnValues::Keyword: return KeyKind::Keyword;
    case mapping::ColumnValues::Integer:
    // IP addresses are stored as integer keys, so their cursors are coerced as integers.
    case mapping::ColumnValues::IpAddress: return KeyKind::Integer;
    case mapping::ColumnValues::Real: return KeyKind::Float;
    case mapping::ColumnValues::Boolean: return KeyKind::Boolean;
    case mapping::ColumnValues::None: return KeyKind::None;
  }
  return KeyKind::None;
}

// 2^63: the first double beyond every i64.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Float keys take any number, as a float.
Result<SortValue> float_cursor(const SortValue& v, size_t i) {
  // An integer cursor becomes a double, the kind that float keys compare with.
  if (v.kind() == SortValue::Kind::I64) {
    return SortValue::f64(static_cast<double>(std::get<int64_t>(v.value)));
  }
  if (v.kind() == SortValue::Kind::F64) return v;
  return not_a_number(v, i);
}

Result<SortValue> integer_cursor(const SortValue& v, size_t i, bool date) {
  switch (v.kind()) {
    case SortValue::Kind::I64: return v;
    case SortValue::Kind::F64: {
      const double f = std::get<double>(v.value);
      // Only integral values inside the int64 range convert. Example: 3.0 becomes 3, while 3.5 and
      // 2^63 are refused.
      if (std::fabs(f) < kTwoPow63 && std::trunc(f) == f) {
        return SortValue::i64(static_cast<int64_t>(f));
      }
      std::string text = json::to_string(json::Value(f));
      // Non-finite values are spelled out as NaN, inf or -inf in the message.
      if (!std::isfinite(f)) text = std::isnan(f) ? "NaN" : (f > 0 ? "inf" : "-inf");
      return KestError::invalid_query("search_after: cursor value " + text + " for sort field " +
                                      std::to_string(i) +
                                      " is not an integer, and the field's keys are integers");
    }
    case SortValue::Kind::Str:
      // Date fields take a date string as cursor and compare it as epoch milliseconds.
      if (date) {
        const std::optional<int64_t> millis =
            date::parse_epoch_millis(json::Value(json::String(std::get<std::string>(v.value))));
        if (millis) return SortValue::i64(*millis);
        return KestError::invalid_query("search_after: cursor value " + json_text(v) +
                                        " for sort field " + std::to_string(i) +
                                        " is not a date, and the field's keys are dates");
      }
      return not_a_number(v, i);
    default: return not_a_number(v, i);
  }
}

}  // namespace

Result<std::vector<SortValue>> coerce_search_after(const search::Searcher& searcher,
                                                   std::span<const SortValue> cursor,
                                                   std::span<const SortField> fields) {
  // The number of cursor values must equal the number of sort keys; missing values then pass
  // through untouched.
  if (cursor.size() != fields.size()) {
    return KestError::invalid_query("search_after: the cursor has " +
                                    std::to_string(cursor.size()) + " values and the sort has " +
                                    std::to_string(fields.size()) + " keys; they must match");
  }
  std::vector<SortValue> out;
  out.reserve(cursor.size());
  for (size_t i = 0; i < cursor.size(); ++i) {
    const SortValue& v = cursor[i];
    const SortField& f = fields[i];
    if (v.is_missing()) {
      out.push_back(v);
      continue;
    }
    switch (f.target) {
      case SortTarget::Score:
        if (v.kind() == SortValue::Kind::I64) {
          // Score keys compare as f32, so integer and double cursors are narrowed to float.
          out.push_back(SortValue::f32(static_cast<float>(std::get<int64_t>(v.value))));
        } else if (v.kind() == SortValue::Kind::F64) {
          out.push_back(SortValue::f32(static_cast<float>(std::get<double>(v.value))));
        } else if (v.kind() == SortValue::Kind::F32) {
          out.push_back(v);
        } else {
          return cursor_misfit(v, i, "_score", "a number");
        }
        continue;
      case SortTarget::Doc:
        if (v.kind() != SortValue::Kind::Doc) {
          return cursor_misfit(v, i, "_doc", "the [segment, document] pair the hit shows");
        }
        out.push_back(v);
        continue;
      case SortTarget::Field: break;
    }
    // Avg and Median keys are always f64, whatever the column holds, so the column is not
    // consulted.
    if (f.mode == SortMode::Avg || f.mode == SortMode::Median) {
      KEST_ASSIGN_OR_RETURN(SortValue c, float_cursor(v, i));
      out.push_back(std::move(c));
      continue;
    }
    // Stored columns decide first; the mapping is used only when no segment holds a value for the
    // field yet.
    KEST_ASSIGN_OR_RETURN(KeyKind kind, column_kind(searcher, f));
    const bool date = mapped_as_date(searcher, f);
    if (kind == KeyKind::None) kind = mapped_key_kind(searcher, f);
    switch (kind) {
      case KeyKind::Integer: {
        KEST_ASSIGN_OR_RETURN(SortValue c, integer_cursor(v, i, date));
        out.push_back(std::move(c));
        break;
      }
      case KeyKind::Float: {
        KEST_ASSIGN_OR_RETURN(SortValue c, float_cursor(v, i));
        out.push_back(std::move(c));
        break;
      }
      case KeyKind::Keyword:
      case KeyKind::Boolean: {
        KEST_ASSIGN_OR_RETURN(SortValue c, same_kind_cursor(v, i, kind));
        out.push_back(std::move(c));
        break;
      }
      // A field known neither to the segments nor to the mapping keeps the cursor value as given.
      case KeyKind::None: out.push_back(v); break;
    }
  }
  return out;
}

}  // namespace kest::exec
