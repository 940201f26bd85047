#pragma once

// The read side of a hit's stored data: the stored source, and field values
// read back from doc-value columns. A missing segment, document, column or
// value, and a stored source that does not parse, give none or an omitted
// entry. Bytes that cannot be read (a block that fails its checksum) are the
// error of the read that meets them, IndexCorrupted: shown as a missing
// value, a damaged block would pass for a document without one. Deletions
// are not consulted; callers ask only for documents they found live.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/result.h"
#include "search/segment_store.h"

namespace kest::exec {

// Column readers opened by the hit accessors of one result set, kept for its
// life and shared by all of its hits. Used on one thread; a re-entrant use
// is a broken invariant.
class FieldReaderCache {
 public:
  // The document's values from the field's column in the segment (opened on
  // first use and kept); none when the segment has no column for the field
  // (not remembered) or the document has no value. IndexCorrupted when the
  // column's directory or the document's blocks cannot be read (a column
  // that cannot be opened is not kept either).
  Result<std::optional<json::Array>> with_column(const search::StoreSegment& segment, FieldId field,
                                                 DocId doc);

  // The document's "_id": the text of its first value in the segment's
  // "_id" keyword column, read by ordinal without building any JSON. None
  // when the document or the segment has none, or the column holds no
  // keywords; IndexCorrupted as with_column. The text lies in the
  // segment's bytes: it stays valid while the store lives.
  Result<std::optional<std::string_view>> id(const search::StoreSegment& segment, DocId doc);
  // The same for each of `docs`, copied out, in their order: a document's
  // error is its own, its neighbours' ids are still read. A dense id
  // column reads them together: its blocks are verified but not kept
  // (SegmentReader::dense_keywords), a page of hits asking for a few bytes
  // of each.
  std::vector<Result<std::optional<std::string>>> ids(const search::StoreSegment& segment,
                                                      std::span<const DocId> docs);

 private:
  // A segment's "_id" column, opened on the segment's first id read; none
  // when the segment has no such column. A column that cannot be read is
  // not kept: its error is every read's until it can be.
  struct IdColumn {
    SegmentId segment;
    std::optional<columnar::ColumnReader> column;
  };
  Result<const IdColumn*> id_column(const search::StoreSegment& segment);

  std::map<std::pair<SegmentId, FieldId>, columnar::ColumnReader> columns_;
  // Few entries (the segments of one page of hits): searched in order.
  std::vector<IdColumn> id_columns_;
  bool busy_ = false;
};

namespace reader {

// The document's values in the column as a JSON array, in stored order:
// integers as integers (dates and IPs as the integers their columns hold),
// floats as numbers (non-finite ones as null), booleans, keyword texts. None
// when the document has no value, or a keyword ordinal has no text.
std::optional<json::Array> field_values(const columnar::ColumnReader& column, DocId doc);

}  // namespace reader

// The request's "fields" checked against the store's mapping before any
// search: a mapped field that keeps no value per document (text, vectors,
// geo, nested) or no doc values ("doc_values": false) would answer {} for
// every hit, so it is refused as a sort or an aggregation on it is, naming
// it, InvalidQuery:
//   "fields[{name}]: a {type} field keeps no value per document; ask for
//    '{name}.keyword' instead, or read it from the hit's source" (a text
//    field with a keyword sub-field; without one, or another kind: "; read it
//    from the hit's source"),
//   "fields[{name}]: the field keeps no doc values ("doc_values": false in
//    its mapping), which fields reads; read it from the hit's source".
// A field the mapping does not name, or a store without a mapping, passes:
// dynamic fields are found per segment.
Result<void> check_output_fields(const search::SegmentStore& store,
                                 std::span<const std::string> names);

// A read-only view over one store.
class Reader {
 public:
  explicit Reader(const search::SegmentStore& store) : store_(store) {}

  // The document's stored source parsed as JSON; none when the segment is
  // not in the store, the document is past its store, or the bytes are not
  // valid JSON. IndexCorrupted when the document's store block cannot be
  // read.
  Result<std::optional<json::Value>> get_source(SegmentId segment, DocId doc) const;

  // Field name to values, in request order (a name asked twice keeps its
  // first place), for the names the segment lists and holds a value for in
  // a column. Text fields and fields without doc values give nothing. The
  // first column read that fails (FieldReaderCache::with_column) is the
  // error.
  Result<json::Object> retrieve_fields_cached(FieldReaderCache& cache, SegmentId segment,
                                              DocId doc, std::span<const std::string> names) const;

 private:
  const search::SegmentStore& store_;
};

}  // namespace kest::exec
