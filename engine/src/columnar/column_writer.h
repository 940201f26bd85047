#pragma once

// The writer of one column: it collects a field's values document by
// document and, when the segment is finished, picks the column's encoding
// from the values and writes it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/column_type.h"
#include "columnar/column_value.h"
#include "core/bytes.h"
#include "core/ids.h"

namespace kest::columnar {

class ColumnWriter {
 public:
  explicit ColumnWriter(FieldId field) : field_(field) {}

  // Appends one value of document `doc`. A value for the same document as
  // the previous one makes the column multi-valued.
  // REQUIRES (broken invariants otherwise): documents arrive in ascending
  // order with each document's values together, and every value has the kind
  // of the first (a field has one type).
  void add_at(DocId doc, ColumnValue value);

  // Appends the column for a segment of doc_count documents and consumes the
  // held values. The type follows from the values: Empty without values;
  // MultiI64/F64/Keyword/Bool once a document had two values; otherwise the
  // sparse form when fewer values than documents, with constants for equal
  // values and bit-packing when it is smaller than plain 8-byte integers.
  // REQUIRES: every document added is below doc_count.
  void finish(uint32_t doc_count, ByteWriter& out) &&;

  // The 7-byte Empty column: field, type 0, document count 0.
  static void write_empty(FieldId field, ByteWriter& out);

  FieldId field() const noexcept { return field_; }
  size_t value_count() const noexcept { return docs_.size(); }
  bool multi_valued() const noexcept { return multi_valued_; }

 private:
  void finish_multi_valued(uint32_t doc_count, ByteWriter& out);
  void finish_single_valued(uint32_t doc_count, ByteWriter& out);
  void finish_i64(uint32_t doc_count, std::span<const DocId> present, ByteWriter& out) const;
  void finish_f64(uint32_t doc_count, std::span<const DocId> present, ByteWriter& out) const;

  // Field, type and document count; then the presence set (sparse and
  // multi-valued types) or a zeroed absent bitmap; the value count and
  // offsets (multi-valued); the numeric header (numeric types).
  void write_header(ColumnType type, uint32_t doc_count, std::span<const DocId> present,
                    std::span<const uint32_t> offsets, ByteWriter& out) const;
  void write_bool_column(ColumnType type, uint32_t doc_count, std::span<const DocId> present,
                         std::span<const uint32_t> offsets, ByteWriter& out) const;
  void write_keyword_column(ColumnType type, uint32_t doc_count, std::span<const DocId> present,
                            std::span<const uint32_t> offsets, ByteWriter& out) const;

  FieldId field_;
  std::optional<ValueKind> kind_;
  bool multi_valued_ = false;
  std::vector<DocId> docs_;
  // Only the vector of the column's kind is used; values stay parallel to docs_.
  std::vector<int64_t> i64s_;
  std::vector<double> f64s_;
  std::vector<uint8_t> bools_;
  std::vector<std::string> keywords_;
};

}  // namespace kest::columnar
