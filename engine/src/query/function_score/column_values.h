#pragma once

// The per-document values a field_value_factor reads from one segment's
// column, decoded once per segment into a dense array so that scoring a
// document is an array lookup.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "columnar/column_reader.h"
#include "core/result.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::query::function_score {

// One value per document below min(limit, the column's document count):
// single-valued numeric and boolean columns their value (booleans 0 or 1),
// multi-valued ones their first value in index order, and missing wherever
// the document has none. Keyword and empty columns give missing everywhere.
std::vector<double> column_values(const columnar::ColumnReader& column, double missing,
                                  uint32_t limit);

// The values of the field named exactly `field` in the segment's own field
// list; none when the segment holds no such field or no column for it. The
// errors of opening the column (IndexCorrupted for a damaged one).
Result<std::optional<std::vector<double>>> field_values(const segment::SegmentReader& segment,
                                                        std::string_view field, double missing);

}  // namespace kest::query::function_score
