#pragma once

// The directory of a segment's columnar component: where each column starts
// and ends. Columns carry no length, so the end of each is computed from its
// header and the counts its parts state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/column_reader.h"
#include "core/ids.h"
#include "core/result.h"

namespace kest::columnar {

// Copies the bytes at an offset into `out`, checked first.
using RangeCopy = std::function<Result<void>(uint64_t offset, std::span<uint8_t> out)>;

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
  // The same directory over a component that is not all readable yet:
  // `check` (kept, with offsets from the component's start) is asked first
  // for every range the directory walk reads and, later, for what column()
  // and lookup_column() read. Its errors pass up.
  static Result<ColumnarReader> open(std::span<const uint8_t> component, RangeCheck check);
  // The same, walked only as far as lookups need: opening reads the column
  // count alone, and a lookup walks on from where the last one stopped until
  // it meets the field, so damage past a column leaves that column readable
  // and every lookup that walks over the damage fails with the errors
  // above. The walk reads through `copy` (kept, offsets from the
  // component's start), which nothing may read again: a few bytes of many
  // ranges. What opening the column sought reads again (its header, the
  // counts that give its end) goes through `check` instead. Thread-safe.
  static Result<ColumnarReader> open(std::span<const uint8_t> component, RangeCheck check,
                                     RangeCopy copy);

  // The entries walked so far, in stored order: all of them for the first
  // two opens, or after a lookup of a field that has none.
  std::vector<ColumnEntry> entries() const;
  // The first entry for the field, the directory walked as far as it takes;
  // none without one. The errors of the walk.
  Result<std::optional<ColumnEntry>> find(FieldId field) const;

  // The column of the first entry for `field`, opened; none without one.
  // IndexCorrupted "column {} truncated: need {} bytes, got {}" (field, the
  // entry's end, the component's length) for an entry that ends beyond the
  // component, or the errors of find() and ColumnReader::open.
  Result<std::optional<ColumnReader>> column(FieldId field) const;
  // The column for reads of a few documents: only what opening reads is
  // checked (ColumnReader::open_checked); before the accessors read a
  // document, check_doc() must answer for it. The errors of column().
  Result<std::optional<ColumnReader>> lookup_column(FieldId field) const;
  // Asks the component's check for what the column's accessors read for
  // document d (ColumnReader::check_doc). REQUIRES: `column` came from
  // lookup_column() of this reader.
  Result<void> check_doc(const ColumnReader& column, DocId d) const;
  // The same for what dense_ordinal(d) and its term read
  // (ColumnReader::check_dense_ordinal).
  Result<void> check_dense_ordinal(const ColumnReader& column, DocId d) const;
  // What dense_ordinal() and its term give for each of `docs` (none for a
  // document without one), read as check_dense_ordinal() would make them
  // readable, with an error for each document whose bytes cannot be read or
  // whose ordinal lies outside the dictionary. For the first page of a
  // reader with a copy, a blocked dictionary's bytes (hit ids) are copied
  // out through it instead: verified but not kept, each kind of read
  // (ordinals, block offsets, terms) made in ascending place for all
  // documents in turn, so documents whose bytes share a block read it once
  // in a row. REQUIRES: as for check_doc().
  std::vector<Result<std::optional<std::string>>> dense_keywords(const ColumnReader& column,
                                                                 std::span<const DocId> docs) const;

 private:
  struct Walk;

  // The first entry for the field with its bytes, checked against the
  // component's length; none without one.
  Result<std::optional<std::span<const uint8_t>>> column_bytes(FieldId field) const;
  // The column's bytes' offsets mapped onto the component's check.
  RangeCheck column_check(std::span<const uint8_t> column) const;

  std::span<const uint8_t> bytes_;
  // Null when the component was readable whole.
  std::shared_ptr<const RangeCheck> check_;
  // Shared by copies, which see one directory.
  std::shared_ptr<Walk> walk_;
};

}  // namespace kest::columnar
