#pragma once

// The directory of a segment's columnar component: where each column starts
// and ends. Columns carry no length, so the end of each is computed from its
// header and the counts its parts state.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::columnar {

struct ColumnEntry {
  uint64_t start = 0;  // offsets within the component
  FieldId field;
  uint64_t end = 0;  // may lie beyond the component; column() reports that
};

class ColumnarReader {
 public:
  // Lists the columns of a component (borrowed). Fewer than 2 bytes give no
  // columns; a column count promising more columns than fit (fewer than 7
  // bytes left for the next header) keeps the ones that fit. IndexCorrupted:
  // "unknown columnar type tag {}: file corruption"; "columnar component
  // truncated: need {} bytes, got {}" when a count needed to find a column's
  // end lies beyond the component.
  static Result<ColumnarReader> open(std::span<const uint8_t> component);

  const std::vector<ColumnEntry>& entries() const noexcept { return entries_; }

  // The column of the first entry for `field`, opened; none without one.
  // IndexCorrupted "column {} truncated: need {} bytes, got {}" (field, the
  // entry's end, the component's length) for an entry that ends beyond the
  // component, or the errors of ColumnReader::open.
  Result<std::optional<ColumnReader>> column(FieldId field) const;

 private:
  std::span<const uint8_t> bytes_;
  std::vector<ColumnEntry> entries_;
};

}  // namespace kest::columnar
