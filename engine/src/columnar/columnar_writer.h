#pragma once

// The writer of a segment's columnar component: one ColumnWriter per field
// that received a value, written in ascending field order.

#include <cstdint>
#include <memory>
#include <vector>

#include "columnar/column_writer.h"

namespace kest::columnar {

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) = default;
  ColumnarWriter& operator=(ColumnarWriter&&) = default;

  // Adds one value of one document, creating the field's column on first
  // use. REQUIRES: as ColumnWriter::add_at, per field.
  void add_for_doc(FieldId field, DocId doc, ColumnValue value);

  bool empty() const noexcept { return column_count_ == 0; }
  size_t column_count() const noexcept { return column_count_; }

  // The component bytes for a segment of doc_count documents: u16 column
  // count, then each column in ascending field order (two zero bytes without
  // columns). Consumes every column writer. REQUIRES: every document added
  // is below doc_count.
  std::vector<uint8_t> finish(uint32_t doc_count) &&;

 private:
  // Indexed by field id: a lookup per value without hashing, and the fields
  // come out in ascending order for free.
  std::vector<std::unique_ptr<ColumnWriter>> columns_;
  size_t column_count_ = 0;
};

}  // namespace kest::columnar
