/*
 * Opens a segment's column for a named field by its metadata id; an unknown field gives no column.
 */
#include "agg/column_source.h"

namespace kest::agg {

Result<std::optional<columnar::ColumnReader>> open_field_column(
    const segment::SegmentReader& segment, std::string_view field) {
  const segment::FieldMeta* meta = segment.find_field(field);
  if (meta == nullptr) return std::optional<columnar::ColumnReader>();
  return segment.column(meta->id);
}

}  // namespace kest::agg
