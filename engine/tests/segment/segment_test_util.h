#pragma once

// Helpers shared by the segment tests: small mappings, token lists, and
// readers that turn a segment's contents back into plain values.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/token.h"
#include "columnar/column_reader.h"
#include "core/result.h"
#include "field_value/document_fields.h"
#include "mapping/mapping.h"
#include "segment/segment_reader.h"

namespace kest::segment::testing {

// A mapping of exactly these fields, in this order.
mapping::Mapping make_mapping(std::vector<mapping::FieldMapping> fields);

// Tokens with the given texts at positions 0, 1, 2, ...
std::vector<analysis::Token> tokens(std::initializer_list<const char*> texts);
// Tokens with explicit positions.
std::vector<analysis::Token> tokens_at(std::vector<std::pair<std::string, uint32_t>> items);

// A document's values in a column, rendered "i:5", "f:1.5", "k:text", "b:1",
// in stored order.
std::vector<std::string> column_values(const columnar::ColumnReader& column, DocId doc);

// Every (document, freq, positions) of a term, read with the segment's
// sequential cursor.
struct PostingEntry {
  DocId doc = 0;
  uint32_t freq = 0;
  std::vector<uint32_t> positions;
  bool operator==(const PostingEntry&) const = default;
};
Result<std::vector<PostingEntry>> read_postings(const SegmentReader& reader, FieldId field,
                                                std::string_view term);

// Reads every part of an opened segment through every accessor: all terms of
// all dictionaries with their lists (sequentially and block by block), all
// norms, all column values, every stored document, every presence set, the
// nested blocks. The first error found, or success.
Result<void> read_everything(const SegmentReader& reader);

}  // namespace kest::segment::testing
