/*
 * Reads numeric per-document values from one column for field_value_factor, either by decoding
 * them all into a dense vector or by reading one document on demand; both paths give the same
 * value. A multi-valued document contributes the value in its first slot, while documents without
 * a value and non-numeric columns get the caller's missing value. field_values picks the path by
 * comparing the expected matches with the segment's documents divided by kDecodeShare.
 */
#include "query/function_score/column_values.h"

#include <algorithm>

#include "segment/segment_reader.h"

namespace kest::query::function_score {

namespace {

bool holds_numbers(columnar::ColumnType type) {
  using columnar::ColumnType;
  // Only keyword encodings and the empty type hold no number; every other type is read as numeric.
  return type != ColumnType::Empty && type != ColumnType::Keyword &&
         type != ColumnType::KeywordBlocked && type != ColumnType::SparseKeywordBlocked &&
         type != ColumnType::MultiKeyword;
}

// The first value of a multi-valued column's document. Value offsets were
// checked against the value count when the column was opened, so the slot is
// in range.
double first_value(const columnar::ColumnReader& column, columnar::SlotRange slots,
                   double missing) {
  using columnar::ColumnType;
  // A document with no slots falls back to missing.
  if (slots.empty()) return missing;
  switch (column.kind()) {
    case ColumnType::MultiI64: return static_cast<double>(column.word_i64(slots.begin));
    case ColumnType::MultiF64: return column.word_f64(slots.begin);
    case ColumnType::MultiBool: return column.value_bit(slots.begin) ? 1.0 : 0.0;
    default: return missing;
  }
}

}  // namespace

std::vector<double> column_values(const columnar::ColumnReader& column, double missing,
                                  uint32_t limit) {
  using columnar::ColumnType;
  // For example, a limit of 100 on a 40-document column gives 40 entries; field_values passes the
  // segment's document count as the limit.
  const uint32_t n = std::min(limit, column.num_docs());
  std::vector<double> out(n, missing);
  const ColumnType type = column.kind();
  if (n == 0 || !holds_numbers(type)) return out;
  if (columnar::is_multi_valued(type)) {
    // Multi-valued columns are walked by presence rank, which maps each present document to its
    // slot range; documents at or past n are skipped.
    column.presence().for_each_present([&](DocId d, uint32_t rank) {
      if (d < n) out[d] = first_value(column, column.slots_of_rank(rank), missing);
    });
    return out;
  }
  // The predicate keeps every write below n, inside out.
  column.for_each_present_numeric_where([n](DocId d) { return d < n; },
                                        [&](DocId d, double v) { out[d] = v; });
  return out;
}

double column_value_at(const columnar::ColumnReader& column, DocId d, double missing) {
  const columnar::ColumnType type = column.kind();
  if (d >= column.num_docs() || !holds_numbers(type)) return missing;
  // An absent value comes back empty and becomes missing.
  if (!columnar::is_multi_valued(type)) return column.numeric_value_encoded(d).value_or(missing);
  return first_value(column, column.doc_slots(d), missing);
}

Result<std::optional<ColumnSource>> field_values(const segment::SegmentReader& segment,
                                                 std::string_view field, double missing,
                                                 uint64_t matches) {
  using Out = std::optional<ColumnSource>;
  const segment::FieldMeta* meta = segment.find_field(field);
  if (meta == nullptr) return Out();
  KEST_ASSIGN_OR_RETURN(std::optional<columnar::ColumnReader> column, segment.column(meta->id));
  if (!column) return Out();
  ColumnSource out;
  // For a 1600-document segment the threshold is 100: 99 expected matches keep the column, and 100
  // decode. A segment of under 16 documents has a threshold of 0, so it always decodes.
  if (matches < segment.doc_count() / kDecodeShare) {
    out.column = std::move(column);
  } else {
    out.values = column_values(*column, missing, segment.doc_count());
  }
  return Out(std::move(out));
}

}  // namespace kest::query::function_score
