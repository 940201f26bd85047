#pragma once

// The per-document values a field_value_factor reads from one segment's
// column. A segment whose matches are many relative to its documents has the
// column decoded once into a dense array, so that scoring a document is an
// array lookup; one whose matches are few keeps the open column and reads
// each scored document from it, so that a selective query does not pay for
// decoding every document. Both give the same value for every document.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::segment {
class SegmentReader;
}  // namespace kest::segment

namespace kest::query::function_score {

// Decoding costs about a sixth of a per-document read (engine/bench/
// function_bench); reading per document is chosen only well below that
// share of the segment's documents, where it clearly wins.
inline constexpr uint64_t kDecodeShare = 16;

// One value per document below min(limit, the column's document count):
// single-valued numeric and boolean columns their value (booleans 0 or 1),
// multi-valued ones their first value in index order, and missing wherever
// the document has none. Keyword and empty columns give missing everywhere.
std::vector<double> column_values(const columnar::ColumnReader& column, double missing,
                                  uint32_t limit);

// The value column_values gives document d, read on its own; missing for a
// document at or beyond the column's document count.
double column_value_at(const columnar::ColumnReader& column, DocId d, double missing);

// A field's values in one segment: decoded, or the column to read them from.
struct ColumnSource {
  std::vector<double> values;                  // decoded; empty when reading per document
  std::optional<columnar::ColumnReader> column;  // present when reading per document
};

// The values of the field named exactly `field` in the segment's own field
// list, decoded unless `matches` (the expected scored documents) is below
// the segment's documents / kDecodeShare; none when the segment holds no
// such field or no column for it. The errors of opening the column
// (IndexCorrupted for a damaged one).
Result<std::optional<ColumnSource>> field_values(const segment::SegmentReader& segment,
                                                 std::string_view field, double missing,
                                                 uint64_t matches);

}  // namespace kest::query::function_score
