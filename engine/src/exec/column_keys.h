#pragma once

// One segment's sort and collapse keys of one field, read one document at a
// time from the field's column. Every path that orders or groups hits by a
// field value (sorted search, collapse, the reshaping of fused hits) reads
// through this reader, so how columns are walked stays a local matter.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "exec/sort_field.h"
#include "exec/sort_value.h"
#include "search/segment_store.h"

namespace kest::search {
class Searcher;
}  // namespace kest::search

namespace kest::exec {

// What a field's column holds, whatever its encoding.
enum class KeyKind : uint8_t { None, Integer, Float, Keyword, Boolean };

// The bit pattern of a float collapse value: 0.0 and -0.0 are different
// groups, and a float never groups with an integer of the same bits.
struct FloatBits {
  uint64_t bits = 0;
  bool operator==(const FloatBits&) const = default;
};

// The group of a collapsed document: none (no value), a keyword, an integer,
// a float or a boolean. Keys of different kinds are different groups.
struct CollapseKey {
  std::variant<std::monostate, std::string, int64_t, FloatBits, bool> value;

  bool operator==(const CollapseKey&) const = default;
  // null, a string, an integer, a number (null when not finite), a boolean.
  json::Value to_json() const;
};

struct CollapseKeyHash {
  size_t operator()(const CollapseKey& key) const noexcept;
};

// "document '{_id}'" when the segment keeps the document's _id as a
// single-valued keyword, else "document {doc} of segment {id}".
std::string doc_label(const search::StoreSegment& segment, DocId doc);

// "sort mode '{mode}' on [{field}]: sum, avg and median apply to numeric and
// date fields only, and [{field}] holds {kind} values".
KestError sort_mode_kind_error(std::string_view field, SortMode mode, std::string_view kind);

class ColumnKeys {
 public:
  // The field's keys in one segment; a segment without the field or its
  // column reads every document as without value. With decode_terms a
  // blocked keyword dictionary is decoded once here, for readers that look
  // up a term for every document (collapse); otherwise a term is found by a
  // seek when asked for, which suits the few documents a sorted search
  // offers and dictionaries as large as the segment. IndexCorrupted: the
  // column's damage, and the dictionary's when decoding.
  static Result<ColumnKeys> open(const search::StoreSegment& segment, std::string_view field,
                                 bool decode_terms = false);

  KeyKind kind() const noexcept { return kind_; }
  // The column; nullptr when the segment has none for the field.
  const columnar::ColumnReader* reader() const noexcept {
    return column_ ? &*column_ : nullptr;
  }
  bool multi_valued() const noexcept { return multi_; }

  // The document's value under the field's mode into out (a keyword reuses
  // out's text buffer, so a loop that keeps one value allocates nothing).
  // Integers give I64 under min, max and sum and F64 under avg and median;
  // floats F64; booleans Bool; keywords Str; min and max take a multi-valued
  // document's smallest and largest value. InvalidQuery: sum, avg or median
  // over booleans or keywords (sort_mode_kind_error), and a sum that
  // overflows ("sort mode 'sum' on [{field}]: the sum of {label}'s values
  // overflows a 64-bit integer").
  Result<void> sort_value(DocId d, const SortField& field, SortValue& out) const;

  // The document's collapse group. InvalidQuery "collapse on '{field}':
  // {label} holds {n} values; collapse needs one" for two or more values.
  Result<CollapseKey> collapse_key(DocId d, std::string_view field) const;

  // The value of d in a single-valued integer, respectively float, column;
  // none without a value. REQUIRES: !multi_valued() and the kind matches.
  std::optional<int64_t> single_i64(DocId d) const {
    if (d >= column_->num_docs()) return std::nullopt;
    return i64_single(d);
  }
  std::optional<double> single_f64(DocId d) const {
    if (d >= column_->num_docs()) return std::nullopt;
    return f64_single(d);
  }

 private:
  ColumnKeys(const search::StoreSegment& segment, std::optional<columnar::ColumnReader> column);

  std::optional<int64_t> i64_single(DocId d) const;
  std::optional<double> f64_single(DocId d) const;
  std::optional<std::string_view> term(uint32_t ordinal) const;
  // The document's value slots: one slot for a single-valued document that
  // has a value (its position), none otherwise.
  columnar::SlotRange slots(DocId d) const;

  const search::StoreSegment* segment_ = nullptr;
  std::optional<columnar::ColumnReader> column_;
  KeyKind kind_ = KeyKind::None;
  bool multi_ = false;
  std::span<const std::string_view> terms_;
};

// The kind of the field's keys in the store: that of the first segment whose
// column for it is not empty; None for _score, _doc and a field no segment
// holds. IndexCorrupted: a damaged column.
Result<KeyKind> column_kind(const search::Searcher& searcher, const SortField& field);

// Every key naming a field inside a nested field (mapped or not) fails with
// InvalidQuery "sort[{field}]: cannot sort on a field inside the nested
// field '{nested}', whose values belong to its nested documents, not to the
// hits", naming the innermost such nested field. Every key naming a field
// the mapping does not hold fails with "sort[{field}]: the field is not
// mapped", as a collapse on it does: a misspelt name would sort every hit as
// missing. Every key naming a field mapped as text, dense_vector, geo_point,
// geo_shape or nested fails with InvalidQuery "sort[{field}]: cannot sort on
// a {type} field, which has no sortable values", followed by "; sort on
// '{sub}' instead" when the field has a keyword sub-field that keeps doc
// values; such a sort would give every document a missing value, and so
// would one on a field mapped with doc_values false: "sort[{field}]: the
// field keeps no doc values ("doc_values": false in its mapping), which a
// sort reads". Then every key naming a field with
// mode sum, avg or median whose mapped type is not numeric or date fails
// with sort_mode_kind_error (the mapping name as kind).
Result<void> validate_sort_modes(const search::Searcher& searcher,
                                 std::span<const SortField> fields);

// The cursor converted to the kinds of the keys, or InvalidQuery:
//  - "search_after: the cursor has {n} values and the sort has {m} keys; they
//    must match" when the lengths differ;
//  - _score takes a number (as a 32-bit float), _doc the [segment, document]
//    pair the hit shows: "search_after: cursor value {json} for sort field
//    {i} does not fit {key}, which takes {what}";
//  - an integer key takes integral numbers ("search_after: cursor value {}
//    for sort field {} is not an integer, and the field's keys are
//    integers"), a date key also date text, a float key numbers; text or a
//    boolean for a numeric key fails with "search_after: cursor value {json}
//    for sort field {i} is not a number, and the field's keys are numbers";
//  - avg and median keys take numbers as floats;
//  - keyword keys take strings and boolean keys booleans: "search_after:
//    cursor value {json} for sort field {i} is not a string, and the field's
//    keys are strings" (respectively "a boolean", "booleans").
// A field no segment holds a value for takes the kind of its mapping; an
// unmapped one any value. Null is Missing for every key.
Result<std::vector<SortValue>> coerce_search_after(const search::Searcher& searcher,
                                                   std::span<const SortValue> cursor,
                                                   std::span<const SortField> fields);

}  // namespace kest::exec
