#pragma once

// Merging the columnar components of several segments into the component of
// one merged segment. Every surviving value is decoded from its source column
// and handed to a fresh ColumnarWriter under its merged document number, so
// each merged column's encoding is chosen anew from the values it ends up
// with (a sparse source may give a dense column, a multi-valued one a
// single-valued column, and so on).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::columnar::merge {

// Per document of a source segment: its number in the merged segment, or
// none when it does not survive.
using DocMap = std::vector<std::optional<DocId>>;

// A field of the merged mapping as the merge checks its source columns
// against it (check_column()).
struct MergeField {
  ColumnRule rule;
  std::string_view name;
  std::string_view mapped;  // the mapped type's name
};

// One source segment as the merge reads it.
struct MergeSource {
  SegmentId segment;
  std::span<const uint8_t> component;  // the columnar component; empty: none
};

// The columnar component of the merged segment of `merged_doc_count`
// documents, or zero bytes when no surviving document has a column value.
//
// `doc_maps[s]` has one entry per document of source s: its merged number, or
// none when it does not survive. REQUIRES: surviving documents are
// numbered below merged_doc_count, rising in source order and within a
// source. Only the first min(sources, maps) sources are read. `fields` are
// the merged mapping's, by field id.
//
// IndexCorrupted: a column for a field at or beyond the field count; a
// column that check_column() refuses against its map's length and its
// field (the reads' own check); one field with columns of different value
// kinds; a value outside its field's range; a multi-valued keyword slot
// outside its dictionary; and the errors of opening a source column or its
// dictionary. The first offending field (ascending), then source, then
// document is reported.
Result<std::vector<uint8_t>> merge_columnar(std::span<const MergeSource> sources,
                                            std::span<const DocMap> doc_maps,
                                            std::span<const MergeField> fields,
                                            uint32_t merged_doc_count);

}  // namespace kest::columnar::merge
