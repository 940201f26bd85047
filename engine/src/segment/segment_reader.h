#pragma once

// The read-only view of one committed segment. Opening decodes and checks
// the header and the directories of the inverted, spatial and field-presence
// components (nothing else: term dictionaries and norms runs are opened, not
// walked; columns and the document store are opened on request), so every
// accessor below reads inside the bytes it was given. Readers are shared by
// all threads of a search: every accessor is const and takes no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/column_reader.h"
#include "columnar/presence.h"
#include "core/ids.h"
#include "core/result.h"
#include "deletion/live_docs.h"
#include "inverted/norms.h"
#include "inverted/term_dict.h"
#include "segment/field_presence.h"
#include "segment/nested_paths.h"
#include "segment/segment_header.h"
#include "segment/spatial_directory.h"
#include "segment/term_postings.h"
#include "store/doc_store.h"

namespace kest::segment {

// A field's entry in the inverted component; views the reader's bytes.
struct FieldIndex {
  FieldId field;
  inverted::term_dict::TermDict term_dict;
  std::span<const uint8_t> postings;
  // One byte per document of the segment; none when the field keeps no norms.
  std::optional<inverted::norms::FieldNormsReader> norms;
};

// Where a field's presence is read in a segment. Value 5 is unused.
enum class PresenceSource : uint8_t {
  Norms = 0,             // the norms run: every document counts as present
  Column = 1,            // the doc-value column
  GeoPoints = 2,         // the geo_point store
  GeoShapes = 3,         // the geo_shape store
  ExplicitPresence = 4,  // the field's entry in the field-presence component
  NotRecorded = 6,       // the mapping keeps no presence for the field
  Detect = 7,            // find out per segment
};

class SegmentReader {
 public:
  // Takes the segment's bytes. IndexCorrupted: the header's errors; a
  // component outside the bytes; "segment must have a DocStore component";
  // a damaged inverted directory (an entry or section past the component, a
  // dictionary or norms run that does not open, a norms run whose count is
  // not the segment's document count); a damaged spatial directory; a
  // damaged field-presence directory.
  static Result<SegmentReader> open(std::vector<uint8_t> bytes);

  const SegmentHeader& header() const noexcept { return header_; }
  SegmentId segment_id() const noexcept { return header_.segment_id; }
  // Every document, nested children included.
  uint32_t doc_count() const noexcept { return header_.doc_count; }
  // The segment's own field list: a name absent from it has no data here.
  std::span<const FieldMeta> fields() const noexcept { return header_.fields; }
  // The first field entry with exactly that name, or nullptr.
  const FieldMeta* find_field(std::string_view name) const;
  // Null for a segment without nested documents.
  const std::shared_ptr<const NestedPaths>& nested_paths() const noexcept {
    return header_.nested_paths;
  }
  std::span<const uint8_t> bytes() const noexcept { return *bytes_; }
  // The payload of the first entry of that kind, or none.
  std::optional<std::span<const uint8_t>> component(ComponentKind kind) const;

  // ---- Live documents: set once by the reader snapshot, before the reader
  // is shared; null when every document is live.
  void set_live_docs(std::shared_ptr<const deletion::LiveDocs> live) {
    live_docs_ = std::move(live);
  }
  const deletion::LiveDocs* live_docs() const noexcept { return live_docs_.get(); }
  const std::shared_ptr<const deletion::LiveDocs>& shared_live_docs() const noexcept {
    return live_docs_;
  }

  // ---- Inverted index. The first entry with the field wins.

  // None without an inverted component or an entry for the field.
  std::optional<FieldIndex> field_index(FieldId field) const;
  // Fields with an inverted entry, in stored (ascending) order.
  std::vector<FieldId> indexed_field_ids() const;
  // The term's state; none when the field has no entry or the dictionary
  // lacks the term. IndexCorrupted for a damaged dictionary path, or an
  // offset beyond the field's postings.
  Result<std::optional<TermState>> term_state(FieldId field, std::span<const uint8_t> term) const;
  Result<std::optional<TermState>> term_state(FieldId field, std::string_view term) const {
    return term_state(field, as_bytes(term));
  }
  // The term's list, positioned at its data start; none as term_state.
  // IndexCorrupted as term_state, or for a damaged list header.
  Result<std::optional<PostingsCursor>> postings(FieldId field,
                                                 std::span<const uint8_t> term) const;
  Result<std::optional<PostingsCursor>> postings(FieldId field, std::string_view term) const {
    return postings(field, as_bytes(term));
  }
  // The bytes from the state's offset to the end of its field's postings
  // (empty at the very end); none without the field's entry or when the
  // offset lies beyond the postings.
  std::optional<std::span<const uint8_t>> postings_bytes(const TermState& state) const;

  // ---- Doc values, stored sources, geo stores.

  // The field's column, opened anew; none without a columnar component or a
  // column for the field. IndexCorrupted: the errors of ColumnarReader::open
  // and ColumnReader::open, "column {} truncated: need {} bytes, got {}".
  Result<std::optional<columnar::ColumnReader>> column(FieldId field) const;
  // A new document-store reader with its own block cache. IndexCorrupted as
  // DocStoreReader::open.
  Result<store::DocStoreReader> doc_store() const;
  // (field, kind) of the spatial component's entries in stored order.
  std::vector<std::pair<FieldId, SpatialStoreKind>> spatial_stores() const;
  // The bytes of the first spatial entry of that field and kind, or none.
  std::optional<std::span<const uint8_t>> spatial_store_bytes(FieldId field,
                                                              SpatialStoreKind kind) const;

  // ---- Presence.

  // The field-presence component's directory; without a component it has no
  // entries.
  const FieldPresenceReader& field_presence() const noexcept { return presence_; }
  bool has_field_presence() const noexcept { return has_presence_component_; }
  // The field's presence set in the field-presence component, checked
  // whole; none without an entry. IndexCorrupted for a damaged set.
  Result<std::optional<columnar::PresenceSet>> presence_view(FieldId field) const {
    return presence_.view(field);
  }
  // The first source holding the field: norms, a column, an explicit
  // presence entry; Detect when none does. The errors of column().
  Result<PresenceSource> detect_presence_source(FieldId field) const;
  // Documents with a value for the field as the source sees them (Detect
  // detects first): Norms the document count when the field has norms;
  // Column the column's document count (dense types) or present count;
  // ExplicitPresence the entry's present count; 0 otherwise and when nothing
  // is found. The errors of column() and presence_view().
  Result<uint32_t> present_count(FieldId field, PresenceSource source) const;

 private:
  SegmentReader() = default;
  const FieldIndex* find_index(FieldId field) const;

  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  SegmentHeader header_;
  std::vector<FieldIndex> inverted_;
  std::vector<SpatialEntry> spatial_;
  FieldPresenceReader presence_;
  bool has_presence_component_ = false;
  std::shared_ptr<const deletion::LiveDocs> live_docs_;
};

}  // namespace kest::segment
