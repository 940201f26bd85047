#include "columnar/columnar_writer.h"

// Columnar component layout:
//
//   column count C   u16
//   columns          C columns back to back (column_writer.cpp), in
//                    ascending field order, at most one per field; no column
//                    states its own length

#include <limits>

#include "core/check.h"

namespace kest::columnar {

void ColumnarWriter::add_for_doc(FieldId field, DocId doc, ColumnValue value) {
  if (field.value >= columns_.size()) columns_.resize(size_t{field.value} + 1);
  std::unique_ptr<ColumnWriter>& column = columns_[field.value];
  if (!column) {
    column = std::make_unique<ColumnWriter>(field);
    ++column_count_;
  }
  column->add_at(doc, std::move(value));
}

std::vector<uint8_t> ColumnarWriter::finish(uint32_t doc_count) && {
  // Field ids are u16, so only a segment using every one of the 65,536 ids
  // could overflow the count; the builder never holds that many fields.
  KEST_CHECK(column_count_ <= std::numeric_limits<uint16_t>::max());
  // Room for the count from the start: appended to a writer that has never
  // allocated, the count sends GCC's optimised build down the path where
  // the vector grows, where it loses track of the vector's empty tail and
  // warns of an overflow that cannot happen (-Wstringop-overflow).
  ByteWriter out(sizeof(uint16_t));
  out.u16_le(static_cast<uint16_t>(column_count_));
  for (std::unique_ptr<ColumnWriter>& column : columns_) {
    if (column) std::move(*column).finish(doc_count, out);
  }
  columns_.clear();
  column_count_ = 0;
  return out.take();
}

}  // namespace kest::columnar
