#pragma once

// Opening the doc-value column an aggregation reads in one segment.

#include <optional>
#include <string_view>

#include "columnar/column_reader.h"
#include "core/result.h"
#include "segment/segment_reader.h"

namespace kest::agg {

// The column of the first field of the segment named exactly field; none when
// the segment lacks the field or a column for it. IndexCorrupted: the
// column's damage.
Result<std::optional<columnar::ColumnReader>> open_field_column(
    const segment::SegmentReader& segment, std::string_view field);

}  // namespace kest::agg
