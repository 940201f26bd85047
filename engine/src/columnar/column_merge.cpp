#include "columnar/column_merge.h"

// Fields are merged in ascending order, each over the sources in merge order;
// within a source the documents are visited in ascending old number, so the
// merged numbers reach the writer rising, as it requires. Dense columns are
// walked document by document; sparse and multi-valued ones through their
// presence set, whose walk yields each present document with its rank as a
// running count, so no rank is ever looked up.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/column_reader.h"
#include "columnar/column_type.h"
#include "columnar/column_value.h"
#include "columnar/columnar_reader.h"
#include "columnar/columnar_writer.h"

namespace kest::columnar::merge {
namespace {

// Feeds the surviving values of one source column to the writer.
class ColumnCopier {
 public:
  ColumnCopier(FieldId field, ColumnReader& column, std::span<const std::optional<DocId>> map,
               ColumnarWriter& out, const MergeField& mapped)
      : field_(field), column_(column), map_(map), out_(out), mapped_(mapped) {}

  Result<void> run() {
    if (value_kind_of(column_.kind()) == ValueKind::Keyword) {
      KEST_ASSIGN_OR_RETURN(terms_, column_.dict().terms());
    }
    if (has_presence_set(column_.kind())) {
      column_.presence().for_each_present([this](DocId d, uint32_t rank) {
        if (error_ || !map_[d]) return;
        if (is_multi_valued(column_.kind())) {
          add_slots(*map_[d], column_.slots_of_rank(rank));
        } else {
          add_rank(*map_[d], rank);
        }
      });
    } else {
      for (DocId d = 0; d < column_.num_docs() && !error_; ++d) {
        if (map_[d]) add_dense(*map_[d], d);
      }
    }
    if (error_) return std::move(*error_);
    return ok();
  }

 private:
  void add(DocId doc, ColumnValue value) {
    // The full check of what reads take on the stored minimum and maximum:
    // every value copied lies in its field's range.
    if (value.kind() == ValueKind::F64) {
      const double v = value.f64_value();
      if (!(v >= mapped_.rule.min && v <= mapped_.rule.max) && !std::isnan(v)) {
        return out_of_range(std::to_string(v));
      }
    } else if (value.kind() == ValueKind::I64) {
      const double v = static_cast<double>(value.i64_value());
      if (!(v >= mapped_.rule.min && v <= mapped_.rule.max)) {
        return out_of_range(std::to_string(value.i64_value()));
      }
    }
    out_.add_for_doc(field_, doc, std::move(value));
  }
  void out_of_range(const std::string& value) {
    if (error_) return;
    error_ = KestError::corrupted("column " + std::to_string(field_.value) + " holds " + value +
                                  ", outside the range of field " + std::string(mapped_.name) +
                                  " (" + std::string(mapped_.mapped) + ")");
  }

  void add_term(DocId doc, std::string_view term) {
    Result<ColumnValue> value = ColumnValue::keyword(std::string(term));
    if (!value) {
      error_ = std::move(value).error();
      return;
    }
    add(doc, std::move(*value));
  }
  // Single-valued keyword slots: no ordinal is no value, which only the
  // plain list may hold (opening the column refused any other beyond the
  // dictionary).
  void add_ordinal(DocId doc, uint32_t ordinal) {
    if (ordinal < terms_.size()) add_term(doc, terms_[ordinal]);
  }

  void add_dense(DocId doc, DocId old) {
    const ColumnReader& c = column_;
    switch (c.kind()) {
      case ColumnType::I64:
        if (!c.absent_bit(old)) add(doc, ColumnValue::i64(c.word_i64(old)));
        return;
      case ColumnType::F64:
        if (!c.absent_bit(old)) add(doc, ColumnValue::f64(c.word_f64(old)));
        return;
      case ColumnType::Bool:
        if (const uint8_t b = c.bool_value(old); b != 2) add(doc, ColumnValue::boolean(b == 1));
        return;
      case ColumnType::ConstantI64:
      case ColumnType::BitpackedI64:
        if (const auto v = c.i64_value_dense_encoded(old)) add(doc, ColumnValue::i64(*v));
        return;
      case ColumnType::ConstantF64:
        if (const auto v = c.f64_value_dense_encoded(old)) add(doc, ColumnValue::f64(*v));
        return;
      case ColumnType::Keyword:
      case ColumnType::KeywordBlocked:
        if (!c.absent_bit(old)) add_ordinal(doc, c.ordinal(old));
        return;
      default:
        return;
    }
  }

  void add_rank(DocId doc, uint32_t rank) {
    const ColumnReader& c = column_;
    switch (c.kind()) {
      case ColumnType::SparseI64:
      case ColumnType::SparseConstantI64:
      case ColumnType::SparseBitpackedI64:
        add(doc, ColumnValue::i64(c.i64_at_slot(rank)));
        return;
      case ColumnType::SparseF64:
        add(doc, ColumnValue::f64(c.word_f64(rank)));
        return;
      case ColumnType::SparseConstantF64:
        add(doc, ColumnValue::f64(c.word_f64(0)));
        return;
      case ColumnType::SparseBool:
        add(doc, ColumnValue::boolean(c.value_bit(rank)));
        return;
      case ColumnType::SparseKeywordBlocked:
        add_ordinal(doc, c.ordinal(rank));
        return;
      default:
        return;
    }
  }

  void add_slots(DocId doc, SlotRange slots) {
    const ColumnReader& c = column_;
    for (uint32_t s = slots.begin; s < slots.end && !error_; ++s) {
      switch (c.kind()) {
        case ColumnType::MultiI64:
          add(doc, ColumnValue::i64(c.word_i64(s)));
          break;
        case ColumnType::MultiF64:
          add(doc, ColumnValue::f64(c.word_f64(s)));
          break;
        case ColumnType::MultiBool:
          add(doc, ColumnValue::boolean(c.value_bit(s)));
          break;
        case ColumnType::MultiKeyword: {
          const uint32_t ordinal = c.ordinal(s);
          if (ordinal >= terms_.size()) {
            error_ = KestError::corrupted("column " + std::to_string(field_.value) +
                                          " holds an ordinal outside its keyword dictionary");
            return;
          }
          add_term(doc, terms_[ordinal]);
          break;
        }
        default:
          return;
      }
    }
  }

  FieldId field_;
  ColumnReader& column_;
  std::span<const std::optional<DocId>> map_;
  ColumnarWriter& out_;
  const MergeField& mapped_;
  std::span<const std::string_view> terms_;
  std::optional<KestError> error_;
};

struct Source {
  SegmentId segment;
  std::span<const std::optional<DocId>> map;
  ColumnarReader columns;
};

Result<void> merge_field(FieldId field, const MergeField& mapped, std::span<const Source> sources,
                         ColumnarWriter& out) {
  std::optional<ValueKind> kind;
  for (const Source& s : sources) {
    KEST_ASSIGN_OR_RETURN(std::optional<ColumnReader> column, s.columns.column(field));
    if (!column) continue;
    // An Empty column records no document count at all (it is always 0), so
    // it says nothing about the segment and contributes nothing.
    if (column->kind() == ColumnType::Empty) continue;
    // The check every read of a column makes: the merge reads through the
    // same one, so that what a read refuses is never written on.
    KEST_TRY(check_column(*column, s.segment, static_cast<uint32_t>(s.map.size()), mapped.rule,
                          mapped.name, mapped.mapped));
    const std::optional<ValueKind> this_kind = value_kind_of(column->kind());
    if (!this_kind) continue;
    if (kind && *kind != *this_kind) {
      return KestError::corrupted(
          "field " + std::to_string(field.value) + " is a " + std::string(value_kind_name(*kind)) +
          " column in one source but a " + std::string(value_kind_name(*this_kind)) +
          " column in segment " + s.segment.debug());
    }
    kind = this_kind;
    KEST_TRY(ColumnCopier(field, *column, s.map, out, mapped).run());
  }
  return ok();
}

}  // namespace

Result<std::vector<uint8_t>> merge_columnar(std::span<const MergeSource> sources,
                                            std::span<const DocMap> doc_maps,
                                            std::span<const MergeField> mapped,
                                            uint32_t merged_doc_count) {
  const size_t field_count = mapped.size();
  const size_t n = std::min(sources.size(), doc_maps.size());
  std::vector<Source> opened;
  opened.reserve(n);
  std::vector<FieldId> fields;
  for (size_t s = 0; s < n; ++s) {
    KEST_ASSIGN_OR_RETURN(ColumnarReader columns, ColumnarReader::open(sources[s].component));
    for (const ColumnEntry& e : columns.entries()) fields.push_back(e.field);
    opened.push_back({sources[s].segment, doc_maps[s], std::move(columns)});
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());

  ColumnarWriter out;
  for (FieldId field : fields) {
    if (field.value >= field_count) {
      return KestError::corrupted("source segments store a column for field " +
                                  std::to_string(field.value) + " but the mapping has only " +
                                  std::to_string(field_count) + " fields");
    }
    KEST_TRY(merge_field(field, mapped[field.value], opened, out));
  }
  if (out.empty()) return std::vector<uint8_t>();
  return std::move(out).finish(merged_doc_count);
}

}  // namespace kest::columnar::merge
